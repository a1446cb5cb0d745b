#include "recorder/call_states.hpp"

#include <atomic>

#include "base/log.hpp"
#include "core/app_shared.hpp"
#include "core/local_state.hpp"
#include "recorder/recorder_loop.hpp"

namespace tessavon {
namespace {

std::shared_ptr<spdlog::logger> logger() {
  return log::get("recorder");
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

WaitingInfo waiting_info(const WaitingCall& call, MonoInstant now) {
  WaitingInfo info;
  info.code = call.code;
  info.message = call.message;
  info.retry_in =
      call.retry_at > now
          ? static_cast<std::uint64_t>(
                std::chrono::duration_cast<std::chrono::seconds>(call.retry_at - now).count())
          : 0;
  info.notetaker_session = call.notetaker_session;
  info.listening = false;
  return info;
}

void set_held(Recorder& r, std::optional<CallRecord> call) {
  std::optional<CallApp> previous;
  if (r.held) previous = r.held->app;
  if (call) r.waiting.reset();
  r.held = std::move(call);
  r.held_over_since.reset();
  persist_held(r, previous);
}

void persist_held(Recorder& r, std::optional<CallApp> previous) {
  std::optional<CallApp> now;
  if (r.held) now = r.held->app;
  if (now == previous) return;
  if (now) {
    logger()->info("the {} call is left alone until it is over: nothing starts in it by itself",
                   call_app_display_name(*now));
  }
  save_local_state(r.shared, [&](LocalState& state) {
    if (now) {
      state.held_app = std::string(call_app_key(*now));
    } else {
      state.held_app.reset();
    }
  });
  const bool held = now.has_value();
  r.shared.status.change([held](RecorderSnapshot& b) { b.held = held; });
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
  return false;
}

}  // namespace tessavon
