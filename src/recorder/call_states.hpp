#pragma once
// The recorder's call states: the call that waits because the service asked
// it to (`WaitingCall`), the held call that nothing starts in by itself, and
// the steps that change them. None of these steps publishes; callers do.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "recorder/call_record.hpp"
#include "recorder_api/snapshot.hpp"

namespace tessavon {

struct Recorder;

// A call that the service asked to wait for.
struct WaitingCall {
  CallRecord call;
  std::string code;     // the service's waiting code
  std::string message;  // the text shown for the wait
  std::optional<std::string> notetaker_session;
  // The session the notetaker took over, then the notetaker's session.
  std::optional<std::pair<std::string, std::string>> handover;
  MonoInstant retry_at;
  std::optional<MonoInstant> over_since;
  std::uint64_t ask_id = 0;
};

// The next number of the process-wide counter of notetaker questions and
// waiting calls; the first is 1.
std::uint64_t next_ask_id();

// The text shown for a waiting code.
std::string waiting_message(std::string_view code);

// Makes `call` the current waiting call: the held call is let go (and
// `held_app` with it), and the previous waiting call is dropped.
void enter_waiting(Recorder& recorder, WaitingCall call);

// ---- the held call and the published waiting view (the call watch's) ----------

// Same app; the meet codes equal when both are known; the browsers equal
// when both are known.
bool same_call(const CallRecord& a, const CallRecord& b);

// The published view of a waiting call at `now`.
WaitingInfo waiting_info(const WaitingCall& call, MonoInstant now);

// A given call drops the waiting call; the held call becomes `call` (or
// none) and `held_over_since` none; `held_app` follows.
void set_held(Recorder& recorder, std::optional<CallRecord> call);

// Writes `held_app` and the status `held` when the held call's app differs
// from `previous`.
void persist_held(Recorder& recorder, std::optional<CallApp> previous);

// Writes the waiting view into the status: phase waiting with the waiting
// call, else idle. Gives whether the notetaker view changed.
bool publish_waiting(Recorder& recorder);

}  // namespace tessavon
