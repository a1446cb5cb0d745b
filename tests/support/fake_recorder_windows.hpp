#pragma once
// A stand-in for the recorder's windows in tests of its publication.

#include <string>
#include <vector>

#include "recorder/status.hpp"

namespace tessavon::testing {

// The windows as the recorder's publication sees them: what it did to them
// and the "recorder-state" snapshots it sent, in order.
class FakeRecorderWindows final : public RecorderWindows {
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
  void run_portal_script(const std::string& script) override { scripts.push_back(script); }
  void emit_recorder_state(const std::string& snapshot) override { events.push_back(snapshot); }

  bool bar = false;
  int opened = 0;
  int closed = 0;
  int closing_later = 0;
  std::vector<std::string> scripts;
  std::vector<std::string> events;
};

}  // namespace tessavon::testing
