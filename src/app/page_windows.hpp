#pragma once
// The windows as the recorder reaches them, as far as they are built: the
// portal's scripts (guarded to the portal's host) and its focus event,
// "recorder-state" through the pages' shell, the recorder panel, which lives
// in window "main", the floating bar, the "Back to your work" card and
// screen moments.

#include <string>

#include "app/capture_room.hpp"
#include "recorder_api/recorder_windows.hpp"
#include "shell/page_shell.hpp"
#include "shell/windows/bar_window.hpp"
#include "shell/windows/main_window.hpp"
#include "shell/windows/resume_window.hpp"

namespace tessavon {

class PageWindows final : public InertRecorderWindows {
 public:
  // `pages` and the windows outlive it.
  PageWindows(shell::PageShell& pages, shell::MainWindow& main_window, shell::BarWindow& bar,
              StatusBlock& status, BarDismissal& dismissal, shell::ResumeWindow* card = nullptr,
              CaptureRoom* capture = nullptr);
  bool bar_exists() override { return bar_.exists(); }
  void open_floating_bar() override { bar_.open(); }
  void close_bar() override { bar_.close(); }
  void close_bar_later() override { bar_.close_later(); }
  // Asks the main thread, which must begin within a second; false when it
  // does not. The task waits without holding a worker.
  asio::awaitable<bool> bring_up_bar() override;
  std::optional<std::string> bar_meeting() override { return coach_meeting(status_.get()); }
  void step_bar_aside() override { bar_.follow_focus(); }
  BarDismissal* bar_dismissal() override { return &dismissal_; }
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
  // Window "resume", on the main thread.
  void open_resume_card(std::uint64_t serial) override;
  void close_resume_card() override;
  // On the blocking pool; the moment's road says what became of it.
  void take_screen_moment(const std::string& session_id, const std::string& origin,
                          const std::optional<std::string>& title) override;

 private:
  shell::PageShell& pages_;
  shell::MainWindow& main_window_;
  shell::BarWindow& bar_;
  StatusBlock& status_;
  BarDismissal& dismissal_;
  shell::ResumeWindow* card_;
  CaptureRoom* capture_;
};

}  // namespace tessavon
