#include "recorder/pending_ends.hpp"

#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/log.hpp"
#include "recorder/recorder_loop.hpp"
#include "recorder/recording.hpp"
#include "service/endpoints.hpp"
#include "service/reports.hpp"
#include "state/app_state.hpp"
#include "state/local_state.hpp"

namespace tessavon {
namespace {

std::shared_ptr<spdlog::logger> pending_ends_logger() {
  return log::get("recorder");
}

void remove_pending_end(AppState& shared, const std::string& session_id) {
  save_local_state(shared, [&](LocalState& state) {
    std::erase_if(state.pending_ends,
                  [&](const PendingEnd& end) { return end.session_id == session_id; });
  });
}

// Tells the recorder that a late end went through, waiting for room; a
// closed channel drops it. The sender is a copy held only for the send, so
// that this task never keeps the recorder's channel open.
asio::awaitable<void> tell_recorder(AppState& shared, EndVerdict verdict) {
  CommandSender recorder = shared.commands;
  (void)co_await recorder.send(RecorderCommand{RecorderCommand::MeetingEnded{verdict}});
}

// One entry of the current origin: whether it leaves the list.
asio::awaitable<bool> try_to_end(const PendingEndsContext& ctx, const PendingEnd& entry,
                                 const std::string& token) {
  AppState& shared = *ctx.shared;
  const auto id = checked_session_id(entry.session_id);
  if (!id) {
    // It can never be ended; keeping it would only carry it for two days.
    pending_ends_logger()->warn("a pending meeting end without a valid session id was dropped");
    co_return true;
  }
  const Api api = make_api(*ctx.blocking, entry.origin, token, ctx.api_options);
  auto ended = co_await end_meeting(api, *id);
  if (const auto* verdict = std::get_if<EndVerdict>(&ended)) {
    pending_ends_logger()->info("meeting {} marked ended on a later try ({})", *id,
                                verdict_name(*verdict));
    co_await tell_recorder(shared, *verdict);
    co_return true;
  }
  const auto* refused = std::get_if<Refused>(&std::get<ApiError>(ended));
  if (refused == nullptr) co_return false;  // signed out or unreachable: next pass
  if (!is_refusal(refused->status)) {
    // 408, 429 and 5xx say "not now", not "never".
    pending_ends_logger()->debug("meeting {} was not ended on a later try ({}: {}); trying again",
                                 *id, refused->status, refused->message);
    co_return false;
  }
  pending_ends_logger()->info("meeting {} was not ended on a later try ({}: {}); no more tries",
                              *id, refused->status, refused->message);
  co_return true;
}

asio::awaitable<void> pause(const PendingEndsContext& ctx, std::chrono::milliseconds duration) {
  if (ctx.wait) {
    co_await ctx.wait(duration);
  } else {
    asio::steady_timer timer(co_await asio::this_coro::executor, duration);
    co_await timer.async_wait(asio::use_awaitable);
  }
}

}  // namespace

asio::awaitable<void> retry_pending_ends_once(const PendingEndsContext& ctx) {
  AppState& shared = *ctx.shared;
  const std::int64_t now = ctx.clock->wall_ms();
  std::vector<PendingEnd> ends = local_state_snapshot(shared).pending_ends;
  const std::size_t listed = ends.size();
  prune_pending_ends(ends, now);
  if (ends.size() != listed) {
    save_local_state(shared,
                     [now](LocalState& state) { prune_pending_ends(state.pending_ends, now); });
  }
  const auto token = shared.token.current_token();
  if (ends.empty() || !token) co_return;
  // The token belongs to the current service; an entry made for another
  // one is not sent there with it and waits until it is too old.
  const std::string origin = current_origin(shared);
  for (const PendingEnd& entry : ends) {
    if (entry.origin != origin) continue;
    if (co_await try_to_end(ctx, entry, *token)) remove_pending_end(shared, entry.session_id);
  }
}

void settle_earlier_meeting(Recorder& r, std::chrono::milliseconds window,
                            const std::optional<std::string>& starting) {
  if (!r.earlier_meeting || (r.recording && !starting)) return;
  const auto kept = local_state_snapshot(r.shared).active_call;
  if (!kept) {
    r.earlier_meeting = false;
    return;
  }
  const std::int64_t now = r.clock.wall_ms();
  if (starting) {
    r.earlier_meeting = false;
    if (*starting == kept->session_id) return;  // carried on
  } else {
    // A recording without a call (no application) is carried on by nothing.
    if (!kept->app.empty() && same_active_call(*kept, kept->origin, kept->app, kept->meet_code,
                                               kept->browser, now, window)) {
      return;  // it may still be carried on
    }
    r.earlier_meeting = false;
  }
  pending_ends_logger()->info(
      "meeting {} was left open when Tessavon last ended and is not carried on; ending it in the "
      "background",
      kept->session_id);
  save_local_state(r.shared, [&](LocalState& state) {
    if (state.active_call == kept) state.active_call.reset();
    push_pending_end(state.pending_ends, PendingEnd{kept->session_id, kept->origin, now});
  });
}

asio::awaitable<void> retry_pending_ends(PendingEndsContext ctx) {
  Ticker ticker(ctx.period, ctx.clock->mono());
  for (;;) {
    const auto now = ctx.clock->mono();
    if (!ticker.due(now)) {
      co_await pause(ctx, std::chrono::ceil<std::chrono::milliseconds>(ticker.next() - now));
      continue;
    }
    ticker.take(now);
    co_await retry_pending_ends_once(ctx);
  }
}

}  // namespace tessavon
