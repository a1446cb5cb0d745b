#include "recorder/call_watch.hpp"

#include <algorithm>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/log.hpp"
#include "recorder/call_states.hpp"
#include "recorder/later_steps.hpp"
#include "recorder/notetaker.hpp"
#include "recorder/pending_ends.hpp"
#include "recorder/recording.hpp"
#include "recorder/status.hpp"
#include "recorder/update_handling.hpp"
#include "recorder/work_back.hpp"
#include "state/app_state.hpp"
#include "state/local_state.hpp"
#include "state/notify.hpp"
#include "state/settings.hpp"

namespace tessavon {
namespace {

using std::chrono::seconds;

std::shared_ptr<spdlog::logger> call_watch_logger() {
  return log::get("recorder");
}

constexpr auto kUpdateAfterCallQuiet = seconds(120);

std::uint64_t whole_seconds(MonoInstant since, MonoInstant now) {
  if (now <= since) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<seconds>(now - since).count());
}

std::uint64_t left_of(std::uint64_t total, std::uint64_t elapsed) {
  return elapsed >= total ? 0 : total - elapsed;
}

bool has_token(Recorder& r) {
  return r.ports.account->token().has_value();
}

std::string joined(const std::vector<std::string>& items, const char* none) {
  if (items.empty()) return none;
  return fmt::format("{}", fmt::join(items, ", "));
}

// Writes `text` when it differs from the last one written.
void log_on_change(std::optional<std::string>& last, const std::string& text) {
  if (last == text) return;
  call_watch_logger()->info("{}", text);
  last = text;
}

std::string settings_line(const Settings& s, bool signed_in) {
  std::vector<std::string> watched;
  for (const auto& key : s.watch) watched.push_back(watched_app_name(key));
  std::vector<std::string> exceptions;
  for (const auto& e : s.exceptions) exceptions.push_back(fmt::format("\"{}\"", e));
  return fmt::format(
      "recorder settings: Record calls automatically {}; apps to watch: {}; exceptions: {}; {}",
      s.auto_record ? "on" : "off", joined(watched, "none"), joined(exceptions, "none"),
      signed_in ? "signed in" : "not signed in");
}

std::string microphone_line(const ProbeResult& probe) {
  if (probe.holders.empty()) return "microphone: nothing is using it";
  std::vector<std::string> names;
  for (const auto& holder : probe.holders) {
    const bool extra =
        std::find(probe.extra.begin(), probe.extra.end(), holder) != probe.extra.end();
    names.push_back(extra ? fmt::format("{} (seen by its sound session; Windows' microphone list "
                                        "does not name it)",
                                        holder)
                          : holder);
  }
  return fmt::format("microphone in use by: {}", fmt::join(names, ", "));
}

std::string not_recorded_line(const ProbeResult& probe, bool signed_in) {
  std::vector<std::string> reasons;
  for (CallApp app : probe.unwatched) {
    const std::string who =
        app == CallApp::Browser
            ? std::string("a browser has the microphone and no window names a meeting")
            : fmt::format("{} has the microphone", call_app_display_name(app));
    reasons.push_back(
        fmt::format("{}, but \"{}\" is not ticked in the apps to watch, so it is not "
                    "recorded",
                    who, watched_app_name(std::string(call_app_key(app)))));
  }
  for (CallApp app : probe.excepted) {
    reasons.push_back(fmt::format(
        "a {} call is on, but an exception in Settings covers it, so it is not recorded",
        call_app_display_name(app)));
  }
  if (!signed_in) {
    for (const auto& fact : probe.facts) {
      reasons.push_back(
          fmt::format("a {} call is on, but Tessavon is not signed in, so it is not recorded",
                      call_app_display_name(fact.app)));
    }
  }
  return fmt::format("{}", fmt::join(reasons, "; "));
}

RecordingFacts recording_facts(const CurrentRecording& recording) {
  RecordingFacts facts;
  facts.recording = true;
  facts.session_id = recording.session_id;
  if (recording.call) {
    facts.call = RecordingFacts::Call{std::string(call_app_key(recording.call->app)),
                                      recording.call->meet_code, recording.call->browser,
                                      recording.call->first_seen};
  }
  return facts;
}

void keep_active_call(Recorder& r) {
  save_active_call(r.shared, recording_facts(*r.recording), false, r.recording->last_saved,
                   r.clock);
}

void set_notice(Recorder& r, RecorderNotice::Kind kind, std::string text) {
  r.shared.status.change([&](RecorderSnapshot& b) {
    b.notice = RecorderNotice{kind, std::move(text), false};
  });
}

asio::awaitable<Status> begin(Recorder& r, std::optional<CallRecord> call) {
  std::optional<std::string> no_title;
  co_return co_await r.steps.begin_recording(r, std::move(call), std::move(no_title),
                                             StartSource::CallWatch);
}

// Step 12: a recording runs.
asio::awaitable<void> follow_recording(Recorder& r, const ProbeResult& probe,
                                       const Settings& settings) {
  CurrentRecording& rec = *r.recording;
  if (!rec.call) {
    r.publish();
    co_return;
  }
  const auto status = call_status(*rec.call, probe);
  const std::string word = call_state_word(status.state);
  const auto name = call_app_display_name(rec.call->app);
  if (word != rec.call_state) {
    switch (status.state) {
      case CallState::Seen:
        call_watch_logger()->info("the {} call is on screen again", name);
        break;
      case CallState::Kept:
        call_watch_logger()->info(
            "the {} call is out of sight but its browser still has the microphone from the same "
            "moment; still recording",
            name);
        break;
      case CallState::Lost:
        call_watch_logger()->info("the {} call looks over: {}", name, status.reason);
        break;
    }
    rec.call_state = word;
  }
  const auto now = r.clock.mono();
  if (status.state != CallState::Lost) {
    rec.over_since.reset();
    r.shared.status.change([](RecorderSnapshot& b) { b.ends_in.reset(); });
    keep_active_call(r);
    r.publish();
    co_return;
  }
  if (!rec.over_since) rec.over_since = now;
  const auto elapsed = whole_seconds(*rec.over_since, now);
  if (elapsed >= settings.end_after_seconds) {
    call_watch_logger()->info("the {} call ended {} s ago ({}); ending the recording", name,
                              elapsed, status.reason);
    RecorderNotice notice{RecorderNotice::Kind::Info, "The call ended, so the recording was saved.",
                          false};
    co_await end_recording(r, StopCause::CallOver, std::move(notice));
    co_return;
  }
  const auto left = left_of(settings.end_after_seconds, elapsed);
  r.shared.status.change([&](RecorderSnapshot& b) { b.ends_in = left; });
  keep_active_call(r);
  r.publish();
}

// Releases the held call ("watching again").
void release_held(Recorder& r, const std::string& reason) {
  const CallApp app = r.held->app;
  call_watch_logger()->info("the {} call {} is over ({}); watching again",
                            call_app_display_name(app),
                            r.held_by_hand ? "stopped by hand" : "left alone", reason);
  r.held.reset();
  r.held_over_since.reset();
  persist_held(r, app);
}

// Step 16: automatic recording is off and nothing records.
asio::awaitable<void> stand_down(Recorder& r, CallWatch& w, const Settings& settings) {
  const bool had_any = r.waiting || r.detected || r.held || !r.last_probe.facts.empty();
  r.waiting.reset();
  r.detected.reset();
  r.last_probe = empty_probe_result(settings.watch);
  if (r.held) {
    const CallApp app = r.held->app;
    r.held.reset();
    r.held_over_since.reset();
    persist_held(r, app);
  }
  if (had_any) {
    r.shared.status.change([](RecorderSnapshot& b) {
      b.calls.clear();
      b.phase = RecorderPhase::Idle;
      b.app.reset();
      b.via.reset();
      b.starts_in.reset();
      b.waiting.reset();
      b.held = false;
    });
    r.publish();
  }
  // An update that waits for the call's end, and the "Back to your work"
  // card (which comes after any call of a minute or more, recorded by hand or
  // not at all), still need to see calls come and go.
  if ((r.update_after_call || settings.resume_work) && w.pool != nullptr) {
    auto probe = co_await run_call_probe(w.probe, *w.pool, settings.watch, settings.exceptions);
    if (r.recording || probe.saw_anything()) r.last_call_at = r.clock.mono();
    co_await offer_work_back(r, probe);
  }
}

// Whether `fact` is the detected call: the same app, and the same meet code
// when both are known.
bool is_detected(const std::optional<DetectedCall>& detected, const CallFact& fact) {
  return detected && detected->call.app == fact.app &&
         !(detected->call.meet_code && fact.meet_code &&
           *detected->call.meet_code != *fact.meet_code);
}

// Step 15, detection and countdown.
asio::awaitable<void> detect(Recorder& r, const ProbeResult& probe, const Settings& settings) {
  const auto now = r.clock.mono();
  // A start that could not reach the service holds the next try back, but
  // only for its own call: once the probe no longer shows that call, it is
  // over, and a call seen after it is a new one, detected and started as any.
  if (r.auto_start_not_before) {
    const bool still_on = !probe.facts.empty() && is_detected(r.detected, probe.facts.front());
    if (still_on && now < *r.auto_start_not_before) {
      r.publish();
      co_return;
    }
    r.auto_start_not_before.reset();
  }
  if (probe.facts.empty()) {
    const bool had = r.detected.has_value();
    r.detected.reset();
    if (had) publish_waiting(r);
    r.publish();
    co_return;
  }
  const CallFact& fact = probe.facts.front();
  if (is_detected(r.detected, fact)) {
    call_status(r.detected->call, probe);
  } else {
    call_watch_logger()->info("call seen: {} ({})", call_app_display_name(fact.app), fact.via);
    r.detected = DetectedCall{call_of_fact(fact, probe, r.clock.wall()), fact.via, now, false};
  }

  DetectedCall& detected = *r.detected;
  const auto elapsed = whole_seconds(detected.seen_at, now);
  r.shared.status.change([&](RecorderSnapshot& b) {
    b.phase = RecorderPhase::Detected;
    b.app = detected.call.app;
    b.via = detected.via;
    b.starts_in = left_of(settings.start_after_seconds, elapsed);
  });
  if (elapsed < settings.start_after_seconds) {
    r.publish();
    co_return;
  }

  if (has_token(r)) {
    auto started = co_await begin(r, detected.call);
    if (!started) set_notice(r, RecorderNotice::Kind::Error, started.error());
    r.publish();
    co_return;
  }
  if (!detected.sign_in_noted) {
    const std::string text =
        fmt::format("A {} call is on, but Tessavon cannot record it until you sign in to Tessavon.",
                    call_app_display_name(detected.call.app));
    show_notification("Call not recorded", text);
    set_notice(r, RecorderNotice::Kind::Warn, text);
    detected.sign_in_noted = true;
  }
  r.shared.status.change([](RecorderSnapshot& b) { b.starts_in.reset(); });
  r.publish();
}

// Steps 1 to 5: the update that waited, Update now, the models, the
// sign-in retry and the held-back report notices.
asio::awaitable<void> keep_up(Recorder& r) {
  // 1. An update that waited for the call.
  {
    const auto block = r.shared.status.get();
    const auto now = r.clock.mono();
    const bool quiet = !r.last_call_at || now - *r.last_call_at >= kUpdateAfterCallQuiet;
    if (!r.detected && block.phase == RecorderPhase::Idle && !block.held && !r.recording &&
        !r.last_probe.saw_anything() && quiet && r.update_after_call && !r.update_installing) {
      r.update_installing = true;
      r.update_after_call = false;
      call_watch_logger()->info("the call is over; installing the update that waited for it");
      std::string version =
          block.download.kind == DownloadState::Kind::AfterCall ? block.download.version : "";
      install_waiting_update(r, version, true);
    }
  }

  // 2. Update now pressed earlier.
  co_await update_now_step(r);

  // 3. Speech models.
  {
    const auto models = snapshot_models(r.shared.model_status.get());
    const bool changed =
        r.shared.status.change([&](RecorderSnapshot& b) { return b.models != models; });
    if (changed) r.publish();
  }

  // 4. Sign-in retry.
  if (!r.recording && r.sign_in_retry_at && r.clock.mono() >= *r.sign_in_retry_at) {
    co_await check_sign_in(r);
    r.publish();
  }

  // 5. Report notices held back during a recording.
  if (!r.reports_after_call.empty() && !r.recording) {
    const auto phase = r.shared.status.get().phase;
    if (phase == RecorderPhase::Idle || phase == RecorderPhase::Detected ||
        phase == RecorderPhase::Waiting) {
      auto reports = std::move(r.reports_after_call);
      r.reports_after_call.clear();
      for (const auto& report : reports) {
        announce_report_ready(r, report.session_id, report.generation);
      }
    }
  }
}

// Step 15 before detection: the held call, then the waiting call; whether
// the pass goes on to detection.
asio::awaitable<bool> follow_held_or_waiting(Recorder& r, const ProbeResult& probe,
                                             const Settings& settings) {
  const auto now = r.clock.mono();
  const seconds end_after(static_cast<seconds::rep>(settings.end_after_seconds));
  if (r.held) {
    const auto status = call_status(*r.held, probe);
    if (status.state != CallState::Lost) {
      r.held_over_since.reset();
      r.shared.status.change([](RecorderSnapshot& b) { b.held = true; });
      r.publish();
      co_return false;
    }
    if (!r.held_over_since) r.held_over_since = now;
    if (probe.facts.empty() && now - *r.held_over_since < end_after) {
      r.shared.status.change([](RecorderSnapshot& b) { b.held = true; });
      r.publish();
      co_return false;
    }
    release_held(r, status.reason);
  } else if (r.waiting) {
    WaitingCall& waiting = *r.waiting;
    const auto status = call_status(waiting.call, probe);
    if (status.state != CallState::Lost) {
      waiting.over_since.reset();
      if (now >= waiting.retry_at) {
        auto started = co_await begin(r, waiting.call);
        if (!started) set_notice(r, RecorderNotice::Kind::Error, started.error());
      } else {
        publish_waiting(r);
      }
      r.publish();
      co_return false;
    }
    if (!waiting.over_since) waiting.over_since = now;
    if (now - *waiting.over_since < end_after) {
      publish_waiting(r);
      r.publish();
      co_return false;
    }
    call_watch_logger()->info("no longer waiting to record: the {} call is over ({})",
                              call_app_display_name(waiting.call.app), status.reason);
    r.waiting.reset();
    publish_waiting(r);
  }
  co_return true;
}

}  // namespace

std::string watched_app_name(const std::string& key) {
  if (key == "slack") return "Slack calls";
  if (key == "browser") return "Any other call in a browser";
  if (auto app = call_app_from_key(key)) return std::string(call_app_display_name(*app));
  return key;
}

CallRecord call_of_fact(const CallFact& fact, const ProbeResult& probe,
                        std::chrono::system_clock::time_point now) {
  CallRecord call;
  call.app = fact.app;
  call.meet_code = fact.meet_code;
  call.browser = fact.browser;
  call.first_seen = now;
  // The tag and the other windows of the moment it was seen.
  call_status(call, probe);
  return call;
}

std::optional<CallRecord> call_of_first_fact(Recorder& r) {
  if (r.last_probe.facts.empty()) return std::nullopt;
  return call_of_fact(r.last_probe.facts.front(), r.last_probe, r.clock.wall());
}

asio::awaitable<void> watch_calls(Recorder& r, CallWatch& w) {
  const Settings settings = settings_snapshot(r.shared);
  co_await keep_up(r);
  settle_earlier_meeting(r, r.context->timings.continuation);

  // 6. The settings line.
  const bool signed_in = has_token(r);
  log_on_change(r.logged_settings, settings_line(settings, signed_in));

  // 7. The notetaker question.
  if (keep_notetaker_question(r, *r.context)) r.publish();

  // 8. The probe.
  if (!settings.auto_record && !r.recording) {
    co_await stand_down(r, w, settings);
    co_return;
  }
  ProbeResult probe = empty_probe_result(settings.watch);
  if (w.pool != nullptr) {
    probe = co_await run_call_probe(w.probe, *w.pool, settings.watch, settings.exceptions);
  }
  if (r.recording || probe.saw_anything()) r.last_call_at = r.clock.mono();
  co_await offer_work_back(r, probe);
  r.last_probe = probe;

  // 9. The microphone line.
  log_on_change(r.logged_microphone, microphone_line(probe));

  // 10. Why a call is not recorded.
  if (!r.recording) {
    const std::string reasons = not_recorded_line(probe, signed_in);
    if (!reasons.empty() && r.logged_not_recorded != reasons)
      call_watch_logger()->info("{}", reasons);
    r.logged_not_recorded = reasons;
  }

  // 11. The calls seen.
  r.shared.status.change([&](RecorderSnapshot& b) {
    b.calls.clear();
    for (const auto& fact : probe.facts) b.calls.push_back(call_entry(fact));
  });

  // 12. A recording runs.
  if (r.recording) {
    co_await follow_recording(r, probe, settings);
    co_return;
  }

  // 13. The second-press offer.
  if (r.second_press_offer && r.second_press_offer->call) {
    CallRecord& offered = *r.second_press_offer->call;
    const auto status = call_status(offered, probe);
    if (status.state == CallState::Lost) {
      call_watch_logger()->info(
          "the {} call offered a second Record is over ({}); the offer is withdrawn",
          call_app_display_name(offered.app), status.reason);
      r.second_press_offer.reset();
    }
  }

  // 14. Signed out while waiting.
  if (r.waiting && !signed_in) {
    r.waiting.reset();
    call_watch_logger()->info("no longer waiting to record: signed out");
    publish_waiting(r);
  }

  // 15. The held call, the waiting call, then detection.
  if (co_await follow_held_or_waiting(r, probe, settings)) co_await detect(r, probe, settings);
}

}  // namespace tessavon
