#include "app/events.hpp"

namespace tessavon {

bool on_run_event(const RunEvent& event, const RunEventActions& actions) {
  switch (event.kind) {
    case RunEvent::Kind::Exit:
      if (actions.app_ready) actions.write_placement();
      return false;
    case RunEvent::Kind::ExitRequested:
      // The user's doing (no code) keeps the program in the tray; the
      // program's own exits (Quit, the restart after an update) go through.
      return !event.exit_code.has_value();
    case RunEvent::Kind::Reopen:
      if (actions.app_ready && !event.any_window_visible) actions.show_main();
      return false;
    case RunEvent::Kind::Other:
      return false;
  }
  return false;
}

void on_global_shortcut(const Shortcut& shortcut, bool pressed, bool app_ready,
                        const std::function<bool(ShortcutCommand)>& try_send) {
  if (!pressed || !app_ready) return;
  const bool screen_moment =
      shortcut.control && shortcut.alt && shortcut.shift && shortcut.key == "S";
  (void)try_send(screen_moment ? ShortcutCommand::ScreenMoment : ShortcutCommand::RecordPressed);
}

}  // namespace tessavon
