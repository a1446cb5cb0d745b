#pragma once
// The two small handlers of application life events and global shortcut
// presses. Each only turns an event into one action: save the window
// placement, refuse an exit, show the main window, or send the recorder a
// command. Both run on the main thread and never wait on the recorder.

#include <functional>
#include <optional>
#include <string>

#include "recorder_api/commands.hpp"

namespace tessavon {

struct RunEvent {
  enum class Kind { Exit, ExitRequested, Reopen, Other };
  Kind kind = Kind::Other;
  std::optional<int> exit_code;     // ExitRequested: none when the user asked
  bool any_window_visible = false;  // Reopen
};

struct RunEventActions {
  bool app_ready = false;  // the shared application state exists
  std::function<void()> write_placement;
  std::function<void()> show_main;  // starts show_main_task
};

// Handles one life event; gives true when an exit request is refused (the
// application keeps running in the tray).
bool on_run_event(const RunEvent& event, const RunEventActions& actions);

struct Shortcut {
  bool control = false;
  bool alt = false;
  bool shift = false;
  std::string key;  // upper case: "R", "S"
};

// Handles a shortcut event: a press of Ctrl+Alt+Shift+S asks for a screen
// moment, any other press is the record shortcut; releases are ignored. The
// send must not block; a full channel drops the press.
void on_global_shortcut(const Shortcut& shortcut, bool pressed, bool app_ready,
                        const std::function<bool(ShortcutCommand)>& try_send);

}  // namespace tessavon
