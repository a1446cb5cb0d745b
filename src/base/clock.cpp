#include "base/clock.hpp"

namespace tessavon {

std::int64_t Clock::wall_ms() const {
  return std::chrono::duration_cast<std::chrono::milliseconds>(wall().time_since_epoch()).count();
}

namespace {
class RealClock final : public Clock {
 public:
  std::chrono::system_clock::time_point wall() const override {
    return std::chrono::system_clock::now();
  }
  std::chrono::steady_clock::time_point mono() const override {
    return std::chrono::steady_clock::now();
  }
};
}  // namespace

const Clock& real_clock() {
  static const RealClock clock;
  return clock;
}

}  // namespace tessavon
