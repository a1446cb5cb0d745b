#pragma once
// The report watch's schedule and the rules by which it reads the service's
// answers. One watch waits for the report of one ended meeting.

#include <chrono>
#include <cstdint>
#include <string_view>

namespace tessavon {

// The watch's six durations; tests scale them down.
struct ReportWatchTimings {
  std::chrono::milliseconds first_wait{20'000};       // once the meeting is known ended
  std::chrono::milliseconds growing_base{15'000};     // base of the wait between summaries checks
  std::chrono::milliseconds growing_cap{60'000};      // cap of that wait
  std::chrono::milliseconds status_wait{60'000};      // between status checks until the end is seen
  std::chrono::milliseconds report_limit{3'600'000};  // after the end
  std::chrono::milliseconds end_limit{21'600'000};    // after the start
};

// The wait before summaries check number `attempt`: the first wait for 0,
// else base x 2^((attempt - 1) / 2), saturating, at most the cap
// (20, 15, 15, 30, 30, 60, 60 ... s).
std::chrono::milliseconds report_watch_delay(std::uint32_t attempt,
                                             const ReportWatchTimings& timings = {});

// Whether a failed check with this HTTP status ends the watch: any 4xx but
// 408 and 429 (a sign-in the service refused counts as 401). Every other
// failure is transient.
bool is_refusal(std::uint16_t status);

// Whether a meeting-session answer says the meeting has ended: a JSON object
// whose "status" is "completed" or "archived".
bool meeting_has_ended(std::string_view body);

}  // namespace tessavon
