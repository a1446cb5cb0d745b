#pragma once
// Closing window "main" only hides it. The first close of the process tells
// the user that the program goes on running in the tray; later ones say
// nothing.

#include <atomic>

namespace tessavon::shell {

class CloseNotice {
 public:
  // Window "main" has been closed (hidden); any thread.
  void closed();

 private:
  std::atomic<bool> said_{false};
};

}  // namespace tessavon::shell
