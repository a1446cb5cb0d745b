#include "recorder/call_states.hpp"

#include <algorithm>
#include <atomic>

#include <fmt/format.h>

#include "base/log.hpp"
#include "recorder/notetaker.hpp"
#include "recorder/recorder_loop.hpp"
#include "state/app_state.hpp"
#include "state/local_state.hpp"

namespace tessavon {
namespace {

std::shared_ptr<spdlog::logger> call_states_logger() {
  return log::get("recorder");
}

CallStatus lost(std::string reason) {
  return CallStatus{CallState::Lost, std::move(reason)};
}

bool listed(const std::vector<CallApp>& apps, CallApp app) {
  return std::find(apps.begin(), apps.end(), app) != apps.end();
}

std::atomic<std::uint64_t> g_ask_ids{0};

}  // namespace

std::uint64_t next_ask_id() {
  return g_ask_ids.fetch_add(1) + 1;
}

std::string waiting_message(std::string_view code) {
  if (code == "notetaker_recording") {
    return "Your notetaker is recording this meeting. If it leaves, Tessavon records the rest "
           "from this computer.";
  }
  if (code == "notetaker_joining") {
    return "Your notetaker is joining this meeting. If it is not let in, Tessavon records it "
           "from this computer.";
  }
  if (code == "meeting_in_progress") {
    return "Another recording of yours is live. Tessavon records this call once that one ends.";
  }
  return "Tessavon asks again in a moment.";
}

void enter_waiting(Recorder& r, WaitingCall call) {
  std::optional<CallApp> previous;
  if (r.held) previous = r.held->app;
  r.held.reset();
  r.held_over_since.reset();
  r.waiting = std::move(call);
  persist_held(r, previous);
}

bool same_call(const CallRecord& a, const CallRecord& b) {
  if (a.app != b.app) return false;
  if (a.meet_code && b.meet_code && *a.meet_code != *b.meet_code) return false;
  if (a.browser && b.browser && *a.browser != *b.browser) return false;
  return true;
}

const char* call_state_word(CallState state) {
  switch (state) {
    case CallState::Seen:
      return "seen";
    case CallState::Kept:
      return "kept";
    case CallState::Lost:
      return "lost";
  }
  return "lost";
}

CallStatus call_status(CallRecord& call, const ProbeResult& probe) {
  const bool meet_with_code = call.app == CallApp::Meet && call.meet_code.has_value();
  const CallFact* match = nullptr;
  for (const auto& fact : probe.facts) {
    if (fact.app != call.app) continue;
    if (meet_with_code) {
      const bool shown = std::any_of(
          probe.title_calls.begin(), probe.title_calls.end(),
          [&](const TitleCall& t) { return t.app == CallApp::Meet && t.code == call.meet_code; });
      if (!shown) continue;
    }
    match = &fact;
    break;
  }

  if (match != nullptr) {
    if (!call.meet_code) call.meet_code = match->meet_code;
    if (!call.browser) call.browser = match->browser;
    call.mic_since.reset();
    if (call.browser) {
      for (const auto& b : probe.browsers) {
        if (b.name == *call.browser) {
          call.mic_since = b.tag;
          break;
        }
      }
    }
    for (const auto& t : probe.title_calls) {
      if (t.app != CallApp::Meet && t.app != call.app && !listed(call.other_windows, t.app)) {
        call.other_windows.push_back(t.app);
      }
    }
    return CallStatus{CallState::Seen, {}};
  }

  const std::string_view name = call_app_display_name(call.app);
  if (std::find(probe.watch.begin(), probe.watch.end(), call_app_key(call.app)) ==
      probe.watch.end()) {
    return lost(fmt::format("{} is not watched any more", name));
  }
  if (!call.browser) return lost(fmt::format("{} let go of the microphone", name));
  const std::string& browser = *call.browser;
  if (!call.mic_since) {
    return lost(
        fmt::format("no {} window is in front and {} gave no time to compare", name, browser));
  }
  const auto holder = std::find_if(probe.browsers.begin(), probe.browsers.end(),
                                   [&](const BrowserHolder& b) { return b.name == browser; });
  if (holder == probe.browsers.end())
    return lost(fmt::format("{} let go of the microphone", browser));
  if (!holder->tag) return lost(fmt::format("{} gave no time to compare", browser));
  if (*holder->tag != *call.mic_since) {
    return lost(
        fmt::format("{} started using the microphone again, so this may be another call", browser));
  }
  for (const auto& t : probe.title_calls) {
    if (t.app == CallApp::Meet && t.code && t.code != call.meet_code) {
      return lost(fmt::format("another {} call is on screen", "Google Meet"));
    }
  }
  if (!probe.apps.empty()) {
    return lost(fmt::format("{} has the microphone", call_app_display_name(probe.apps.front())));
  }
  for (const auto& t : probe.title_calls) {
    if (t.app != CallApp::Meet && t.app != call.app && !listed(call.other_windows, t.app)) {
      return lost(fmt::format("a {} window appeared", call_app_display_name(t.app)));
    }
  }
  return CallStatus{CallState::Kept, {}};
}

StopHold stop_hold(StopCause cause) {
  switch (cause) {
    case StopCause::ByHand:
    case StopCause::Quit:
      return {true, true};
    case StopCause::Silence:
    case StopCause::ServiceEnded:
      return {true, false};
    case StopCause::CallOver:
    case StopCause::CaptureFailed:
    case StopCause::SignedOut:
      return {false, false};
  }
  return {};
}

void set_held(Recorder& r, std::optional<CallRecord> call, bool by_hand) {
  const std::optional<CallApp> previous =
      r.held ? std::optional<CallApp>(r.held->app) : std::nullopt;
  if (call) r.waiting.reset();
  r.held = std::move(call);
  r.held_by_hand = r.held && by_hand;
  r.held_over_since.reset();
  persist_held(r, previous);
}

void persist_held(Recorder& r, std::optional<CallApp> previous) {
  const std::optional<CallApp> now = r.held ? std::optional<CallApp>(r.held->app) : std::nullopt;
  r.shared.status.change([&](RecorderSnapshot& b) {
    b.held = now.has_value();
    b.held_by_hand = now && r.held_by_hand;
  });
  if (now != previous && now) {
    call_states_logger()->info(
        "the {} call is left alone until it is over: nothing starts in it by itself",
        call_app_display_name(*now));
  }
  // Only a call the user stopped is still left alone after a restart.
  const std::optional<std::string> kept =
      now && r.held_by_hand ? std::optional<std::string>(call_app_key(*now)) : std::nullopt;
  if (local_state_snapshot(r.shared).held_app == kept) return;
  save_local_state(r.shared, [&](LocalState& state) { state.held_app = kept; });
}

bool publish_waiting(Recorder& r) {
  const auto now = r.clock.mono();
  r.shared.status.change([&](RecorderSnapshot& b) {
    if (r.waiting) {
      b.phase = RecorderPhase::Waiting;
      b.app = r.waiting->call.app;
      b.waiting = waiting_info(*r.waiting, now);
    } else {
      b.phase = RecorderPhase::Idle;
      b.app.reset();
      b.waiting.reset();
    }
    b.via.reset();
    b.title.reset();
    b.starts_in.reset();
  });
  return sync_notetaker_view(r);
}

WaitingInfo waiting_info(const WaitingCall& waiting, MonoInstant now) {
  WaitingInfo info;
  info.code = waiting.code;
  info.message = waiting.message;
  info.retry_in =
      waiting.retry_at > now
          ? static_cast<std::uint64_t>(
                std::chrono::duration_cast<std::chrono::seconds>(waiting.retry_at - now).count())
          : 0;
  info.notetaker_session = waiting.notetaker_session;
  info.listening = waiting.lobby != nullptr;
  return info;
}

}  // namespace tessavon
