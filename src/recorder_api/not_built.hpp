#pragma once
// How a part that is not built yet says so: once, in the recorder's log at
// debug level, the first time it is reached.

#include <atomic>

namespace tessavon {

// Logs that `what` is not built unless `said` is already set, and sets it.
void log_not_built(std::atomic<bool>& said, const char* what);

}  // namespace tessavon
