#pragma once
// The windows as the recorder reaches them, as far as they are built: the
// portal's script and "recorder-state" through the pages' shell, and the
// recorder panel, which lives in window "main", and the "Back to your work"
// card. The floating bar comes with
// its own window; until then its methods are the inert ones.

#include <string>

#include "recorder_api/recorder_windows.hpp"
#include "shell/page_shell.hpp"
#include "shell/windows/main_window.hpp"
#include "shell/windows/resume_window.hpp"

namespace tessavon {

class PageWindows final : public InertRecorderWindows {
 public:
  // `pages` and both windows outlive it. The panel opens in `main_window` (a
  // test's may stand in); whether it is in front is asked of `own_window`.
  PageWindows(shell::PageShell& pages, shell::MainWindowHost& main_window,
              shell::MainWindow& own_window, shell::ResumeWindow* card = nullptr);
  void open_panel() override;
  // An answer that does not come soon counts as not in front.
  asio::awaitable<bool> main_window_in_front() override;
  void run_portal_script(const std::string& script) override { pages_.run_portal_script(script); }
  void emit_recorder_state(const std::string& snapshot) override {
    (void)pages_.emit("recorder-state", snapshot);
  }
  // Window "resume", on the main thread.
  void open_resume_card(std::uint64_t serial) override;
  void close_resume_card() override;

 private:
  shell::PageShell& pages_;
  shell::MainWindowHost& main_window_;
  shell::MainWindow& own_window_;
  shell::ResumeWindow* card_;
};

}  // namespace tessavon
