// The stop of a recording.
#include <chrono>

#include <fmt/format.h>

#include "base/log.hpp"
#include "base/pause.hpp"
#include "base/runtime.hpp"
#include "recorder/recording.hpp"
#include "recorder/update_handling.hpp"
#include "state/app_state.hpp"
#include "state/settings.hpp"

namespace tessavon {
namespace {

using namespace std::chrono_literals;

std::shared_ptr<spdlog::logger> stop_recording_logger() {
  return log::get("recorder");
}

constexpr const char* kEndNotSent =
    "Saved. Tessavon could not reach the server to close the meeting and keeps trying; the report "
    "still comes.";
constexpr auto kPoll = std::chrono::milliseconds(20);

// Queues the last frame, waiting at most `limit` for room.
asio::awaitable<bool> queue_last_frame(FrameChannel& frames, AudioFrame frame,
                                       std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (frames.try_send(frame)) co_return true;
    if (std::chrono::steady_clock::now() >= until) co_return false;
    co_await pause_for(kPoll);
  }
}

// Waits until `task` has ended or `limit` passes; gives whether it ended.
asio::awaitable<bool> join_within(const TaskHandle& task, std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!task.done()) {
    if (std::chrono::steady_clock::now() >= until) co_return false;
    co_await pause_for(kPoll);
  }
  co_return true;
}

}  // namespace

// Steps 4 to 9: the audio stops, the rest goes to the socket, the socket ends.
asio::awaitable<std::uint64_t> stop_audio(RecordingContext& ctx, RecordingResources& owned,
                                          bool lobby_first, bool wait_for_socket) {
  // The devices (at most 3 s), then the pump, whose last pass sends every whole frame.
  {
    auto engine = std::make_shared<std::optional<audio::AudioEngine>>(std::move(owned.engine));
    owned.engine.reset();
    auto pump = std::make_shared<PumpHandle>(std::move(owned.pump));
    auto job = [engine, pump] {
      if (*engine) audio::close_audio_devices(std::move(**engine));
      stop_pump_thread(*pump);
    };
    auto closed = co_await run_blocking(*ctx.blocking, std::move(job));
    if (!closed)
      stop_recording_logger()->warn("the audio did not close cleanly: {}", closed.error());
  }

  // The last short frame.
  if (owned.rings) {
    auto last = take_last_frame(*owned.rings);
    if (last.trimmed != 0) {
      stop_recording_logger()->warn("{} samples were trimmed from a source that fell behind",
                                    last.trimmed);
    }
    if (owned.frames && last.frame) {
      if (co_await queue_last_frame(*owned.frames, std::move(*last.frame),
                                    ctx.timings.last_frame_wait)) {
        if (owned.queued) owned.queued->fetch_add(1);
      } else {
        stop_recording_logger()->warn(
            "the last audio frame was dropped: the socket task had no room for it");
      }
    }
  }

  // The socket sends what waits in the channel and what it holds, then its
  // stop message. The channel is never closed: that would drop its frames.
  if (owned.socket_stop) owned.socket_stop->send(true);
  owned.frames.reset();
  if (!wait_for_socket) {
    owned.socket_task.abort();
    owned.events_task.abort();
    co_return 0;
  }
  if (!owned.socket_task.valid()) co_return 0;
  const auto t0 = std::chrono::steady_clock::now();
  std::uint64_t c0 = owned.sent ? owned.sent->load() : 0;
  for (;;) {
    if (co_await join_within(owned.socket_task, ctx.timings.socket_slice)) break;
    const std::uint64_t c = owned.sent ? owned.sent->load() : 0;
    const auto elapsed = std::chrono::steady_clock::now() - t0;
    const auto slice_s =
        std::chrono::duration_cast<std::chrono::seconds>(ctx.timings.socket_slice).count();
    if (c > c0 && elapsed < ctx.timings.socket_limit) {
      if (lobby_first) {
        stop_recording_logger()->info(
            "what was heard before the recording is still going out ({} frames in the last {} "
            "s); waiting on",
            c - c0, slice_s);
      } else {
        stop_recording_logger()->info(
            "the audio socket is still sending the audio it held ({} frames in the last {} s); "
            "waiting on",
            c - c0, slice_s);
      }
      c0 = c;
      continue;
    }
    stop_recording_logger()->warn("the audio socket did not finish in time");
    owned.socket_task.abort();
    co_await owned.socket_task.join();
    break;
  }
  owned.events_task.abort();
  // A frame counts as sent once the service's side took it: whatever the
  // socket was given beyond those may be missing from the recording.
  const std::uint64_t given =
      (owned.queued ? owned.queued->load() : 0) + static_cast<std::uint64_t>(owned.held_at_start);
  const std::uint64_t sent = owned.sent ? owned.sent->load() : 0;
  if (given <= sent) co_return 0;
  stop_recording_logger()->warn("{} audio frames were not sent before the recording ended",
                                given - sent);
  co_return given - sent;
}

asio::awaitable<void> stop_local_engine(RecordingContext& ctx, RecordingResources& owned) {
  if (!owned.live_engine) co_return;
  auto engine = std::move(owned.live_engine);
  owned.live_engine.reset();
  auto stop = [engine] { local_asr::stop_live_engine(*engine); };
  auto stopped = co_await run_blocking(*ctx.blocking, std::move(stop));
  if (!stopped)
    stop_recording_logger()->warn("the local speech engine did not stop cleanly: {}",
                                  stopped.error());
  if (owned.feed) {
    std::lock_guard guard(owned.feed->lock);
    owned.feed->senders.reset();
  }
}

void live_session_ending(RecordingResources& owned) {
  if (owned.live_ending) owned.live_ending->store(true);
}

void stop_live_later(RecordingContext& ctx, RecordingResources& owned) {
  if (!owned.live_stop) return;
  auto stop = std::make_shared<WatchSender<bool>>(std::move(*owned.live_stop));
  owned.live_stop.reset();
  const auto delay = ctx.timings.live_stop_delay;
  spawn_task(ctx.executor, "live transcript stop", [stop, delay]() -> asio::awaitable<void> {
    co_await pause_for(delay);
    stop->send(true);
  });
}

std::string missing_audio_text(std::uint64_t frames) {
  std::uint64_t seconds = (frames + 3) / 4;
  if (seconds >= 60) seconds = (seconds + 59) / 60 * 60;
  return duration_text(seconds);
}

namespace {

// Two sentences of a notice: a text that ends without a full stop gets one.
std::string joined_sentences(const std::string& first, const std::string& second) {
  const bool sentence =
      !first.empty() && (first.back() == '.' || first.back() == '!' || first.back() == '?');
  return first + (sentence ? " " : ". ") + second;
}

}  // namespace

RecorderNotice stop_notice(const std::optional<RecorderNotice>& given, const EndResult& result,
                           std::uint64_t missing_frames) {
  std::optional<std::string> not_kept;
  if (result.kind == EndResult::Kind::Ended) {
    if (result.verdict == EndVerdict::TooShort) {
      not_kept = "The recording was under a minute, so it was not kept.";
    } else if (result.verdict == EndVerdict::NotKept) {
      not_kept = "This recording was not kept.";
    }
  }
  const bool failed = result.kind == EndResult::Kind::Failed;
  using Kind = RecorderNotice::Kind;
  // Audio the server never took is told after what the end says, and is
  // never left as plain news.
  const std::string missing =
      missing_frames == 0 ? std::string() : missing_audio_text(missing_frames);
  auto telling_missing = [&missing](RecorderNotice notice) {
    if (missing.empty()) return notice;
    notice.text = joined_sentences(
        notice.text,
        fmt::format("Up to {} of the audio may be missing: the server did not take it.", missing));
    if (notice.kind == Kind::Info) notice.kind = Kind::Warn;
    return notice;
  };
  if (!given || given->kind == Kind::Info) {
    if (not_kept) return telling_missing({Kind::Info, *not_kept, true});
    if (failed) return telling_missing({Kind::Warn, kEndNotSent, false});
    if (given) return telling_missing({Kind::Info, given->text, false});
    if (!missing.empty()) {
      return {Kind::Warn,
              fmt::format("Saved, but up to {} of the audio may be missing: the server did not "
                          "take it.",
                          missing),
              false};
    }
    return {Kind::Info, "Saved. The report is being written in Tessavon.", false};
  }
  if (not_kept)
    return telling_missing({given->kind, joined_sentences(given->text, *not_kept), false});
  return telling_missing({given->kind, given->text, false});
}

std::string duration_text(std::uint64_t s) {
  if (s <= 59) return fmt::format("{} s", s);
  if (s < 3'600) return fmt::format("{} min", s / 60);
  return fmt::format("{} h {:02} min", s / 3'600, (s % 3'600) / 60);
}

namespace {

// Closes the meeting session at the service with the current token.
asio::awaitable<EndResult> end_the_meeting(Recorder& r, RecordingContext& ctx,
                                           const std::string& id, std::string& failure) {
  const std::string origin = current_origin(r.shared);
  const auto token = r.shared.token.current_token();
  if (!token) co_return EndResult{EndResult::Kind::SignedOut};
  const Api api = make_api(*ctx.blocking, origin, *token, ctx.api_options);
  auto ended = co_await end_meeting(api, id);
  if (const auto* verdict = std::get_if<EndVerdict>(&ended)) {
    co_return EndResult{EndResult::Kind::Ended, *verdict};
  }
  if (std::holds_alternative<SignedOut>(std::get<ApiError>(ended))) {
    co_return EndResult{EndResult::Kind::SignedOut};
  }
  failure = api_error_text(std::get<ApiError>(ended));
  co_return EndResult{EndResult::Kind::Failed};
}

// Steps 13 to 23: the notice, the pending end, the report watch, the call
// states and the idle status. `stopped` is when the stop began: the
// recording's length ends there, not after the audio's last sending and the
// end request.
void settle_stop(Recorder& r, RecordingContext& ctx, const CurrentRecording& rec, StopCause cause,
                 const std::optional<RecorderNotice>& notice, const EndResult& result,
                 const std::string& failure, std::uint64_t missing_frames, MonoInstant stopped) {
  const std::string& id = rec.session_id;
  const Settings settings = settings_snapshot(r.shared);
  // The origin is trimmed and has no trailing "/".
  const std::string origin = current_origin(r.shared);
  const RecorderNotice left = stop_notice(notice, result, missing_frames);
  switch (result.kind) {
    case EndResult::Kind::Ended:
      if (result.verdict == EndVerdict::Kept) {
        stop_recording_logger()->info("recording ended: session {}", id);
      } else {
        stop_recording_logger()->info("recording ended: session {}, not kept by the server ({})",
                                      id, verdict_name(result.verdict));
      }
      r.ports.windows->focus_portal();
      break;
    case EndResult::Kind::SignedOut:
      stop_recording_logger()->warn(
          "meeting {} not marked ended: signed out; the server ends it itself", id);
      break;
    case EndResult::Kind::Failed: {
      stop_recording_logger()->warn(
          "meeting {} not marked ended: {}; trying again in the background", id, failure);
      PendingEnd end{id, origin, r.clock.wall_ms()};
      save_local_state(r.shared,
                       [&](LocalState& state) { push_pending_end(state.pending_ends, end); });
      break;
    }
  }

  const bool kept = result.kind == EndResult::Kind::Ended && result.verdict == EndVerdict::Kept;
  r.coming_report.reset();
  if (settings.notify_report_ready && (kept || result.kind == EndResult::Kind::Failed)) {
    start_report_watch(r, ctx, origin, id, result.kind == EndResult::Kind::Ended);
    // An error says why the recording stopped, and stays.
    if (left.kind != RecorderNotice::Kind::Error) r.coming_report = ComingReport{id, left.text};
  }

  const std::string history = origin + "/history";
  if (local_state_snapshot(r.shared).active_call) {
    save_local_state(r.shared, [](LocalState& state) { state.active_call.reset(); });
  }
  // A call that runs on after its stop is left alone until it is over; one
  // that is over holds nothing, so the next call of its application records.
  const StopHold hold = stop_hold(cause);
  set_held(r, hold.hold ? rec.call : std::nullopt, hold.by_hand);
  r.detected.reset();
  r.waiting.reset();

  // The held call is in the status already: set_held wrote it.
  r.shared.status.change([&](RecorderSnapshot& b) {
    b.phase = RecorderPhase::Idle;
    b.app.reset();
    b.via.reset();
    b.title.reset();
    b.session_id.reset();
    b.started_at.reset();
    b.starts_in.reset();
    b.stream.reset();
    b.level_mic = 0.0f;
    b.level_meeting = 0.0f;
    b.mic.reset();
    b.lines.clear();
    b.after_call = false;
    b.last_report_url = history;
    b.notice = left;
    b.paused = false;
    b.muted = false;
    b.waiting.reset();
    b.notetaker.reset();
  });

  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(stopped - rec.started);
  const std::string recorded =
      duration_text(static_cast<std::uint64_t>(std::max<std::int64_t>(0, seconds.count())));
  if (missing_frames == 0) {
    stop_recording_logger()->info("session {} recorded for {}", id, recorded);
  } else {
    stop_recording_logger()->warn(
        "session {} recorded for {}, of which up to {} of audio did not reach the server", id,
        recorded, missing_audio_text(missing_frames));
  }
  r.publish();
  announce_update(r);
  if (r.quitting) r.ports.notices->exit_app(0);
}

}  // namespace

asio::awaitable<void> finish_recording(Recorder& r, RecordingContext& ctx, StopCause cause,
                                       std::optional<RecorderNotice> notice) {
  // 1.
  if (!r.recording) {
    if (r.quitting) r.ports.notices->exit_app(0);
    co_return;
  }
  CurrentRecording rec = std::move(*r.recording);
  r.recording.reset();
  const MonoInstant stopped = r.clock.mono();
  const std::string id = rec.session_id;
  // The slide watcher ends with the recording, before its audio.
  rec.slides_heard.reset();
  if (rec.owned) rec.owned->slides.reset();

  // 2, 3.
  stop_recording_logger()->info("stopping the recording of session {}{}", id,
                                notice ? ": " + notice->text : std::string());
  r.stop_armed.reset();
  r.stop_armed_session.reset();
  r.shared.status.change([](RecorderSnapshot& b) {
    b.stop_armed.reset();
    b.phase = RecorderPhase::Stopping;
    b.ends_in.reset();
  });
  r.publish();

  // 4 to 11.
  std::uint64_t missing_frames = 0;
  if (rec.owned) {
    live_session_ending(*rec.owned);
    missing_frames = co_await stop_audio(ctx, *rec.owned, rec.lobby_first, true);
    co_await stop_local_engine(ctx, *rec.owned);
    stop_live_later(ctx, *rec.owned);
  }

  // 12 to 23.
  std::string failure;
  const EndResult result = co_await end_the_meeting(r, ctx, id, failure);
  settle_stop(r, ctx, rec, cause, notice, result, failure, missing_frames, stopped);
}

std::shared_ptr<ReportWatchContext> report_watch_context(Recorder& r, RecordingContext& ctx,
                                                         const std::string& origin) {
  ReportWatchContext watch(origin, r.shared.origin.subscribe(), r.shared.token, r.shared.commands,
                           *ctx.blocking, r.generation.subscribe(), r.generation.borrow());
  watch.timings = ctx.report_timings;
  watch.api_options = ctx.api_options;
  return std::make_shared<ReportWatchContext>(std::move(watch));
}

void start_report_watch(Recorder& r, RecordingContext& ctx, const std::string& origin,
                        const std::string& session_id, bool ended) {
  auto context = report_watch_context(r, ctx, origin);
  spawn_task(ctx.executor, "report watch",
             [session_id, context, ended] { return watch_report(session_id, *context, ended); });
}

}  // namespace tessavon
