#pragma once
// The recorder's call states and the steps on them that the call watch, the
// start and stop of a recording, the command handling and the notetaker
// coordination share: whether a known call is still on (`call_status`), the
// held call, and the published waiting view. None of them publishes; the
// caller does.

#include <optional>
#include <string>

#include "recorder/recorder_loop.hpp"

namespace tessavon {

// Same app; the meet codes equal when both are known; the browsers equal
// when both are known.
bool same_call(const CallRecord& a, const CallRecord& b);

enum class CallState : std::uint8_t { Seen, Kept, Lost };

struct CallStatus {
  CallState state = CallState::Lost;
  std::string reason;  // why a lost call looks over
  bool operator==(const CallStatus&) const = default;
};

// "seen", "kept", "lost".
const char* call_state_word(CallState state);

// Whether `call` is still on by `probe`. A call that is seen takes its
// missing meet code and browser from the probe, its browser's tag as
// `mic_since`, and the other meeting windows on screen.
CallStatus call_status(CallRecord& call, const ProbeResult& probe);

// Holds `call` (none: holds nothing): a held call drops the waiting call.
void set_held(Recorder& recorder, std::optional<CallRecord> call);

// Keeps the held call's app in the kept state and the status block, when it
// differs from `previous`.
void persist_held(Recorder& recorder, std::optional<CallApp> previous);

// Writes the waiting view (or phase idle without a waiting call) into the
// status block, then the notetaker's view; whether that view changed.
bool publish_waiting(Recorder& recorder);

// The waiting call as the snapshot shows it at `now`.
WaitingInfo waiting_info(const WaitingCall& waiting, MonoInstant now);

}  // namespace tessavon
