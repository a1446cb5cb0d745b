#pragma once
// The windows as the recorder reaches them, as far as they are built: the
// portal's script and "recorder-state" through the pages' shell, and the
// recorder panel, which lives in window "main", the floating bar and the
// "Back to your work" card.

#include <string>

#include "recorder_api/recorder_windows.hpp"
#include "shell/page_shell.hpp"
#include "shell/windows/bar_window.hpp"
#include "shell/windows/main_window.hpp"
#include "shell/windows/resume_window.hpp"

namespace tessavon {

class PageWindows final : public InertRecorderWindows {
 public:
  // `pages` and both windows outlive it. The panel opens in `main_window` (a
  // test's may stand in); whether it is in front is asked of `own_window`.
  PageWindows(shell::PageShell& pages, shell::MainWindowHost& main_window,
              shell::MainWindow& own_window, shell::BarWindow& bar, StatusBlock& status,
              BarDismissal& dismissal, shell::ResumeWindow* card = nullptr);
  bool bar_exists() override { return bar_.exists(); }
  void open_floating_bar() override { bar_.open(); }
  void close_bar() override { bar_.close(); }
  void close_bar_later() override { bar_.close_later(); }
  // Waits for the main thread at most a second; false when it does not answer.
  bool bring_up_bar() override;
  std::optional<std::string> bar_meeting() override { return coach_meeting(status_.get()); }
  void step_bar_aside() override { bar_.follow_focus(); }
  BarDismissal* bar_dismissal() override { return &dismissal_; }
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
  shell::BarWindow& bar_;
  StatusBlock& status_;
  BarDismissal& dismissal_;
  shell::ResumeWindow* card_;
};

}  // namespace tessavon
