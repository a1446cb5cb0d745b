#include "shell/close_notice.hpp"

#include "state/notify.hpp"

namespace tessavon::shell {

void CloseNotice::closed(Kept kept) {
  if (kept == Kept::in_tray) {
    if (said_in_tray_.exchange(true)) return;
    show_notification(
        "Tessavon is still running",
        "It stays in the system tray to catch your calls. Quit from there when you want it gone.");
    return;
  }
  if (said_minimized_.exchange(true)) return;
  // A desktop without a tray may have no taskbar either: the way back is
  // to start the program again, which shows this window, and closing the
  // window that start brought back quits.
  show_notification("Tessavon is still running",
                    "No system tray is running, so it stays open, minimised, to catch your calls. "
                    "Start Tessavon again to bring it back; close it then to quit.");
}

}  // namespace tessavon::shell
