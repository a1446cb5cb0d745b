#pragma once
// A value behind a short mutex, held only to read, copy or change it.

#include <mutex>
#include <utility>

namespace tessavon {

template <class T>
class Guarded {
 public:
  Guarded() = default;
  explicit Guarded(T value) : value_(std::move(value)) {}
  Guarded(const Guarded&) = delete;
  Guarded& operator=(const Guarded&) = delete;

  T get() const {
    std::lock_guard guard(lock_);
    return value_;
  }
  void set(T value) {
    std::lock_guard guard(lock_);
    value_ = std::move(value);
  }
  // Runs `fn` on the value under the lock and gives its result; `fn` must not wait.
  template <class F>
  auto change(F&& fn) {
    std::lock_guard guard(lock_);
    return std::forward<F>(fn)(value_);
  }

 private:
  mutable std::mutex lock_;
  T value_{};
};

}  // namespace tessavon
