#pragma once
// The recorder's record of one call, shared by the call watch, the start of
// a recording and the waiting call.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "recorder_api/call_app.hpp"

namespace tessavon {

using MonoInstant = std::chrono::steady_clock::time_point;

// The recorder's record of one call.
struct CallRecord {
  std::optional<std::uint64_t> mic_since;
  std::vector<CallApp> other_windows;
  std::optional<std::string> meet_code;
  std::optional<std::string> browser;
  CallApp app = CallApp::Browser;
  std::chrono::system_clock::time_point first_seen;
};

}  // namespace tessavon

namespace tessavon {

// Who asked for a recording.
enum class StartSource : std::uint8_t { CallWatch = 0, ByHand = 1, Shortcut = 2 };

}  // namespace tessavon
