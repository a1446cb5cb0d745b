#pragma once
// A stand-in for the recorder's windows in tests of the recorder.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "recorder_api/recorder_windows.hpp"

namespace tessavon::testing {

// The windows as the recorder sees them: what it did to them and the
// "recorder-state" snapshots it sent, in order; what they answer is set by
// the test.
class FakeRecorderWindows : public RecorderWindows {
 public:
  bool bar_exists() override { return bar; }
  void open_floating_bar() override {
    bar = true;
    ++opened;
  }
  void close_bar() override {
    bar = false;
    ++closed;
  }
  void close_bar_later() override { ++closing_later; }
  boost::asio::awaitable<bool> bring_up_bar() override {
    ++brought_up;
    co_return bar_comes_up;
  }
  std::optional<std::string> bar_meeting() override { return meeting; }
  void step_bar_aside() override {
    ++steps_aside;
    if (on_step_aside) on_step_aside();
  }
  BarDismissal* bar_dismissal() override { return &dismissal; }
  bool panel_open() override { return panel; }
  void open_panel() override { ++panel_opened; }
  boost::asio::awaitable<bool> main_window_in_front() override { co_return in_front; }
  void focus_portal() override { ++portal_focused; }
  void run_portal_script(const std::string& script) override { scripts.push_back(script); }
  void emit_recorder_state(const std::string& snapshot) override { events.push_back(snapshot); }
  void open_resume_card(std::uint64_t serial) override { cards_opened.push_back(serial); }
  void close_resume_card() override { ++cards_closed; }
  void take_screen_moment(const std::string& session_id, const std::string& origin,
                          const std::optional<std::string>& title) override {
    moments.push_back({session_id, origin, title});
  }

  struct MomentAsked {
    std::string session_id;
    std::string origin;
    std::optional<std::string> title;
    bool operator==(const MomentAsked&) const = default;
  };

  bool bar = false;
  bool bar_comes_up = false;
  bool panel = false;
  bool in_front = false;
  std::optional<std::string> meeting;
  BarDismissal dismissal;
  int opened = 0;
  int closed = 0;
  int closing_later = 0;
  int brought_up = 0;
  int steps_aside = 0;
  std::function<void()> on_step_aside;
  int panel_opened = 0;
  int portal_focused = 0;
  std::vector<std::string> scripts;
  std::vector<std::string> events;
  std::vector<std::uint64_t> cards_opened;
  int cards_closed = 0;
  std::vector<MomentAsked> moments;
};

}  // namespace tessavon::testing
