#pragma once
// The request that asks the service for a live meeting session
// (POST /v1/live/start): its body, and the strict reading of the grant.

#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "base/result.hpp"
#include "service/api.hpp"

namespace tessavon {

// The body, written compactly with the keys in this order.
struct LiveStartRequest {
  std::string title;  // never empty
  bool disclosed = true;
  std::optional<std::string> app;  // "teams", "zoom", ... or none without a call
  std::optional<std::string> meet_code;
  std::string call_started_at;  // RFC 3339, UTC, whole seconds, "Z"
  std::optional<std::string> continues;
  bool manual = false;
  bool force = false;
};

// The grant.
struct LiveStart {
  std::string session_id;  // passed `checked_session_id`
  std::string status;
  bool reused = false;
};

// The waiting codes of a 409.
inline constexpr std::string_view kMeetingInProgress = "meeting_in_progress";
inline constexpr std::string_view kNotetakerRecording = "notetaker_recording";
inline constexpr std::string_view kNotetakerJoining = "notetaker_joining";
bool is_waiting_code(std::string_view code);

// The compact JSON text of the body. Text that is not valid UTF-8 is written
// with U+FFFD in place of each bad byte, so the body is always valid JSON.
std::string live_start_body(const LiveStartRequest& request);

// Reads a 2xx answer: an object with `session_id` (required), `status` ("")
// and `reused` (false), other keys skipped; or the same three values as an
// array of one to three items. A wrong type, a key given twice, anything
// after the value or a session id that is not plain makes it invalid; the
// error is an internal reason.
Result<LiveStart> read_live_start(std::string_view body);

// Sends the request; an invalid answer is an `unreadable_answer` error
// "unexpected answer from /v1/live/start: {reason}".
boost::asio::awaitable<ApiResult<LiveStart>> request_live_start(const Api& api,
                                                                LiveStartRequest request);

}  // namespace tessavon
