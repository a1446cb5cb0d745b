#pragma once
// The program's notifier for a test: the notices shown, "title / body", in order.

#include <mutex>
#include <string>
#include <vector>

#include "platform/notifier.hpp"

namespace tessavon::testing {

struct CapturedNotices final : platform::Notifier {
  void notify(const std::string& title, const std::string& body) override {
    std::lock_guard guard(lock);
    said.push_back(title + " / " + body);
  }
  std::vector<std::string> all() {
    std::lock_guard guard(lock);
    return said;
  }
  std::mutex lock;
  std::vector<std::string> said;
};

}  // namespace tessavon::testing
