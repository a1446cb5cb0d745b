#pragma once
// A stand-in for the slide watcher in tests of the recorder: keeps what each
// start was asked and counts the watchers that ended.

#include <atomic>
#include <memory>
#include <mutex>
#include <vector>

#include "recorder_api/slide_watching.hpp"

namespace tessavon::testing {

class FakeSlideWatching final : public SlideWatching {
 public:
  std::unique_ptr<SlideWatch> start(SlideWatchAsk ask) override {
    std::lock_guard guard(lock_);
    asks_.push_back(std::move(ask));
    return std::make_unique<SlideWatch>([ended = ended_] { ended->fetch_add(1); });
  }

  std::vector<SlideWatchAsk> asks() const {
    std::lock_guard guard(lock_);
    return asks_;
  }
  int ended() const { return ended_->load(); }

 private:
  mutable std::mutex lock_;
  std::vector<SlideWatchAsk> asks_;
  std::shared_ptr<std::atomic<int>> ended_ = std::make_shared<std::atomic<int>>(0);
};

}  // namespace tessavon::testing
