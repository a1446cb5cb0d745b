#pragma once
// The recorder: one long-lived task that owns the `Recorder` record and waits
// at once on its command channel, a 1.5-second call-watch tick and a
// 250-millisecond interface tick. Every other part reaches it only through
// the command channel. The call watch, the command handling, the start and
// stop of a recording and its audio are carried out through `RecorderParts`.

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/clock.hpp"
#include "base/result.hpp"
#include "base/watch.hpp"
#include "recorder/call_probe.hpp"
#include "recorder/call_record.hpp"
#include "recorder/call_states.hpp"
#include "recorder/notetaker.hpp"
#include "recorder/status.hpp"
#include "recorder_api/call_app.hpp"
#include "recorder_api/commands.hpp"
#include "recorder_api/snapshot.hpp"

namespace tessavon {

struct AppShared;
struct Settings;

inline constexpr auto kCallWatchPeriod = std::chrono::milliseconds(1500);
inline constexpr auto kInterfacePeriod = std::chrono::milliseconds(250);
inline constexpr auto kStopArmLifetime = std::chrono::seconds(3);
inline constexpr unsigned kMaxAudioRestarts = 2;
inline constexpr auto kRouteCheckPeriod = std::chrono::seconds(5);
inline constexpr float kSoundThreshold = 0.01f;
inline constexpr auto kSignInRetry = std::chrono::seconds(30);
// How long the start waits for the sign-in check before the loop goes on.
inline constexpr auto kStartSignInBound = std::chrono::milliseconds(10'000);

// A tick that fires once at start and, when it is taken late, is spaced a
// full period from the late one instead of catching up in a burst.
class Ticker {
 public:
  Ticker(std::chrono::steady_clock::duration period, MonoInstant start)
      : period_(period), next_(start) {}
  bool due(MonoInstant now) const { return now >= next_; }
  MonoInstant next() const { return next_; }
  // The tick is taken at `now`.
  void take(MonoInstant now) { next_ = now - next_ < period_ ? next_ + period_ : now + period_; }

 private:
  std::chrono::steady_clock::duration period_;
  MonoInstant next_;
};

// The loop's three sources, in the order they are looked at after a random start.
enum class Source { Command, CallWatch, Interface };
// The order of one look, from `start` (0 to 2), wrapping.
std::array<Source, 3> look_order(unsigned start);

// A watched call counting down to an automatic start.
struct DetectedCall {
  CallRecord call;
  std::string via;
  MonoInstant seen_at;
  bool sign_in_noted = false;
};

// The recording in progress as the interface tick sees it; the start of a
// recording fills in the audio parts.
struct RecordingResources;
struct CurrentRecording {
  std::string session_id;
  std::optional<CallRecord> call;
  std::optional<CallApp> call_app;
  MonoInstant started;
  std::optional<MonoInstant> last_saved;
  std::optional<MonoInstant> over_since;
  std::string call_state = "seen";
  // The capture opened the default input instead of the chosen microphone.
  bool fell_back = false;
  // Frames heard before the session existed go out first.
  bool lobby_first = false;
  // The audio, the sockets and the tasks; the stop takes them apart, and
  // dropping them ends them without it.
  std::shared_ptr<RecordingResources> owned;
  MonoInstant last_sound;
  unsigned audio_restarts = 0;
  MonoInstant last_route_check;
  // The device name the microphone choice holds.
  std::string chosen_microphone;
  // The input device of the running engine's route (none without an engine).
  std::optional<std::string> input_name;
  // A copy of the text in the engine's error slot (none without trouble or engine).
  std::function<std::optional<std::string>()> audio_error;
  // Closes the engine and starts a new one for the route of `microphone`
  // (the setting); the error is the start's. Gives the notice-free outcome.
  std::function<asio::awaitable<Status>(const std::string& microphone)> restart_audio;
  // Computes the route for `microphone` and restarts the engine when the call
  // moved (logging it); the error is the restart's.
  std::function<asio::awaitable<Status>(const std::string& microphone)> follow_route;
  // The two rings' peaks since the last reading, then reset (mic, meeting).
  std::function<std::pair<float, float>()> take_peaks;
  // The slide watcher's heard flag (none without a watcher): set when a
  // final live line points at the screen, so that it takes a picture.
  std::shared_ptr<std::atomic<bool>> slides_heard;
};

// What the service answered about the signed-in account.
struct AccountAnswer {
  enum class Kind { Account, SignedOut, Failed };
  Kind kind = Kind::Failed;
  std::optional<std::string> email;
  std::optional<std::string> language;
  std::string error;  // Failed: the service error's sentence
};

// A report that became ready while something recorded.
struct ReportAfterCall {
  std::string session_id;
  std::uint64_t generation = 0;
};

struct Recorder;

// The parts of the recorder that the loop calls. A missing one does nothing.
struct RecorderParts {
  // `watch_calls` on each call-watch tick.
  std::function<asio::awaitable<void>(Recorder&)> watch_calls;
  // `handle_command` for each command.
  std::function<asio::awaitable<void>(Recorder&, RecorderCommand)> handle_command;
  // `finish_recording` with an optional stop notice. Without it the recording
  // is dropped and the notice shown.
  std::function<asio::awaitable<void>(Recorder&, std::optional<RecorderNotice>)> finish_recording;
  // Who am I (`/v1/users/me`) for the origin and token.
  std::function<asio::awaitable<AccountAnswer>(std::string origin, std::string token)> who_am_i;
  // The stored sign-in token, and its removal from the credential store.
  std::function<std::optional<std::string>()> read_token;
  std::function<void()> remove_token;
  // The floating bar's step aside (first step of the interface tick).
  std::function<void()> step_bar_aside;
  // `begin_recording` (call, title, source); the call watch starts through it.
  std::function<asio::awaitable<Status>(Recorder&, std::optional<CallRecord>,
                                        std::optional<std::string>, StartSource)>
      begin_recording;
  // The call watch's steps that other parts carry out.
  // Installs the update that waited for the call (its version, after a call).
  std::function<void(Recorder&, std::string version, bool after_call)> install_waiting_update;
  // Advances an Update now request.
  std::function<asio::awaitable<void>(Recorder&)> update_now_step;
  // Announces a report that became ready while something recorded.
  std::function<void(Recorder&, const ReportAfterCall&)> announce_report_ready;
  // Keeps the notetaker question going; whether the notetaker view changed.
  std::function<asio::awaitable<bool>(Recorder&)> notetaker_step;
  // Writes the notetaker's view into the status block; whether it changed.
  std::function<bool(Recorder&)> sync_notetaker_view;
  // The "Back to your work" card's step after each probe.
  std::function<asio::awaitable<void>(Recorder&, const ProbeResult&)> offer_work_back;
};

// A press by hand that met the account's notetaker recording this call.
struct SecondPressOffer {
  std::optional<CallRecord> call;
  MonoInstant at;
};

// The call of the latest recording that started, to keep the live
// transcript across a new session of the same call.
struct PreviousCall {
  std::string call_started_at;
  std::optional<std::string> meet_code;
  std::optional<std::string> browser;
  std::optional<CallApp> app;
};

// The recorder's own state; owned by the loop, never shared between threads.
struct Recorder {
  Recorder(AppShared& shared, const Clock& clock, StatusOutlets outlets, RecorderParts parts);

  AppShared& shared;
  const Clock& clock;
  RecorderParts parts;
  StatusPublisher publisher;
  // The sign-in generation: raised by one at every sign-in change; background
  // tasks subscribe and drop their results when it has moved.
  WatchSender<std::uint64_t> generation{0};
  std::optional<DetectedCall> detected;
  std::optional<CallRecord> held;
  std::optional<MonoInstant> held_over_since;
  ProbeResult last_probe;
  std::optional<CurrentRecording> recording;
  std::vector<std::string> ignored_notetaker_sessions;
  std::vector<ReportAfterCall> reports_after_call;
  std::optional<WaitingCall> waiting;
  std::optional<NotetakerQuestion> question;
  // The "Back to your work" card's question about the call that just ended.
  WorkBackState work_back;
  std::optional<SecondPressOffer> second_press_offer;
  std::optional<PreviousCall> previous_call;
  std::optional<std::string> logged_settings;
  std::optional<std::string> logged_microphone;
  std::optional<std::string> logged_not_recorded;
  std::optional<MonoInstant> stop_armed;
  // The session the stop was armed for (none: armed while none was known).
  std::optional<std::string> stop_armed_session;
  std::optional<MonoInstant> auto_start_not_before;
  std::optional<MonoInstant> sign_in_retry_at;
  std::optional<MonoInstant> last_call_at;
  bool update_installing = false;
  bool update_after_call = false;
  bool update_now_pending = false;
  bool quitting = false;
  std::vector<std::string> announced_sessions;

  void publish() { publisher.publish(); }
};

// The held call made from the kept state's `held_app` at start: only an exact
// app key gives one.
std::optional<CallRecord> held_call_from(const std::optional<std::string>& held_app,
                                         std::chrono::system_clock::time_point now);

// Writes the setting echoes and the origin into the status block, and drops
// an automatic countdown when automatic recording is off. (The waiting call's
// part of it comes with the waiting call.)
void apply_settings(Recorder& recorder);

// Reads the token and asks the service who is signed in; does not publish.
asio::awaitable<void> check_sign_in(Recorder& recorder);

// The start's sign-in check, with the inbox still read while the service is
// asked: commands that come meanwhile are kept in order for after the check,
// and a Quit (or the last sender gone) gives the check up at once, so that
// quitting never waits for a slow service. After `bound` without an answer
// the loop goes on (logged) and the call watch asks again in 30 s. A request
// given up ends unobserved.
struct StartCheck {
  std::vector<RecorderCommand> kept;
  bool ended = false;  // every sender is gone
};
asio::awaitable<StartCheck> check_sign_in_at_start(
    Recorder& recorder, CommandReceiver& inbox,
    std::chrono::milliseconds bound = kStartSignInBound);

// Ends the recording through `finish_recording` with `notice`; without that
// part the recording is dropped and the notice shown.
asio::awaitable<void> end_recording(Recorder& recorder, RecorderNotice notice);

// One interface tick (everything after the bar's step aside).
asio::awaitable<void> interface_tick(Recorder& recorder);

// The loop: runs until every sender of `inbox` is gone and it is empty.
// `random_start` picks the first source to look at for each wait (0 to 2).
asio::awaitable<void> recorder_loop(AppShared& shared, CommandReceiver inbox, const Clock& clock,
                                    StatusOutlets outlets, RecorderParts parts,
                                    std::function<unsigned()> random_start = {});

}  // namespace tessavon
