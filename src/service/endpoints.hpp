#pragma once
// The service's endpoints used by the core, the recorder and the audio
// parts, each one request on an Api read into a record. Every path with a
// meeting-session id is built by `meeting_session_path`, which refuses an id
// that is not plain, so a bad id never reaches the service.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "base/result.hpp"
#include "service/api.hpp"

namespace tessavon {

struct Me {
  std::string email;
  std::optional<std::string> full_name;
  std::optional<std::string> transcription_language;
};

enum class EndVerdict { Kept, TooShort, NotKept };
// "Kept", "TooShort" or "NotKept", as log lines write a verdict.
std::string_view verdict_name(EndVerdict verdict);

struct SummaryState {
  enum class Kind { Ready, NoReport, Pending };
  Kind kind = Kind::Pending;
  std::string reason;  // for NoReport: "nothing_captured", "daily_cap", ...

  bool operator==(const SummaryState&) const = default;
};

struct NotetakerSession {
  std::string session_id;
  std::optional<std::int64_t> since;  // ms since the epoch
  std::optional<std::string> title;
};

// "/v1/meeting-sessions/{id}{suffix}", or an error when `id` is not plain.
Result<std::string> meeting_session_path(std::string_view id, std::string_view suffix = "");

boost::asio::awaitable<ApiResult<Me>> fetch_me(const Api& api);
boost::asio::awaitable<ApiResult<EndVerdict>> end_meeting(const Api& api, std::string_view id);
boost::asio::awaitable<ApiResult<SummaryState>> fetch_summaries(const Api& api,
                                                                std::string_view id);
boost::asio::awaitable<ApiResult<std::optional<NotetakerSession>>> fetch_notetaker(
    const Api& api, std::string app, std::string call_started_at,
    std::optional<std::string> meet_code);

// How each answer body is read (the requests above use these).
ApiResult<Me> read_me(std::string_view body);
EndVerdict read_end_verdict(std::string_view body);
SummaryState read_summaries(std::string_view body);
ApiResult<std::optional<NotetakerSession>> read_notetaker(std::string_view body);
// RFC 3339 with an offset, else "YYYY-MM-DDTHH:MM:SS[.fff]" as UTC; whole ms.
std::optional<std::int64_t> parse_since(std::string_view text);

}  // namespace tessavon
