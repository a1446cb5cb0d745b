#include "shell/close_notice.hpp"

#include "state/notify.hpp"

namespace tessavon::shell {

void CloseNotice::closed() {
  if (said_.exchange(true)) return;
  show_notification(
      "Tessavon is still running",
      "It stays in the system tray to catch your calls. Quit from there when you want it gone.");
}

}  // namespace tessavon::shell
