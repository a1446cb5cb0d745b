#pragma once
// The windows' side of the recorder's publication, as far as the pages'
// shell provides it: the portal's script and "recorder-state". The floating
// bar comes with its own window; until then there is none.

#include <string>

#include "recorder/status.hpp"
#include "shell/page_shell.hpp"

namespace tessavon {

class PageWindows final : public RecorderWindows {
 public:
  explicit PageWindows(shell::PageShell& pages) : pages_(pages) {}
  bool bar_exists() override { return false; }
  void open_floating_bar() override {}
  void close_bar() override {}
  void close_bar_later() override {}
  void run_portal_script(const std::string& script) override { pages_.run_portal_script(script); }
  void emit_recorder_state(const std::string& snapshot) override {
    (void)pages_.emit("recorder-state", snapshot);
  }

 private:
  shell::PageShell& pages_;
};

}  // namespace tessavon
