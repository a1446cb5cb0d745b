// The handling of the recorder's commands, on the recorder's loop.
#include <algorithm>

#include <tuple>

#include <fmt/format.h>

#include "base/log.hpp"
#include "recorder/call_watch.hpp"
#include "recorder/later_steps.hpp"
#include "recorder/live_lines.hpp"
#include "recorder/notetaker.hpp"
#include "recorder/recording.hpp"
#include "recorder/update_handling.hpp"
#include "recorder/work_back.hpp"
#include "state/app_state.hpp"
#include "state/notify.hpp"
#include "state/settings.hpp"

namespace tessavon {
namespace {

std::shared_ptr<spdlog::logger> command_handling_logger() {
  return log::get("recorder");
}

constexpr const char* kNothingRecording = "Nothing is recording.";
constexpr const char* kEndNotSent =
    "Saved. Tessavon could not reach the server to close the meeting and keeps trying; the report "
    "still comes.";
constexpr const char* kReportReady = "Saved. Your meeting report is ready.";
constexpr const char* kArmText = "Press Ctrl+Alt+Shift+R again to stop and save";
constexpr const char* kRecordKeys = "Ctrl+Alt+Shift+R";
constexpr std::size_t kFinalLines = 6;

void raise_generation(Recorder& r) {
  r.generation.modify([](std::uint64_t& value) {
    ++value;
    return true;
  });
}

template <class T>
void answer(std::optional<ReplySlot<T>>& slot, T value) {
  if (slot) std::move(*slot).answer(std::move(value));
}

RecorderNotice notice(RecorderNotice::Kind kind, std::string text, bool bar = false) {
  return RecorderNotice{kind, std::move(text), bar};
}

// Steps 4 to 9 of the hand-off: the call waits on the notetaker, the status
// shows the report link, the owner check or the report watch starts. The
// recording's length ends at `stopped`, when the notetaker took over.
void settle_hand_off(Recorder& r, RecordingContext& ctx, const CurrentRecording& rec,
                     const AudioSocketEvent::NotetakerTookOver& took,
                     const std::optional<std::string>& notetaker, MonoInstant stopped) {
  const std::string& id = rec.session_id;
  if (local_state_snapshot(r.shared).active_call) {
    save_local_state(r.shared, [](LocalState& state) { state.active_call.reset(); });
  }

  const Settings settings = settings_snapshot(r.shared);
  const std::string origin = current_origin(r.shared);
  const std::string link = took.kept ? origin + "/post-meeting/" + id : origin + "/history";
  r.detected.reset();
  if (rec.call && settings.auto_record) {
    WaitingCall waiting;
    waiting.call = *rec.call;
    waiting.code = "notetaker_recording";
    waiting.message = waiting_message(waiting.code);
    if (notetaker) waiting.handover = std::make_pair(id, *notetaker);
    waiting.retry_at = r.clock.mono() + std::chrono::seconds(20);
    waiting.ask_id = next_ask_id();
    enter_waiting(r, std::move(waiting));
  } else {
    set_held(r, std::nullopt, false);
  }
  publish_waiting(r);
  r.shared.status.change([&](RecorderSnapshot& b) {
    b.session_id.reset();
    b.started_at.reset();
    b.ends_in.reset();
    b.mic.reset();
    b.after_call = false;
    b.stream.reset();
    b.level_mic = 0.0f;
    b.level_meeting = 0.0f;
    b.paused = false;
    b.muted = false;
    b.last_report_url = link;
    b.notice = notice(RecorderNotice::Kind::Info, took.message, true);
  });
  r.ports.windows->focus_portal();

  const bool token = r.shared.token.current_token().has_value();
  if (notetaker && token) {
    start_owner_check(r, ctx, *notetaker, id, link);
  } else if (settings.notify_report_ready && took.kept) {
    start_report_watch(r, ctx, origin, id, false);
  }

  const auto seconds =
      std::chrono::duration_cast<std::chrono::seconds>(stopped - rec.started).count();
  command_handling_logger()->info(
      "session {} recorded for {} before the hand-off{}", id,
      duration_text(static_cast<std::uint64_t>(std::max<std::int64_t>(0, seconds))),
      took.kept ? "" : "; under a minute, so the server did not keep it");
  r.publish();
  announce_update(r);
  if (r.quitting) r.ports.notices->exit_app(0);
}

// The service's notetaker records the rest of the call: the recording's
// parts stop without ending its meeting, and the call waits on the notetaker.
asio::awaitable<void> hand_off(Recorder& r, RecordingContext& ctx,
                               const AudioSocketEvent::NotetakerTookOver& took) {
  CurrentRecording rec = std::move(*r.recording);
  r.recording.reset();
  const MonoInstant stopped = r.clock.mono();
  r.stop_armed.reset();
  r.stop_armed_session.reset();
  r.shared.status.change([](RecorderSnapshot& b) { b.stop_armed.reset(); });
  const std::string id = rec.session_id;
  std::optional<std::string> notetaker;
  if (took.notetaker_session_id) notetaker = checked_session_id(*took.notetaker_session_id);
  command_handling_logger()->info(
      "the notetaker took over the call from session {}{}", id,
      notetaker ? "; it goes on as session " + *notetaker : std::string());

  if (rec.owned) {
    live_session_ending(*rec.owned);
    co_await stop_audio(ctx, *rec.owned, rec.lobby_first, false);
    co_await stop_local_engine(ctx, *rec.owned);
    stop_live_later(ctx, *rec.owned);
  }
  settle_hand_off(r, ctx, rec, took, notetaker, stopped);
}

asio::awaitable<void> on_stream_event(Recorder& r, RecordingContext& ctx,
                                      RecorderCommand::StreamEvent& command) {
  if (!r.recording || r.recording->session_id != command.session_id || !command.event) {
    co_return;
  }
  const auto& kind = command.event->kind;
  if (const auto* state = std::get_if<AudioSocketEvent::SocketState>(&kind)) {
    const StreamState next = state->state;
    const auto previous = r.shared.status.change([&](RecorderSnapshot& b) {
      auto was = b.stream;
      b.stream = next;
      return was;
    });
    r.publish();
    if (next == StreamState::Live && previous != StreamState::Live) {
      r.ports.windows->focus_portal();
    }
  } else if (const auto* closed = std::get_if<AudioSocketEvent::Closed>(&kind)) {
    command_handling_logger()->warn("the audio socket closed with a verdict ({}): {}", closed->code,
                                    closed->message);
    // A refused sign-in holds nothing: once signed in again, the call records.
    const bool refused = closed->code == 4001;
    if (refused) sign_out_recorder(r);
    const StopCause cause = refused ? StopCause::SignedOut : StopCause::ServiceEnded;
    co_await finish_recording(r, ctx, cause, notice(RecorderNotice::Kind::Error, closed->message));
  } else if (const auto* warning = std::get_if<AudioSocketEvent::Warning>(&kind)) {
    r.shared.status.change([&](RecorderSnapshot& b) {
      b.notice = notice(RecorderNotice::Kind::Warn, warning->message);
    });
    r.publish();
  } else if (std::holds_alternative<AudioSocketEvent::AfterCall>(kind)) {
    r.shared.status.change([](RecorderSnapshot& b) {
      b.after_call = true;
      if (b.live != "off" && !b.live_local) b.live = "after_call";
    });
    r.publish();
  } else if (const auto* minutes = std::get_if<AudioSocketEvent::LiveMinutes>(&kind)) {
    r.shared.status.change([&](RecorderSnapshot& b) {
      b.live = "on";
      b.live_remaining = minutes->remaining_seconds;
    });
    r.publish();
  } else if (std::holds_alternative<AudioSocketEvent::MinutesUsedUp>(kind)) {
    command_handling_logger()->info(
        "this month's live minutes are used up; the transcript comes after the call");
    r.shared.status.change([](RecorderSnapshot& b) { b.live = "used_up"; });
    r.publish();
  } else if (const auto* text = std::get_if<AudioSocketEvent::FinalText>(&kind)) {
    r.shared.status.change([&](RecorderSnapshot& b) {
      b.lines.push_back(text->text);
      while (b.lines.size() > kFinalLines) b.lines.erase(b.lines.begin());
    });
    r.publish();
  } else if (const auto* took = std::get_if<AudioSocketEvent::NotetakerTookOver>(&kind)) {
    co_await hand_off(r, ctx, *took);
  }
}

asio::awaitable<void> on_record_pressed(Recorder& r, RecordingContext& ctx) {
  if (!settings_snapshot(r.shared).shortcut_enabled) co_return;
  const auto [phase, signed_in, session] = r.shared.status.change(
      [](RecorderSnapshot& b) { return std::make_tuple(b.phase, b.signed_in, b.session_id); });
  std::optional<MonoInstant> armed;
  if (r.stop_armed && r.stop_armed_session == session) armed = r.stop_armed;
  const auto now = r.clock.mono();
  switch (decide_record_press(phase, signed_in, armed, now, ctx.timings.stop_press)) {
    case PressDecision::StartByHand: {
      command_handling_logger()->info("{} pressed: recording by hand", kRecordKeys);
      (void)co_await record_by_hand(r, ctx, StartSource::Shortcut, std::nullopt);
      r.publish();
      break;
    }
    case PressDecision::SignedOut:
      command_handling_logger()->info("{} pressed while signed out; nothing records", kRecordKeys);
      say(r, "Tessavon is not recording", "Sign in to Tessavon to record.");
      break;
    case PressDecision::LeftAlone:
      command_handling_logger()->info(
          "{} pressed while a recording is starting or being saved; left alone", kRecordKeys);
      break;
    case PressDecision::ArmStop:
      command_handling_logger()->info(
          "{} pressed while recording; a second press within {} s stops it", kRecordKeys,
          std::chrono::duration_cast<std::chrono::seconds>(ctx.timings.stop_press).count());
      r.stop_armed = now;
      r.stop_armed_session = session;
      r.shared.status.change([](RecorderSnapshot& b) { b.stop_armed = kArmText; });
      r.publish();
      {
        const bool up = co_await r.ports.windows->bring_up_bar();
        if (!up) say(r, "Tessavon is recording", kArmText);
      }
      break;
    case PressDecision::Stop:
      command_handling_logger()->info("{} pressed twice; stopping the recording", kRecordKeys);
      co_await finish_recording(r, ctx, StopCause::ByHand, std::nullopt);
      break;
  }
}

}  // namespace

PressDecision decide_record_press(RecorderPhase phase, bool signed_in,
                                  std::optional<MonoInstant> armed, MonoInstant now,
                                  std::chrono::milliseconds window) {
  switch (phase) {
    case RecorderPhase::Idle:
    case RecorderPhase::Detected:
    case RecorderPhase::Waiting:
      return signed_in ? PressDecision::StartByHand : PressDecision::SignedOut;
    case RecorderPhase::Starting:
    case RecorderPhase::Stopping:
      return PressDecision::LeftAlone;
    case RecorderPhase::Recording:
      break;
  }
  if (!armed) return PressDecision::ArmStop;
  const auto d = *armed > now ? MonoInstant::duration::zero() : now - *armed;
  return d <= window ? PressDecision::Stop : PressDecision::ArmStop;
}

asio::awaitable<Status> record_by_hand(Recorder& r, RecordingContext& ctx, StartSource source,
                                       std::optional<std::string> title) {
  // 1 to 3. The first press outside the panel only opens it.
  const bool note_seen = local_state_snapshot(r.shared).note_seen;
  const bool panel_open = r.ports.windows->panel_open();
  if (source != StartSource::Shortcut && !panel_open && !note_seen) {
    command_handling_logger()->info(
        "the first Record outside the Recorder panel opens it, so the note is seen");
    // The panel turns to its Recorder tab, where the note is, whichever tab
    // it was left on.
    const std::int64_t pressed = r.clock.wall_ms();
    r.shared.status.change([pressed](RecorderSnapshot& b) { b.note_pressed = pressed; });
    r.ports.windows->open_panel();
    co_return Status{};
  }
  if (panel_open && !note_seen) {
    save_local_state(r.shared, [](LocalState& state) { state.note_seen = true; });
  }

  // 4, 5.
  Status started = co_await begin_recording(r, ctx, std::nullopt, std::move(title), source);
  if (!started) {
    r.shared.status.change([&](RecorderSnapshot& b) {
      b.notice = notice(RecorderNotice::Kind::Error, started.error());
    });
  }

  // 6. A notification when the notice would otherwise go unseen.
  const auto [left, phase, notetaker_bar, notetaker] =
      r.shared.status.change([](RecorderSnapshot& b) {
        return std::make_tuple(b.notice, b.phase, b.notetaker_bar, b.notetaker.has_value());
      });
  const bool bar_up = is_busy(phase) || (notetaker_bar && notetaker);
  if (left && left->kind != RecorderNotice::Kind::Info && bar_up) {
    const char* heading = left->kind == RecorderNotice::Kind::Warn
                              ? "Not recording on this computer"
                              : "Recording did not start";
    const auto meeting = r.ports.windows->bar_meeting();
    BarDismissal* dismissal = r.ports.windows->bar_dismissal();
    const bool dismissed = dismissal != nullptr && dismissal->dismissed_for(meeting);
    bool in_front = false;
    if (dismissed) in_front = co_await r.ports.windows->main_window_in_front();
    if (dismissed && !in_front) say(r, heading, left->text);
  }
  co_return started;
}

namespace {

// The notice left after the call whose report is now ready, while it still
// says that the report is coming, turns to the report.
void notice_report_ready(Recorder& r, const std::string& session_id) {
  if (!r.coming_report || r.coming_report->session_id != session_id) return;
  const std::string said = std::move(r.coming_report->notice);
  r.coming_report.reset();
  if (!is_plain_id(session_id)) return;
  const std::string link = current_origin(r.shared) + "/post-meeting/" + session_id;
  const bool turned = r.shared.status.change([&](RecorderSnapshot& b) {
    if (!b.notice || b.notice->text != said) return false;
    b.notice = notice(RecorderNotice::Kind::Info, kReportReady);
    b.last_report_url = link;
    return true;
  });
  if (turned) r.publish();
}

}  // namespace

void announce_report_ready(Recorder& r, const std::string& session_id, std::uint64_t generation) {
  const Settings settings = settings_snapshot(r.shared);
  if (!settings.notify_report_ready || generation != r.generation.borrow()) {
    command_handling_logger()->info("the report of session {} is ready; not said", session_id);
    return;
  }
  const bool recording =
      r.recording.has_value() ||
      is_busy(r.shared.status.change([](RecorderSnapshot& b) { return b.phase; }));
  if (recording) {
    const bool known =
        std::any_of(r.reports_after_call.begin(), r.reports_after_call.end(),
                    [&](const ReportAfterCall& report) { return report.session_id == session_id; });
    if (!known) r.reports_after_call.push_back({session_id, generation});
    return;
  }
  notice_report_ready(r, session_id);
  bool fresh = false;
  save_local_state(r.shared, [&](LocalState& state) {
    auto& toasted = state.toasted_reports;
    if (std::find(toasted.begin(), toasted.end(), session_id) != toasted.end()) return;
    fresh = true;
    push_toasted_report(toasted, session_id);
  });
  if (!fresh) return;
  if (!is_plain_id(session_id)) {
    log::get("notify")->warn("not a meeting id; no notification");
    return;
  }
  const std::string link = current_origin(r.shared) + "/post-meeting/" + session_id;
  say(r, "Your meeting report is ready", "Click to open it in Tessavon.", link);
}

asio::awaitable<void> handle_command(Recorder& r, RecordingContext& ctx, RecorderCommand command) {
  auto& kind = command.kind;
  if (auto* start = std::get_if<RecorderCommand::Start>(&kind)) {
    Status result = co_await record_by_hand(r, ctx, StartSource::ByHand, std::move(start->title));
    answer(start->reply, std::move(result));
    r.publish();
  } else if (auto* stop = std::get_if<RecorderCommand::Stop>(&kind)) {
    const bool recording = r.recording.has_value();
    co_await finish_recording(r, ctx, StopCause::ByHand, std::nullopt);
    answer(stop->reply, recording ? Status{} : Status{fail(kNothingRecording)});
  } else if (std::holds_alternative<RecorderCommand::CheckCalls>(kind)) {
    co_await r.steps.watch_calls(r);
  } else if (std::holds_alternative<RecorderCommand::SettingsChanged>(kind)) {
    const auto before = r.shared.status.change([](RecorderSnapshot& b) { return b.origin; });
    apply_settings(r);
    const auto after = r.shared.status.change([](RecorderSnapshot& b) { return b.origin; });
    if (after != before) {
      raise_generation(r);
      r.reports_after_call.clear();
    }
    r.work_back = WorkBackState{};
    put_resume_card_away(r);
    r.publish();
  } else if (std::holds_alternative<RecorderCommand::SignInChanged>(kind)) {
    raise_generation(r);
    r.reports_after_call.clear();
    r.work_back = WorkBackState{};
    put_resume_card_away(r);
    r.question.reset();
    r.ignored_notetaker_sessions.clear();
    if (r.waiting) {
      r.waiting->notetaker_session.reset();
      r.waiting->handover.reset();
      r.waiting->ask_id = next_ask_id();
      if (!r.recording) publish_waiting(r);
    }
    if (!r.recording) sync_notetaker_view(r);
    co_await check_sign_in(r);
    r.publish();
  } else if (auto* event = std::get_if<RecorderCommand::StreamEvent>(&kind)) {
    co_await on_stream_event(r, ctx, *event);
  } else if (std::holds_alternative<RecorderCommand::Quit>(kind)) {
    const bool recording = r.recording.has_value();
    command_handling_logger()->info("quit asked for{}",
                                    recording ? "; saving the recording first" : "");
    r.quitting = true;
    if (!recording) {
      r.ports.notices->exit_app(0);
    } else {
      co_await finish_recording(r, ctx, StopCause::Quit, std::nullopt);
    }
  } else if (auto* pause = std::get_if<RecorderCommand::SetPaused>(&kind)) {
    if (!r.recording) {
      answer(pause->reply, Status{fail(kNothingRecording)});
      co_return;
    }
    if (auto& owned = r.recording->owned; owned && owned->rings) {
      std::lock_guard guard(owned->rings->lock);
      owned->rings->paused = pause->paused;
    }
    r.recording->last_sound = r.clock.mono();
    command_handling_logger()->info("recording {}", pause->paused ? "paused" : "resumed");
    r.shared.status.change([&](RecorderSnapshot& b) { b.paused = pause->paused; });
    r.publish();
    answer(pause->reply, Status{});
  } else if (auto* mute = std::get_if<RecorderCommand::SetMuted>(&kind)) {
    if (!r.recording) {
      answer(mute->reply, Status{fail(kNothingRecording)});
      co_return;
    }
    if (auto& owned = r.recording->owned; owned && owned->rings) {
      std::lock_guard guard(owned->rings->lock);
      owned->rings->muted = mute->muted;
    }
    command_handling_logger()->info("microphone {} the recording",
                                    mute->muted ? "left out of" : "back in");
    r.shared.status.change([&](RecorderSnapshot& b) { b.muted = mute->muted; });
    r.publish();
    answer(mute->reply, Status{});
  } else if (auto* ended = std::get_if<RecorderCommand::MeetingEnded>(&kind)) {
    r.ports.windows->focus_portal();
    auto next = stop_notice(std::nullopt, EndResult{EndResult::Kind::Ended, ended->verdict});
    next.bar = false;
    const bool replaced = r.shared.status.change([&](RecorderSnapshot& b) {
      if (!b.notice || b.notice->text != kEndNotSent) return false;
      b.notice = next;
      return true;
    });
    // The report is still coming, in the notice's new words.
    if (replaced && r.coming_report && r.coming_report->notice == kEndNotSent) {
      r.coming_report->notice = next.text;
    }
    if (replaced) r.publish();
  } else if (auto* link = std::get_if<RecorderCommand::NotetakerLink>(&kind)) {
    const bool replaced = r.shared.status.change([&](RecorderSnapshot& b) {
      if (!b.last_report_url || *b.last_report_url != link->expected) return false;
      b.last_report_url = link->link;
      return true;
    });
    if (replaced) r.publish();
  } else if (auto* confirmed = std::get_if<RecorderCommand::NotetakerConfirmed>(&kind)) {
    if (!r.waiting || r.waiting->ask_id != confirmed->ask_id ||
        r.waiting->code != "notetaker_recording" || r.waiting->notetaker_session) {
      co_return;
    }
    r.waiting->notetaker_session = confirmed->session_id;
    if (r.recording) co_return;
    BarDismissal* dismissal = r.ports.windows->bar_dismissal();
    if (dismissal != nullptr && r.waiting->handover &&
        r.waiting->handover->second == confirmed->session_id) {
      dismissal->transfer(r.waiting->handover->first, confirmed->session_id);
    }
    publish_waiting(r);
    r.publish();
  } else if (auto* ready = std::get_if<RecorderCommand::ReportReady>(&kind)) {
    announce_report_ready(r, ready->session_id, ready->generation);
  } else if (std::holds_alternative<RecorderCommand::RecordPressed>(kind)) {
    co_await on_record_pressed(r, ctx);
  } else if (auto* shortcut = std::get_if<RecorderCommand::ShortcutStatus>(&kind)) {
    const bool changed = r.shared.status.change([&](RecorderSnapshot& b) {
      if (b.shortcut == shortcut->state) return false;
      b.shortcut = shortcut->state;
      return true;
    });
    if (changed) r.publish();
  } else if (auto* capture = std::get_if<RecorderCommand::CaptureShortcutStatus>(&kind)) {
    const bool changed = r.shared.status.change([&](RecorderSnapshot& b) {
      if (b.capture_key == capture->state) return false;
      b.capture_key = capture->state;
      return true;
    });
    if (changed) r.publish();
  } else if (is_update_command(command)) {
    co_await handle_update_command(r, command);
  } else if (auto* end = std::get_if<RecorderCommand::EndNotetaker>(&kind)) {
    const bool accepted = !r.recording && r.shared.status.change([&](RecorderSnapshot& b) {
      return b.notetaker && b.notetaker->session == end->session_id;
    });
    if (!accepted) {
      std::move(end->reply).answer(fail("Nothing to stop: your notetaker is not recording here."));
      co_return;
    }
    co_await end_notetaker(r, ctx, *end);
  } else if (auto* answered = std::get_if<RecorderCommand::NotetakerAnswer>(&kind)) {
    take_notetaker_answer(r, *answered);
  } else if (auto* resume = std::get_if<RecorderCommand::ResumeNotetakerAnswer>(&kind)) {
    take_resume_answer(r, *resume);
  } else if (const auto* line = std::get_if<RecorderCommand::LiveLine>(&kind)) {
    if (line->item) take_live_line(r, line->session_id, *line->item);
  } else if (std::holds_alternative<RecorderCommand::ScreenMoment>(kind)) {
    request_screen_moment(r, ctx);
  }
}

namespace {

class ProgramSteps final : public RecorderSteps {
 public:
  asio::awaitable<void> watch_calls(Recorder& r) override {
    return ::tessavon::watch_calls(r, *r.watch);
  }
  asio::awaitable<void> handle_command(Recorder& r, RecorderCommand command) override {
    return ::tessavon::handle_command(r, *r.context, std::move(command));
  }
  asio::awaitable<Status> begin_recording(Recorder& r, std::optional<CallRecord> call,
                                          std::optional<std::string> title,
                                          StartSource source) override {
    return ::tessavon::begin_recording(r, *r.context, std::move(call), std::move(title), source);
  }
  asio::awaitable<void> finish_recording(Recorder& r, StopCause cause,
                                         std::optional<RecorderNotice> notice) override {
    return ::tessavon::finish_recording(r, *r.context, cause, std::move(notice));
  }
};

}  // namespace

RecorderSteps& recording_steps() {
  static ProgramSteps steps;
  return steps;
}

}  // namespace tessavon
