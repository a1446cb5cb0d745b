#pragma once
// The recorder's call states: the call that waits because the service asked
// it to (`WaitingCall`), the held call that nothing starts in by itself,
// whether a known call is still on (`call_status`), the published waiting
// view, and the steps that change them. None of these steps publishes;
// callers do.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "meeting_apps/call_probe.hpp"
#include "recorder/call_record.hpp"
#include "recorder_api/snapshot.hpp"

namespace tessavon {

struct Recorder;

// The audio kept while a call waits (the start of a recording takes it over).
struct LobbyCapture;

// A call that the service asked to wait for.
struct WaitingCall {
  CallRecord call;
  std::shared_ptr<LobbyCapture> lobby;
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

// Why a recording stops.
enum class StopCause : std::uint8_t {
  ByHand,         // Stop from a page or the tray, or the record shortcut pressed twice
  Quit,           // the program quits while it records
  CallOver,       // the call watch saw the call end
  Silence,        // nothing was heard for `quiet_end_minutes`
  CaptureFailed,  // the audio could not be kept going
  SignedOut,      // the service refused the sign-in on the audio socket
  ServiceEnded,   // the service closed the meeting's audio socket for good
};

// Whether a stop leaves its call alone until the call is over, and whether
// that is because the user stopped it.
struct StopHold {
  bool hold = false;
  bool by_hand = false;
  bool operator==(const StopHold&) const = default;
};

// A call the user stopped, or whose recording the service or the silence
// ended while it runs on, is held: recording it again at once would undo the
// stop. A call that is over, a capture that failed and a refused sign-in hold
// nothing, so the next call of the same application is recorded.
StopHold stop_hold(StopCause cause);

// Holds `call` (none: holds nothing): a held call drops the waiting call.
// `by_hand`: the user stopped its recording (the status says so).
void set_held(Recorder& recorder, std::optional<CallRecord> call, bool by_hand);

// Writes the held call into the status block, and its app into the kept
// state when the user stopped it (none otherwise); logs a call newly held
// (one whose app differs from `previous`).
void persist_held(Recorder& recorder, std::optional<CallApp> previous);

// Writes the waiting view (or phase idle without a waiting call) into the
// status block, then the notetaker's view; whether that view changed.
bool publish_waiting(Recorder& recorder);

// The waiting call as the snapshot shows it at `now`.
WaitingInfo waiting_info(const WaitingCall& waiting, MonoInstant now);

}  // namespace tessavon
