#pragma once
// Closing window "main" only hides it, or minimises it when no system tray
// shows the program's icon. The first close of each kind in the process tells
// the user where the program goes on running and how to end it; later ones
// say nothing.

#include <atomic>

namespace tessavon::shell {

class CloseNotice {
 public:
  enum class Kept { in_tray, minimized };
  // Window "main" has been closed and is kept as `kept`; any thread.
  void closed(Kept kept);

 private:
  std::atomic<bool> said_in_tray_{false};
  std::atomic<bool> said_minimized_{false};
};

}  // namespace tessavon::shell
