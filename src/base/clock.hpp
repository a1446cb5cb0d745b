#pragma once
// Time is injected: code asks a Clock, tests step a FakeClock.

#include <chrono>
#include <cstdint>

namespace tessavon {

class Clock {
 public:
  virtual ~Clock() = default;
  // Wall-clock time (for time stamps in files and events).
  virtual std::chrono::system_clock::time_point wall() const = 0;
  // Monotonic time (for intervals).
  virtual std::chrono::steady_clock::time_point mono() const = 0;

  // Milliseconds since the Unix epoch.
  std::int64_t wall_ms() const;
};

// The process's real clock.
const Clock& real_clock();

}  // namespace tessavon
