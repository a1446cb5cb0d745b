#pragma once
// A clock the test steps by hand.

#include <atomic>
#include <chrono>

#include "base/clock.hpp"

namespace tessavon::testing {

class FakeClock final : public Clock {
 public:
  explicit FakeClock(std::int64_t wall_ms = 1'772'357'400'000)  // 2026-03-01T09:30:00Z
      : wall_ms_(wall_ms) {}

  std::chrono::system_clock::time_point wall() const override {
    return std::chrono::system_clock::time_point(std::chrono::milliseconds(wall_ms_.load()));
  }
  std::chrono::steady_clock::time_point mono() const override {
    return std::chrono::steady_clock::time_point(std::chrono::milliseconds(mono_ms_.load()));
  }

  // Moves both clocks forward.
  void advance(std::chrono::milliseconds by) {
    wall_ms_ += by.count();
    mono_ms_ += by.count();
  }
  void set_wall_ms(std::int64_t ms) { wall_ms_ = ms; }

 private:
  std::atomic<std::int64_t> wall_ms_;
  std::atomic<std::int64_t> mono_ms_{1'000'000};
};

}  // namespace tessavon::testing
