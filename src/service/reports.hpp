#pragma once
// The report watch: one background task for each ended meeting that waits
// for the service's report and then tells the recorder. It first makes sure
// the meeting has ended at the service when that is not yet known, then
// looks at the meeting's summaries with growing pauses, and gives up after
// fixed limits. A sign-in change, a sign-out or a new service address ends
// it at once, so that it never speaks for another account.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>

#include "base/clock.hpp"
#include "base/watch.hpp"
#include "recorder_api/commands.hpp"
#include "service/api.hpp"
#include "service/token_store.hpp"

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

// What a watch needs, made by the recorder when it starts one (only while
// the setting `notify_report_ready` is on).
struct ReportWatchContext {
  ReportWatchContext(std::string origin, WatchReceiver<std::string> origin_source,
                     const TokenStore& token, CommandSender commands,
                     boost::asio::thread_pool& blocking,
                     WatchReceiver<std::uint64_t> generation_receiver, std::uint64_t generation)
      : origin(std::move(origin)),
        origin_source(std::move(origin_source)),
        token(&token),
        commands(std::move(commands)),
        blocking(&blocking),
        generation_receiver(std::move(generation_receiver)),
        generation(generation) {}

  // The service origin at the start, and the watched origin it is checked
  // against: a new service address ends the watch.
  std::string origin;
  WatchReceiver<std::string> origin_source;
  // The sign-in token; outlives the watch.
  const TokenStore* token;
  // Where the watch tells the recorder that the report is ready.
  CommandSender commands;
  // The run time's blocking pool, for the requests' name lookups.
  boost::asio::thread_pool* blocking;
  // The recorder's sign-in generation, and its value at the start.
  WatchReceiver<std::uint64_t> generation_receiver;
  std::uint64_t generation;

  // How the watch runs; the defaults are the product's, tests shorten them.
  ReportWatchTimings timings;
  ApiOptions api_options;
  const Clock* clock = &real_clock();
  // How a pause is taken; empty: a timer. It may be cut short at any await.
  std::function<boost::asio::awaitable<void>(std::chrono::milliseconds)> wait;
};

// Watches the report of meeting session `session_id` until it is ready (the
// recorder then gets `RecorderCommand::ReportReady` with the session id and
// the start generation), will not come, or a limit passes. `ended` says the
// meeting is known to have ended at the service; `attempt` counts the
// summaries checks done since; `since` (none: now) is when the watch started
// or the end was seen. Cancelling the task takes effect once the pause or
// check in progress is over (a pause lasts at most a minute).
boost::asio::awaitable<void> watch_report(
    std::string session_id, ReportWatchContext ctx, bool ended, std::uint32_t attempt = 0,
    std::optional<std::chrono::steady_clock::time_point> since = std::nullopt);

}  // namespace tessavon
