#pragma once
// Events to the pages as a test sees them: each as "<name> <payload>", in the
// order they were emitted, from any thread.

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/page_events.hpp"

namespace tessavon::testing {

class RecordedEvents final : public platform::PageEvents {
 public:
  Status emit(std::string_view name, std::string_view payload) override {
    std::lock_guard guard(lock_);
    sent_.emplace_back(std::string(name) + " " + std::string(payload));
    return {};
  }
  std::vector<std::string> all() const {
    std::lock_guard guard(lock_);
    return sent_;
  }

 private:
  mutable std::mutex lock_;
  std::vector<std::string> sent_;
};

}  // namespace tessavon::testing
