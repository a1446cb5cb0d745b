#pragma once
// The background retries of meeting ends that did not reach the service: a
// meeting whose end failed at the stop waits in the kept state's
// `pending_ends`, and this task tries to end it again every 30 seconds until
// the service accepts it, refuses it for good, or the entry is 48 hours old.
// A late success is told to the recorder, which corrects the stop's notice.

#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>

#include "base/clock.hpp"
#include "service/api.hpp"

namespace tessavon {

struct AppState;
struct Recorder;

inline constexpr auto kPendingEndsPeriod = std::chrono::seconds(30);

struct PendingEndsContext {
  AppState* shared = nullptr;
  // The run time's blocking pool, for the requests' name lookups.
  boost::asio::thread_pool* blocking = nullptr;
  ApiOptions api_options;
  const Clock* clock = &real_clock();
  std::chrono::milliseconds period = kPendingEndsPeriod;
  // How the pause until the next pass is taken; empty: a timer.
  std::function<boost::asio::awaitable<void>(std::chrono::milliseconds)> wait;
};

// One pass over the list: entries 48 hours old go (state.json is saved when
// any did); with a sign-in token, each remaining entry of the current service
// origin is ended at the service, one request at a time. An accepted end
// tells the recorder (`MeetingEnded`) and leaves the list, a lasting refusal
// leaves it, anything transient (no connection, 401, 408, 429, 5xx) keeps it.
// Entries of another origin wait, without a request, until they are old.
boost::asio::awaitable<void> retry_pending_ends_once(const PendingEndsContext& ctx);

// A meeting left open by a run that ended while it recorded (the kept
// state's `active_call`) is carried on by a recording of the same call within
// the continuation `window`. Once it cannot be any more, it is ended as any
// end that could not be sent: it moves to the pending ends. That is when
// nothing records and the window has passed, or when a recording of another
// session (`starting`) takes its place. While a recording runs and none
// starts, the kept call is that recording's own and nothing happens.
void settle_earlier_meeting(Recorder& recorder, std::chrono::milliseconds window,
                            const std::optional<std::string>& starting = std::nullopt);

// The task: a pass at once, then one every `period`. A pass that overran
// its tick is followed by at most one more at once, never by a burst of the
// ticks it missed. Runs until cancelled.
boost::asio::awaitable<void> retry_pending_ends(PendingEndsContext ctx);

}  // namespace tessavon
