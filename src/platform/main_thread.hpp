#pragma once
// The one hop to the main thread, where the desktop's event loop runs and
// everything that touches windows, the tray or web views must happen.

#include <functional>

namespace tessavon::platform {

// Queues `fn` to run on the main thread's event loop and returns at once.
// Safe from any thread. What is queued after the loop has ended never runs.
void run_on_main(std::function<void()> fn);

}  // namespace tessavon::platform
