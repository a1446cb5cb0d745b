#include "service/reports.hpp"

#include <algorithm>
#include <exception>
#include <limits>
#include <tuple>
#include <type_traits>

#include <fmt/format.h>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>

#include "base/log.hpp"
#include "base/race.hpp"
#include "base/task.hpp"
#include "recorder_api/commands.hpp"
#include "service/endpoints.hpp"

namespace tessavon {

namespace {

constexpr std::string_view kSignInChanged = "the sign-in or the address changed";

// What one check found. A pending report, a meeting still running and a
// transient failure all read as `NotYet`.
struct Found {
  enum class Kind { NotYet, Ready, NoReport, Ended, Refused };
  Kind kind = Kind::NotYet;
  std::string reason;        // NoReport: the service's reason
  std::uint16_t status = 0;  // Refused: the HTTP status
};

// A failed request: refused for 401 and the 4xx other than 408 and 429,
// else transient.
Found read_failure(const ApiError& error) {
  if (std::holds_alternative<SignedOut>(error)) return {Found::Kind::Refused, "", 401};
  if (const auto* refused = std::get_if<Refused>(&error); refused && is_refusal(refused->status)) {
    return {Found::Kind::Refused, "", refused->status};
  }
  return {};
}

// One look at the service: the summaries once the end is known, else the
// meeting session's status.
asio::awaitable<Found> check(const Api& api, const std::string& session_id, bool ended) {
  if (ended) {
    const ApiResult<SummaryState> summaries = co_await fetch_summaries(api, session_id);
    if (const auto* error = std::get_if<ApiError>(&summaries)) co_return read_failure(*error);
    const auto& state = std::get<SummaryState>(summaries);
    switch (state.kind) {
      case SummaryState::Kind::Ready:
        co_return Found{Found::Kind::Ready, "", 0};
      case SummaryState::Kind::NoReport:
        co_return Found{Found::Kind::NoReport, state.reason, 0};
      case SummaryState::Kind::Pending:
        break;
    }
    co_return Found{};
  }
  auto path = meeting_session_path(session_id);
  if (!path) co_return Found{};  // the id was checked at the start
  ApiRequest request;
  request.path = std::move(*path);
  const ApiResult<std::string> answer = co_await send_request(api, std::move(request));
  if (const auto* error = std::get_if<ApiError>(&answer)) co_return read_failure(*error);
  if (!meeting_has_ended(std::get<std::string>(answer))) co_return Found{};
  co_return Found{Found::Kind::Ended, "", 0};
}

// Whether the sign-in generation moved away from the start value or its
// sender (the recorder) is gone.
bool generation_moved(const ReportWatchContext& ctx) {
  return ctx.generation_receiver.closed() || ctx.generation_receiver.borrow() != ctx.generation;
}

// Completes once the generation has moved (above).
asio::awaitable<bool> until_generation_moves(ReportWatchContext& ctx) {
  while (!generation_moved(ctx)) co_await ctx.generation_receiver.changed();
  co_return true;
}

asio::awaitable<bool> pause(const ReportWatchContext& ctx, std::chrono::milliseconds duration) {
  if (ctx.wait) {
    co_await ctx.wait(duration);
  } else {
    asio::steady_timer timer(co_await asio::this_coro::executor, duration);
    co_await timer.async_wait(asio::use_awaitable);
  }
  co_return true;
}

// Runs `start_op()` until it ends or the generation moves, whichever comes
// first; the other is cancelled. None when the generation moved first.
template <class StartOp, class T = typename std::invoke_result_t<StartOp>::value_type>
asio::awaitable<std::optional<T>> unless_generation_moves(StartOp start_op,
                                                          ReportWatchContext& ctx) {
  auto moved = [&ctx] { return until_generation_moves(ctx); };
  auto raced = co_await race(std::move(start_op), moved);
  if (raced.winner == 1 || !raced.first) co_return std::nullopt;
  co_return std::move(*raced.first);
}

}  // namespace

std::chrono::milliseconds report_watch_delay(std::uint32_t attempt,
                                             const ReportWatchTimings& timings) {
  if (attempt == 0) return timings.first_wait;
  const std::uint32_t k = (attempt - 1) / 2;
  const std::uint64_t multiplier =
      k <= 31 ? (std::uint64_t{1} << k) : std::numeric_limits<std::uint32_t>::max();
  const auto base =
      static_cast<std::uint64_t>(std::max<std::int64_t>(timings.growing_base.count(), 0));
  const auto cap =
      static_cast<std::uint64_t>(std::max<std::int64_t>(timings.growing_cap.count(), 0));
  // Saturate before the cap applies: base x multiplier may not fit.
  const bool overflows = base != 0 && multiplier > std::numeric_limits<std::uint64_t>::max() / base;
  const std::uint64_t product =
      overflows ? std::numeric_limits<std::uint64_t>::max() : base * multiplier;
  return std::chrono::milliseconds(static_cast<std::int64_t>(std::min(product, cap)));
}

bool is_refusal(std::uint16_t status) {
  return status >= 400 && status <= 499 && status != 408 && status != 429;
}

bool meeting_has_ended(std::string_view body) {
  const auto answer = nlohmann::json::parse(body, nullptr, false);
  if (!answer.is_object()) return false;
  auto it = answer.find("status");
  if (it == answer.end() || !it->is_string()) return false;
  const auto& status = it->get_ref<const std::string&>();
  return status == "completed" || status == "archived";
}

namespace {

asio::awaitable<void> run_watch(std::string session_id, ReportWatchContext ctx, bool ended,
                                std::uint32_t attempt,
                                std::optional<std::chrono::steady_clock::time_point> since) {
  const auto log = log::get("reports");
  if (!is_plain_id(session_id)) {
    log->warn("not a meeting id; its report is not watched");
    co_return;
  }
  CommandSender commands = ctx.commands;
  const Clock& clock = *ctx.clock;
  auto started = since.value_or(clock.mono());
  auto stop = [&](std::string_view reason) {
    log->info("the report watch for session {} stopped: {}", session_id, reason);
  };

  while (true) {
    // A sign-in change only cuts the pause short; the check below ends the watch.
    const auto duration =
        ended ? report_watch_delay(attempt, ctx.timings) : ctx.timings.status_wait;
    auto take_pause = [&ctx, duration] { return pause(ctx, duration); };
    co_await unless_generation_moves(take_pause, ctx);
    if (generation_moved(ctx)) co_return stop(kSignInChanged);

    const std::optional<std::string> token = ctx.token->current_token();
    if (!token || ctx.origin_source.borrow() != ctx.origin) {
      co_return stop("signed out");
    }
    const Api api = make_api(*ctx.blocking, ctx.origin, *token, ctx.api_options);
    auto look = [&api, &session_id, ended] { return check(api, session_id, ended); };
    const std::optional<Found> found = co_await unless_generation_moves(look, ctx);
    if (!found) co_return stop(kSignInChanged);

    switch (found->kind) {
      case Found::Kind::Refused:
        co_return stop(fmt::format("the server refused ({})", found->status));
      case Found::Kind::Ready: {
        log->info("the report of session {} is ready", session_id);
        if (generation_moved(ctx)) co_return;
        // A closed channel means the recorder has ended: nothing to tell.
        // A named command: GCC 12 destroys a temporary written inside a
        // co_await expression twice.
        RecorderCommand ready(RecorderCommand::ReportReady{session_id, ctx.generation});
        co_await commands.send(std::move(ready));
        co_return;
      }
      case Found::Kind::NoReport:
        co_return stop(fmt::format("no report is coming ({})", found->reason));
      case Found::Kind::Ended:
        ended = true;
        attempt = 0;
        started = clock.mono();
        continue;
      case Found::Kind::NotYet:
        break;
    }
    const auto elapsed = clock.mono() - started;
    if (ended) {
      if (elapsed >= ctx.timings.report_limit) co_return stop("no report an hour after the end");
      attempt = attempt == std::numeric_limits<std::uint32_t>::max() ? attempt : attempt + 1;
    } else if (elapsed >= ctx.timings.end_limit) {
      co_return stop("the meeting had not ended after six hours");
    }
  }
}

}  // namespace

namespace {

// The watch runs on a strand of its own, whatever executor starts it: the
// races complete on the watch's executor, and on a plain multi-threaded one
// a race's completion could resume the watch on another thread while the
// race is still being started on this one.
asio::awaitable<void> run_watch_on_strand(
    std::string session_id, ReportWatchContext ctx, bool ended, std::uint32_t attempt,
    std::optional<std::chrono::steady_clock::time_point> since) {
  auto body = [&] {
    return run_watch(std::move(session_id), std::move(ctx), ended, attempt, since);
  };
  co_await on_own_strand("report watch", body);
}

}  // namespace

// A plain function in front of the coroutine: GCC 12 warns falsely about the
// frame's allocation (-Wmismatched-new-delete) when this one is the coroutine.
asio::awaitable<void> watch_report(std::string session_id, ReportWatchContext ctx, bool ended,
                                   std::uint32_t attempt,
                                   std::optional<std::chrono::steady_clock::time_point> since) {
  return run_watch_on_strand(std::move(session_id), std::move(ctx), ended, attempt, since);
}

}  // namespace tessavon
