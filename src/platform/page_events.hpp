#pragma once
// Events to the web pages: the shell delivers each one to every web view and
// listener of the application.

#include <string_view>

#include "base/result.hpp"

namespace tessavon::platform {

class PageEvents {
 public:
  virtual ~PageEvents() = default;
  // Emits the event `name` ("settings-changed", ...) with `payload`, a JSON
  // text; the error is the shell's.
  virtual Status emit(std::string_view name, std::string_view payload) = 0;
};

}  // namespace tessavon::platform
