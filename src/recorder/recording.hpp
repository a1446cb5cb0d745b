#pragma once
// A recording from start to stop, and the handling of the recorder's
// commands: `begin_recording` turns a call into a recording (audio first,
// then the live session, then the sockets), `finish_recording` stops it and
// ends the meeting at the service, and `handle_command` runs each command
// on the recorder's loop. What they need of the run time is in
// `RecordingContext`, what they need of other parts in the recorder's ports.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>

#include "base/result.hpp"
#include "base/task.hpp"
#include "base/watch.hpp"
#include "local_asr/engine.hpp"
#include "local_asr/models.hpp"
#include "recorder/audio_start.hpp"
#include "recorder/recorder_loop.hpp"
#include "recorder_api/updater.hpp"
#include "service/api.hpp"
#include "service/endpoints.hpp"
#include "service/live.hpp"
#include "service/reports.hpp"
#include "service/stream.hpp"
#include "state/local_state.hpp"

namespace tessavon {

struct RecordingTimings {
  std::chrono::milliseconds account_read{2'000};
  std::chrono::milliseconds last_frame_wait{2'000};
  std::chrono::milliseconds socket_slice{10'000};
  std::chrono::milliseconds socket_limit{120'000};
  std::chrono::milliseconds live_stop_delay{10'000};
  std::chrono::milliseconds second_press{60'000};
  std::chrono::milliseconds stop_press{3'000};
  std::chrono::milliseconds continuation{180'000};
  std::chrono::seconds unreachable_retry{20};
};

// The recording's values and options: where it runs, how it reaches the
// service and the devices, and its timings. What it needs of other parts
// comes through the recorder's ports.
struct RecordingContext {
  asio::any_io_executor executor;
  // Where the pump and the audio socket task run: the run time's audio loop
  // in the program; `executor` when none is given.
  asio::any_io_executor audio_executor;
  asio::thread_pool* blocking = nullptr;
  ApiOptions api_options;
  AudioSocketOptions socket_options;
  LiveSocketOptions live_options;
  ReportWatchTimings report_timings;
  AudioDevices devices = desktop_audio_devices();
  RecordingTimings timings;
  // The speech models the local speech engine looks for in the models folder.
  local_asr::ModelTable speech_models = local_asr::release_model_table();

  asio::any_io_executor audio() const { return audio_executor ? audio_executor : executor; }
};

// Shows a notification through the recorder's notices.
inline void say(Recorder& recorder, const std::string& title, const std::string& body,
                const std::optional<std::string>& link = std::nullopt) {
  recorder.ports.notices->notify(title, body, link);
}

// What a recording owns between its start and its stop. Dropping it ends
// everything without the stop sequence: the engine and the pump are told to
// stop, the tasks are aborted.
struct RecordingResources {
  RecordingResources() = default;
  RecordingResources(const RecordingResources&) = delete;
  RecordingResources& operator=(const RecordingResources&) = delete;
  ~RecordingResources();

  std::optional<audio::AudioEngine> engine;
  std::shared_ptr<audio::AudioShared> rings;
  std::shared_ptr<EngineFeed> feed;
  PumpHandle pump;
  std::shared_ptr<FrameChannel> frames;
  // Frames put into the channel by the pump and the stop, and those held
  // from before the session: what the socket was given to send.
  std::shared_ptr<std::atomic<std::uint64_t>> queued;
  std::size_t held_at_start = 0;
  std::optional<WatchSender<bool>> socket_stop;
  TaskHandle socket_task;
  std::shared_ptr<std::atomic<std::uint64_t>> sent;
  TaskHandle events_task;
  std::optional<WatchSender<bool>> live_stop;
  // Set when the recording begins to end: the live-transcript socket is then
  // not connected again.
  std::shared_ptr<std::atomic<bool>> live_ending;
  // The local speech engine, when it writes the live transcript; dropping
  // the last holder lets its sides end by themselves.
  std::shared_ptr<local_asr::LiveEngine> live_engine;
  std::string chosen_microphone;
  // The slide watcher, when one runs: dropping it ends it.
  std::unique_ptr<SlideWatch> slides;
};

// ---- the start --------------------------------------------------------------------

asio::awaitable<Status> begin_recording(Recorder& recorder, RecordingContext& context,
                                        std::optional<CallRecord> call,
                                        std::optional<std::string> title, StartSource source);

// The default title of a call's application.
std::string_view default_title(std::optional<CallApp> app);

// Whether the kept active call is the same call, of this origin, seen at
// most `window` before `now_ms`.
bool same_active_call(const ActiveCall& active, std::string_view origin, std::string_view app,
                      const std::optional<std::string>& meet_code,
                      const std::optional<std::string>& browser, std::int64_t now_ms,
                      std::chrono::milliseconds window = std::chrono::milliseconds(180'000));

// Whether this press is the second press within the window for the same call.
bool second_press_forces(const std::optional<SecondPressOffer>& offer,
                         const std::optional<CallRecord>& call, MonoInstant now,
                         std::chrono::milliseconds window = std::chrono::milliseconds(60'000));

// "https://" becomes "wss://", "http://" "ws://", anything else gets "wss://".
std::string socket_base(std::string_view origin);

// The body of "Tessavon is recording" by source and waiting code.
std::string recording_notice_body(StartSource source,
                                  const std::optional<std::string>& waiting_code);

// The retry of a waiting answer: the service's retry-after within 5 to 60,
// else 30 seconds.
std::uint64_t waiting_retry_in(std::optional<std::uint64_t> retry_after);

// The message of a waiting answer: the service's trimmed text, unless it is
// empty or the bare 409 refusal, else the code's text.
std::string waiting_answer_message(std::string_view service_message, std::string_view code);

// Warns "recording did not start: {}", returns the phase and, for the call
// watch, holds the call and notifies. Gives `text` back.
std::string report_start_failure(Recorder& recorder, std::string text, bool manual,
                                 const std::optional<CallRecord>& call);

// ---- the stop ----------------------------------------------------------------------

// How the end of the meeting went.
struct EndResult {
  enum class Kind { Ended, SignedOut, Failed };
  Kind kind = Kind::Failed;
  EndVerdict verdict = EndVerdict::Kept;
};

// The notice the stop leaves; `missing_frames` audio frames that the
// service's side never took are told in it.
RecorderNotice stop_notice(const std::optional<RecorderNotice>& given, const EndResult& result,
                           std::uint64_t missing_frames = 0);

// How much audio `frames` frames of 250 ms may be at most, rounded up: "1 s",
// "45 s", "2 min".
std::string missing_audio_text(std::uint64_t frames);

// "45 s", "2 min", "1 h 02 min".
std::string duration_text(std::uint64_t seconds);

// Stops the recording for `cause` (which decides whether its call is held
// afterwards), leaving `notice` when one is given.
asio::awaitable<void> finish_recording(Recorder& recorder, RecordingContext& context,
                                       StopCause cause, std::optional<RecorderNotice> notice);

// The audio of a stopping recording: the devices and the pump stop, the last
// short frame is queued and the socket told to finish; then it is waited for
// in slices (or, without `wait_for_socket`, aborted with its forwarder).
// Gives how many of the frames the socket was given the service's side did
// not take (0 when the socket is not waited for).
asio::awaitable<std::uint64_t> stop_audio(RecordingContext& context, RecordingResources& owned,
                                          bool lobby_first, bool wait_for_socket);

// Stops the local speech engine on the blocking pool (its sides finish their
// last lines, at most 5 s) and empties the pump's engine feed.
asio::awaitable<void> stop_local_engine(RecordingContext& context, RecordingResources& owned);

// Tells the live-transcript socket that the recording is ending: a
// connection the service closes from now on is not made again.
void live_session_ending(RecordingResources& owned);

// Lets the live-transcript socket stop a little later, so that the last
// lines can still arrive.
void stop_live_later(RecordingContext& context, RecordingResources& owned);

// What a report watch started now needs, for the service at `origin`.
std::shared_ptr<ReportWatchContext> report_watch_context(Recorder& recorder,
                                                         RecordingContext& context,
                                                         const std::string& origin);

// Starts the report watch of a meeting (`ended`: its end reached the service).
void start_report_watch(Recorder& recorder, RecordingContext& context, const std::string& origin,
                        const std::string& session_id, bool ended);

// The sign-out of a 401 or a socket closed with 4001: the token leaves memory
// (and the credential store), the sign-in generation moves on, the held
// reports are dropped and the status says signed out.
void sign_out_recorder(Recorder& recorder);

// ---- commands ---------------------------------------------------------------------

enum class PressDecision { StartByHand, SignedOut, LeftAlone, ArmStop, Stop };
PressDecision decide_record_press(
    RecorderPhase phase, bool signed_in, std::optional<MonoInstant> armed, MonoInstant now,
    std::chrono::milliseconds window = std::chrono::milliseconds(3'000));

asio::awaitable<Status> record_by_hand(Recorder& recorder, RecordingContext& context,
                                       StartSource source, std::optional<std::string> title);

void announce_report_ready(Recorder& recorder, const std::string& session_id,
                           std::uint64_t generation);

asio::awaitable<void> handle_command(Recorder& recorder, RecordingContext& context,
                                     RecorderCommand command);

// The context of the desktop program: its TLS context and resolver.
// `blocking` outlives it.
std::shared_ptr<RecordingContext> desktop_recording_context(asio::any_io_executor executor,
                                                            asio::any_io_executor audio_executor,
                                                            asio::thread_pool& blocking);

// The desktop's notifications, and its exit on the main thread.
std::unique_ptr<Notices> desktop_notices();

// The program's steps: the call watch's pass over the recorder's watch, and
// `handle_command`, `begin_recording` and `finish_recording` over its context.
RecorderSteps& recording_steps();

}  // namespace tessavon
