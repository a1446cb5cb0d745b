#pragma once
// Errors are values: a Result holds either a value or an error's text. The
// text is one of two kinds, and the factory that makes it says which:
// - `fail("Your sign-in has expired.")`: a sentence the user may be shown,
//   capitalised and ending with a full stop;
// - `internal("the status is not text")`: a reason that only reaches the log,
//   a lower-case fragment that a caller puts into a log line or behind a
//   sentence of its own.
// `scripts/check-errors` holds literal texts to their factory's kind.

#include <string>
#include <utility>
#include <variant>

namespace tessavon {

// The error side of a Result: a sentence for the user or a reason for the log.
struct Error {
  std::string message;
};

// A sentence for the user.
inline Error fail(std::string sentence) {
  return Error{std::move(sentence)};
}

// A reason for the log only.
inline Error internal(std::string reason) {
  return Error{std::move(reason)};
}

template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
  Result(Error error) : v_(std::in_place_index<1>, std::move(error)) {}

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  T value_or(T fallback) const& { return ok() ? value() : std::move(fallback); }

  const std::string& error() const { return std::get<1>(v_).message; }

 private:
  std::variant<T, Error> v_;
};

template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Error error) : error_(std::move(error.message)), failed_(true) {}

  bool ok() const { return !failed_; }
  explicit operator bool() const { return ok(); }
  const std::string& error() const { return error_; }

 private:
  std::string error_;
  bool failed_ = false;
};

using Status = Result<void>;

}  // namespace tessavon
