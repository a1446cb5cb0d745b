#pragma once
// The windows as the recorder reaches them, as far as they are built: the
// portal's scripts (guarded to the portal's host) and its focus event,
// "recorder-state" through the pages' shell, and the recorder panel, which
// lives in window "main". The floating bar comes with
// its own window; until then its methods are the inert ones.

#include <string>

#include "recorder_api/recorder_windows.hpp"
#include "shell/page_shell.hpp"
#include "shell/windows/main_window.hpp"

namespace tessavon {

class PageWindows final : public InertRecorderWindows {
 public:
  // `pages` and the window outlive it.
  PageWindows(shell::PageShell& pages, shell::MainWindow& main_window);
  // The panel's open flag, read without waiting.
  bool panel_open() override { return main_window_.panel_open(); }
  // Queued to the main thread; nothing waits for it.
  void open_panel() override { main_window_.open_recorder_panel(true); }
  // An answer that does not come soon counts as not in front.
  asio::awaitable<bool> main_window_in_front() override;
  void focus_portal() override;
  void run_portal_script(const std::string& script) override {
    main_window_.run_portal_script(script);
  }
  void emit_recorder_state(const std::string& snapshot) override {
    (void)pages_.emit("recorder-state", snapshot);
  }

 private:
  shell::PageShell& pages_;
  shell::MainWindow& main_window_;
};

}  // namespace tessavon
