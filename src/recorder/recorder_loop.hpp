#pragma once
// The recorder: one long-lived task that owns the `Recorder` record and waits
// at once on its command channel, a 1.5-second call-watch tick and a
// 250-millisecond interface tick, each ticking only while it has work. Every
// other part reaches it only through the command channel. The call watch,
// the command handling, the start and
// stop of a recording and its audio are the recorder's own steps; what it
// needs of the rest of the program comes through `RecorderPorts`.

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
#include "meeting_apps/call_probe.hpp"
#include "platform/page_events.hpp"
#include "recorder/call_record.hpp"
#include "recorder/call_states.hpp"
#include "recorder/notetaker.hpp"
#include "recorder/status.hpp"
#include "recorder_api/account.hpp"
#include "recorder_api/call_app.hpp"
#include "recorder_api/commands.hpp"
#include "recorder_api/notices.hpp"
#include "recorder_api/recorder_windows.hpp"
#include "recorder_api/slide_watching.hpp"
#include "recorder_api/snapshot.hpp"
#include "recorder_api/updater.hpp"

namespace tessavon {

struct AppState;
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

// The loop's two tickers. Each counts its time from the start but is looked
// at only while its source has work, so that a source with work again is
// due at its next tick (at once when that has passed); with neither running
// the loop waits on its inbox alone and an idle recorder wakes for nothing.
struct LoopTickers {
  explicit LoopTickers(MonoInstant start)
      : watch(kCallWatchPeriod, start), ui(kInterfacePeriod, start) {}
  Ticker watch;
  Ticker ui;
  bool watch_running = true;
  bool ui_running = true;

  void keep(bool watch_has_work, bool ui_has_work) {
    watch_running = watch_has_work;
    ui_running = ui_has_work;
  }
  bool watch_due(MonoInstant now) const { return watch_running && watch.due(now); }
  bool ui_due(MonoInstant now) const { return ui_running && ui.due(now); }
  // The next tick of a running ticker; none while neither runs.
  std::optional<MonoInstant> next_wake() const;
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

// A report that became ready while something recorded.
struct ReportAfterCall {
  std::string session_id;
  std::uint64_t generation = 0;
};

// The report that the notice left after a call says is coming: its session
// and the notice's words. Once that report is ready, a notice still saying
// so turns to the report.
struct ComingReport {
  std::string session_id;
  std::string notice;
};

struct Recorder;
struct RecordingContext;
struct CallWatch;

// The pages' events going nowhere: a recorder without a shell.
platform::PageEvents& no_page_events();

// The recorder's edge: what the App hands in. Each starts as its inert form,
// so a recorder without a desktop (or a test) runs with nothing missing.
struct RecorderPorts {
  // The sign-in token and who-am-I.
  Account* account = &no_account();
  // The floating bar, the recorder panel, window "main" and the pages.
  RecorderWindows* windows = &no_windows();
  // Desktop notifications and the end of the program.
  Notices* notices = &no_notices();
  // The self-update.
  Updater* updater = &no_updater();
  // The pages' events besides "recorder-state" (the live transcript's).
  platform::PageEvents* pages = &no_page_events();
  // The slide watcher of a recorded Zoom or Google Meet call.
  SlideWatching* slides = &no_slide_watching();
};

// The recorder's own steps as the loop and the call watch take them: a pass
// of the call watch, each command, and the start and stop of a recording.
// The program's are `recording_steps()` (recorder/recording.hpp); a test of
// the loop or of the call watch alone puts its own in place.
class RecorderSteps {
 public:
  virtual ~RecorderSteps() = default;
  virtual asio::awaitable<void> watch_calls(Recorder& recorder) = 0;
  virtual asio::awaitable<void> handle_command(Recorder& recorder, RecorderCommand command) = 0;
  // The call watch starts its recordings through this.
  virtual asio::awaitable<Status> begin_recording(Recorder& recorder,
                                                  std::optional<CallRecord> call,
                                                  std::optional<std::string> title,
                                                  StartSource source) = 0;
  // For a cause, with an optional stop notice.
  virtual asio::awaitable<void> finish_recording(Recorder& recorder, StopCause cause,
                                                 std::optional<RecorderNotice> notice) = 0;
};

// What a recorder is built from besides the shared state, the clock and the
// outlets of its publication.
struct RecorderSetup {
  RecorderPorts ports;
  // The recording's values and options; none: the defaults.
  std::shared_ptr<RecordingContext> context;
  // The call watch's probe and pool; none: no probe, so no call is seen.
  std::shared_ptr<CallWatch> watch;
  // None: the program's steps.
  RecorderSteps* steps = nullptr;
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
  Recorder(AppState& shared, const Clock& clock, StatusOutlets outlets, RecorderSetup setup = {});

  AppState& shared;
  const Clock& clock;
  RecorderPorts ports;
  std::shared_ptr<RecordingContext> context;  // never none
  std::shared_ptr<CallWatch> watch;           // never none
  RecorderSteps& steps;
  StatusPublisher publisher;
  // The sign-in generation: raised by one at every sign-in change; background
  // tasks subscribe and drop their results when it has moved.
  WatchSender<std::uint64_t> generation{0};
  std::optional<DetectedCall> detected;
  // The kept state holds the meeting of an earlier run (`active_call` at
  // start) that has been neither carried on nor ended yet.
  bool earlier_meeting = false;
  std::optional<CallRecord> held;
  // The user stopped the held call's recording (or quit while it ran).
  bool held_by_hand = false;
  std::optional<MonoInstant> held_over_since;
  ProbeResult last_probe;
  std::optional<CurrentRecording> recording;
  std::vector<std::string> ignored_notetaker_sessions;
  std::vector<ReportAfterCall> reports_after_call;
  std::optional<ComingReport> coming_report;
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
  // A Quit has been sent, though it may still wait behind other commands:
  // from then on nothing new starts.
  bool quit_sent = false;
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

// Ends the recording through the steps' `finish_recording` for `cause` with `notice`.
asio::awaitable<void> end_recording(Recorder& recorder, StopCause cause, RecorderNotice notice);

// Whether the call watch has work besides the pass it owes after a command:
// automatic recording is on (the watch is the detection), the "Back to your
// work" card is on (it follows every call), a recording runs,
// or a call, a countdown, a question, a retry, an update or held-back report
// notices wait for it, or a speech model is downloading.
bool call_watch_has_work(Recorder& recorder, const Settings& settings);

// Whether the interface tick has work: a recording runs or the floating bar
// exists (its step aside).
bool interface_has_work(Recorder& recorder);

// One interface tick (everything after the bar's step aside).
asio::awaitable<void> interface_tick(Recorder& recorder);

// The loop: runs until every sender of `inbox` is gone and it is empty.
// `random_start` picks the first source to look at for each wait (0 to 2).
asio::awaitable<void> recorder_loop(AppState& shared, CommandReceiver inbox, const Clock& clock,
                                    StatusOutlets outlets, RecorderSetup setup,
                                    std::function<unsigned()> random_start = {});

}  // namespace tessavon
