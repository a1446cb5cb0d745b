// The start of a recording and the live session request.
#include <algorithm>
#include <chrono>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/log.hpp"
#include "base/race.hpp"
#include "base/runtime.hpp"
#include "base/unicode.hpp"
#include "recorder/call_watch.hpp"
#include "recorder/live_lines.hpp"
#include "recorder/pending_ends.hpp"
#include "recorder/recording.hpp"
#include "recorder/stream_events.hpp"
#include "service/live_start.hpp"
#include "state/app_state.hpp"
#include "state/settings.hpp"

namespace tessavon {
namespace {

using namespace std::chrono_literals;

std::shared_ptr<spdlog::logger> start_recording_logger() {
  return log::get("recorder");
}

constexpr std::size_t kMaxAnnouncedSessions = 20;

void raise_generation(Recorder& r) {
  r.generation.modify([](std::uint64_t& value) {
    ++value;
    return true;
  });
}

// The phase starting, before anything else is known.
void mark_starting(Recorder& r, const std::string& title, std::optional<CallApp> app) {
  r.shared.status.change([&](RecorderSnapshot& b) {
    b.phase = RecorderPhase::Starting;
    b.title = title;
    b.app = app;
    b.starts_in.reset();
    b.notice.reset();
    b.waiting.reset();
    b.notetaker.reset();
    b.live = "off";
    b.live_remaining.reset();
    b.live_local = false;
  });
}

std::optional<CallRecord> pick_call(Recorder& r) {
  if (r.waiting) return r.waiting->call;
  std::optional<CallRecord> fact = call_of_first_fact(r);
  if (!fact) return std::nullopt;
  if (r.detected && r.detected->call.app == fact->app) return r.detected->call;
  if (r.held && r.held->app == fact->app) return r.held;
  return fact;
}

std::optional<std::chrono::system_clock::time_point> parse_utc(std::string_view text) {
  auto ms = parse_since(text);
  if (!ms) return std::nullopt;
  return std::chrono::system_clock::time_point(std::chrono::milliseconds(*ms));
}

// ---- the live session request's outcomes ----------------------------------------

struct SessionOutcome {
  std::optional<LiveStart> granted;
  Status status;
};

void waiting_answer(Recorder& r, const Refused& refused, const CallRecord& call) {
  const std::string code = *refused.code;
  const std::uint64_t retry_in = waiting_retry_in(refused.retry_after);
  std::optional<std::string> notetaker;
  if (code == kNotetakerRecording) notetaker = refused.session_id;
  if (!r.waiting || r.waiting->code != code) {
    start_recording_logger()->info(
        "the server asked the {} call to wait ({}); asking again in {} s",
        call_app_display_name(call.app), code, retry_in);
  }
  if (notetaker && (!r.waiting || r.waiting->notetaker_session != notetaker)) {
    start_recording_logger()->info(
        "this account's notetaker records the call as session {}; a screen moment goes there",
        *notetaker);
  }
  r.detected.reset();
  WaitingCall waiting;
  waiting.call = call;
  waiting.code = code;
  waiting.message = waiting_answer_message(refused.message, code);
  waiting.notetaker_session = notetaker;
  if (r.waiting && same_call(r.waiting->call, call)) waiting.handover = r.waiting->handover;
  waiting.retry_at = r.clock.mono() + std::chrono::seconds(retry_in);
  waiting.ask_id = next_ask_id();
  enter_waiting(r, std::move(waiting));
  const auto& w = *r.waiting;
  BarDismissal* dismissal = r.ports.windows->bar_dismissal();
  if (dismissal != nullptr && w.notetaker_session && w.handover &&
      w.handover->second == *w.notetaker_session) {
    dismissal->transfer(w.handover->first, *w.notetaker_session);
  }
  publish_waiting(r);
}

void noted_press(Recorder& r, const std::optional<CallRecord>& call,
                 const std::optional<std::string>& notetaker) {
  start_recording_logger()->info(
      "Record was pressed while the notetaker records this meeting; a second press records "
      "anyway");
  if (call && notetaker) bring_question_to(r, *call, *notetaker);
  r.second_press_offer = SecondPressOffer{call, r.clock.mono()};
  publish_waiting(r);
  r.shared.status.change([](RecorderSnapshot& b) {
    const bool shortcut = b.shortcut == ShortcutState::On;
    b.notice = RecorderNotice{
        RecorderNotice::Kind::Warn,
        shortcut ? "Your notetaker is already recording this meeting. Press Record or "
                   "Ctrl+Alt+Shift+R again within a minute to record on this computer as well."
                 : "Your notetaker is already recording this meeting. Press Record again within "
                   "a minute to record on this computer as well.",
        false};
  });
}

asio::awaitable<SessionOutcome> ask_live_session(Recorder& r, RecordingContext& ctx, const Api& api,
                                                 LiveStartRequest request,
                                                 const std::optional<CallRecord>& call,
                                                 bool manual) {
  auto answer = co_await request_live_start(api, std::move(request));
  if (auto* grant = std::get_if<LiveStart>(&answer)) co_return SessionOutcome{*grant, {}};
  const ApiError error = std::get<ApiError>(answer);
  const std::string text = api_error_text(error);

  if (std::holds_alternative<SignedOut>(error)) {
    if (!manual) r.waiting.reset();
    sign_out_recorder(r);
    co_return SessionOutcome{std::nullopt, fail(report_start_failure(r, text, manual, call))};
  }
  if (const auto* refused = std::get_if<Refused>(&error);
      refused != nullptr && refused->status == 409 && refused->code) {
    if (manual && *refused->code == kNotetakerRecording) {
      noted_press(r, call, refused->session_id);
      co_return SessionOutcome{};
    }
    if (!manual && call && is_waiting_code(*refused->code)) {
      waiting_answer(r, *refused, *call);
      co_return SessionOutcome{};
    }
  }
  if (std::holds_alternative<Unreachable>(error) && !manual) {
    const auto retry = ctx.timings.unreachable_retry;
    if (r.waiting) {
      start_recording_logger()->warn(
          "could not ask again whether to record ({}); trying again in {} s", text, retry.count());
      r.waiting->retry_at = r.clock.mono() + retry;
      publish_waiting(r);
      co_return SessionOutcome{};
    }
    start_recording_logger()->warn("recording did not start: {}", text);
    r.auto_start_not_before = r.clock.mono() + retry;
    publish_waiting(r);
    co_return SessionOutcome{std::nullopt, fail(text)};
  }
  if (!manual) r.waiting.reset();
  co_return SessionOutcome{std::nullopt, fail(report_start_failure(r, text, manual, call))};
}

// Ends a granted session that did not become a recording, when the start is
// left without doing it itself (an exception or a cancelled task).
class GrantGuard {
 public:
  GrantGuard(AppState& shared, RecordingContext& ctx, std::shared_ptr<const Api> api,
             std::string session_id)
      : shared_(shared), ctx_(ctx), api_(std::move(api)), session_id_(std::move(session_id)) {}
  GrantGuard(const GrantGuard&) = delete;
  GrantGuard& operator=(const GrantGuard&) = delete;
  ~GrantGuard() {
    if (!armed_) return;
    auto* shared = &shared_;
    auto api = api_;
    std::string id = session_id_;
    const std::int64_t now_ms = real_clock().wall_ms();
    spawn_task(ctx_.executor, "end of an unused session",
               [shared, api, id, now_ms] { return end_unused_session(*shared, *api, id, now_ms); });
  }
  void release() { armed_ = false; }

 private:
  AppState& shared_;
  RecordingContext& ctx_;
  std::shared_ptr<const Api> api_;
  std::string session_id_;
  bool armed_ = true;
};

// ---- the recording's audio after the start ------------------------------------------

asio::awaitable<Status> restart_engine(Recorder& r, RecordingContext& ctx,
                                       std::shared_ptr<RecordingResources> owned,
                                       std::string device) {
  if (owned->engine) {
    auto engine = std::make_shared<std::optional<audio::AudioEngine>>(std::move(owned->engine));
    owned->engine.reset();
    auto close = [engine] { audio::close_audio_devices(std::move(**engine)); };
    auto closed = co_await run_blocking(*ctx.blocking, std::move(close));
    if (!closed)
      start_recording_logger()->warn("the audio did not close cleanly: {}", closed.error());
  }
  auto route_for = ctx.devices.route_for;
  auto find = [route_for, device] { return route_for(device); };
  auto route = co_await run_blocking(*ctx.blocking, std::move(find));
  audio::Route chosen = route ? std::move(route.value()) : audio::Route{};
  auto started = co_await start_audio(*ctx.blocking, ctx.devices, chosen, owned->rings, device);
  if (!started) co_return Error{started.error()};
  owned->engine.emplace(std::move(started->engine));
  if (r.recording) {
    if (started->fell_back) r.recording->fell_back = true;
    r.recording->input_name = owned->engine->route().input;
  }
  co_return Status{};
}

// The device to open for the setting `microphone`, and whether the setting
// changed, as the recording's cached choice says.
std::pair<bool, std::string> mic_choice(CurrentRecording& rec, const std::string& microphone) {
  if (microphone != rec.chosen_microphone) {
    rec.chosen_microphone = microphone;
    rec.fell_back = false;
    return {true, microphone};
  }
  return {false, rec.fell_back ? std::string() : rec.chosen_microphone};
}

void give_audio_hooks(Recorder& r, RecordingContext& ctx, CurrentRecording& rec) {
  auto owned = rec.owned;
  Recorder* rp = &r;
  RecordingContext* cp = &ctx;
  rec.audio_error = [owned]() -> std::optional<std::string> {
    return owned->engine ? owned->engine->error() : std::nullopt;
  };
  rec.take_peaks = [owned] {
    std::lock_guard guard(owned->rings->lock);
    std::pair<float, float> peaks{owned->rings->mic.peak, owned->rings->meeting.peak};
    owned->rings->mic.peak = 0.0f;
    owned->rings->meeting.peak = 0.0f;
    return peaks;
  };
  rec.restart_audio = [rp, cp, owned](const std::string& microphone) -> asio::awaitable<Status> {
    std::string device;
    if (rp->recording) device = mic_choice(*rp->recording, microphone).second;
    co_return co_await restart_engine(*rp, *cp, owned, device);
  };
  rec.follow_route = [rp, cp, owned](const std::string& microphone) -> asio::awaitable<Status> {
    if (!rp->recording) co_return Status{};
    auto [changed, device] = mic_choice(*rp->recording, microphone);
    auto route_for = cp->devices.route_for;
    auto find = [route_for, device = device] { return route_for(device); };
    auto route = co_await run_blocking(*cp->blocking, std::move(find));
    if (!route) co_return Status{};
    bool moved = changed;
    if (owned->engine) {
      const auto& running = owned->engine->route();
      if (route->input && route->input != running.input) moved = true;
      if (route->output && route->output != running.output) moved = true;
    }
    if (!moved) co_return Status{};
    start_recording_logger()->info("the call moved (now {}); following it",
                                   audio::debug_form(*route));
    co_return co_await restart_engine(*rp, *cp, owned, device);
  };
}

// Keeps or resets the shared live transcript for the new session.
bool carry_live_transcript(Recorder& r, const std::string& session_id,
                           const std::string& started_at, const std::optional<CallRecord>& call) {
  bool reset = false;
  {
    std::lock_guard guard(r.shared.live.lock);
    auto& t = r.shared.live.transcript;
    const auto& prev = r.previous_call;
    auto matches = [&] {
      if (!prev || !call || !prev->app || *prev->app != call->app) return false;
      if (prev->meet_code && call->meet_code && *prev->meet_code != *call->meet_code) return false;
      if (prev->browser != call->browser) return false;
      return prev->call_started_at == started_at;
    };
    if (t.session_id == session_id) {
      // a restart within the same session
    } else if (t.session_id && matches()) {
      t.session_id = session_id;
      t.interim.reset();
      r.shared.live.mark = t.lines.size();
    } else {
      t.lines.clear();
      t.session_id = session_id;
      t.interim.reset();
      r.shared.live.mark = 0;
      reset = true;
    }
    (void)emit_live_reset(*r.ports.pages, t);
  }
  PreviousCall previous;
  previous.call_started_at = started_at;
  if (call) {
    previous.meet_code = call->meet_code;
    previous.browser = call->browser;
    previous.app = call->app;
  }
  r.previous_call = std::move(previous);
  return reset;
}

// What the start settled before the grant.
struct StartFacts {
  Settings settings;
  std::string token;
  StartSource source = StartSource::ByHand;
  bool manual = false;
  std::optional<CallRecord> call;
  std::optional<CallApp> app;
  std::string origin;
  std::string title;
  std::string started_at;
  std::optional<std::string> continues;
  bool force = false;
  std::optional<std::string> waiting_code;
  bool defer_audio = false;
};

// Steps 2 to 8 of the start; false without a sign-in token.
bool settle_start(Recorder& r, RecordingContext& ctx, StartFacts& f,
                  std::optional<CallRecord> call_arg, std::optional<std::string> given_title,
                  StartSource source) {
  f.settings = settings_snapshot(r.shared);
  auto token = r.shared.token.current_token();
  if (!token) return false;
  f.token = std::move(*token);
  f.source = source;

  // The call.
  f.manual = source != StartSource::CallWatch;
  if (f.manual) {
    f.call = pick_call(r);
  } else {
    f.call = std::move(call_arg);
    f.defer_audio = r.waiting.has_value();
    if (r.waiting) f.waiting_code = r.waiting->code;
  }
  if (f.call) f.app = f.call->app;

  // The origin and the continuation of a session of an earlier run.
  f.origin = current_origin(r.shared);
  const std::int64_t now_ms = r.clock.wall_ms();
  if (const auto kept = local_state_snapshot(r.shared); kept.active_call && f.call) {
    const auto& active = *kept.active_call;
    if (same_active_call(active, f.origin, call_app_key(f.call->app), f.call->meet_code,
                         f.call->browser, now_ms, ctx.timings.continuation)) {
      f.continues = checked_session_id(active.session_id);
      if (f.continues) {
        if (auto started = parse_utc(active.call_started_at)) f.call->first_seen = *started;
      }
    }
  }

  // The second press while the notetaker records.
  if (f.manual) {
    auto offer = std::move(r.second_press_offer);
    r.second_press_offer.reset();
    f.force = second_press_forces(offer, f.call, r.clock.mono(), ctx.timings.second_press);
  }

  // The title and the call's start.
  f.title = std::string(trim_unicode(given_title.value_or("")));
  if (f.title.empty()) f.title = std::string(default_title(f.app));
  f.started_at = rfc3339_utc(f.call ? f.call->first_seen : r.clock.wall());
  return true;
}

LiveStartRequest live_start_request(const StartFacts& f) {
  LiveStartRequest request;
  request.title = f.title;
  request.disclosed = true;
  if (f.call) {
    request.app = std::string(call_app_key(f.call->app));
    request.meet_code = f.call->meet_code;
  }
  request.call_started_at = f.started_at;
  request.continues = f.continues;
  request.manual = f.manual;
  request.force = f.force;
  return request;
}

// Steps 14 to 16, once the session is granted and the audio runs: the call
// states are tidied, a start by the call watch shows itself, the portal is told.
void tidy_for_recording(Recorder& r, const StartFacts& facts) {
  // 14. Tidy the call states.
  {
    std::optional<CallApp> previous;
    if (r.held) previous = r.held->app;
    r.held.reset();
    r.held_over_since.reset();
    r.waiting.reset();
    persist_held(r, previous);
    r.detected.reset();
    r.question.reset();
  }

  // 15, 16.
  if (!facts.manual) {
    mark_starting(r, facts.title, facts.app);
    r.publish();
  }
  r.ports.windows->focus_portal();
}

// ---- the local speech engine ----------------------------------------------------------

// Holds a running engine; the last holder to let go of one that was not
// stopped tells its sides to stop and leaves them to end by themselves.
std::shared_ptr<local_asr::LiveEngine> hold_engine(local_asr::LiveEngine engine) {
  return std::shared_ptr<local_asr::LiveEngine>(
      new local_asr::LiveEngine(std::move(engine)), [](local_asr::LiveEngine* e) {
        if (!e->threads.empty()) local_asr::stop_live_engine(*e, std::chrono::milliseconds(0));
        delete e;
      });
}

// What the blocking job of the engine's start gives: the running engine, or
// why it did not start, apart from a failure of the job itself. (Two fields
// rather than a Result: GCC 12 takes the shared pointer in a Result moved out
// of the job for one that may be uninitialised.)
struct EngineStart {
  std::shared_ptr<local_asr::LiveEngine> engine;  // none when the start failed
  std::string failure;
};

// The account's transcription language, read for at most `limit`, goes into
// the status; an error or the end of the limit leaves it as it was.
asio::awaitable<void> read_account_language(Recorder& r, const Api& api,
                                            std::chrono::milliseconds limit) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  timer.expires_after(limit);
  auto ask = [&api] { return fetch_me(api); };
  auto until = [&timer] { return timer.async_wait(asio::as_tuple(asio::use_awaitable)); };
  auto raced = co_await race(std::move(ask), until);
  if (!raced.first) co_return;
  if (const auto* me = std::get_if<Me>(&*raced.first)) {
    r.shared.status.change(
        [&](RecorderSnapshot& b) { b.account_language = me->transcription_language; });
  }
}

// How the language line names a choice.
std::string language_text(const TranscriptionLanguage& language) {
  if (const auto* code = std::get_if<std::string>(&language)) return *code;
  const auto& codes = std::get<std::vector<std::string>>(language);
  if (codes.empty()) return "told by the engine";
  return fmt::format("told by the engine among {}", fmt::join(codes, ", "));
}

// The language of the local transcript: the panel's setting, else the
// account's, else whatever the engine detects.
TranscriptionLanguage choose_live_language(Recorder& r, const Settings& settings) {
  std::optional<TranscriptionLanguage> language = parse_transcription_language(settings.language);
  const char* from = "from the panel";
  if (!language) {
    const auto account = r.shared.status.get().account_language;
    if (account) language = parse_transcription_language(*account);
    from = "from the account";
  }
  if (!language) {
    language = std::vector<std::string>{};
    from = "chosen nowhere";
  }
  start_recording_logger()->info("live transcript language: {}, {}", language_text(*language),
                                 from);
  return std::move(*language);
}

// Hands the pump the engine's two inputs ("You", then "Others") and its
// skipped counters.
void fill_engine_feed(EngineFeed& feed, const std::shared_ptr<local_asr::LiveEngine>& engine) {
  auto input = [](BlockSender<local_asr::Block> sender) -> EngineFeed::BlockSend {
    return [sender](std::vector<float> block) mutable { return sender.try_send(std::move(block)); };
  };
  auto counter = [&engine](std::size_t side) {
    return std::shared_ptr<std::atomic<std::uint64_t>>(engine->skipped, &(*engine->skipped)[side]);
  };
  EngineFeed::Senders senders;
  senders.you = input(engine->inputs[0]);
  senders.others = input(engine->inputs[1]);
  senders.skipped_you = counter(0);
  senders.skipped_others = counter(1);
  std::lock_guard guard(feed.lock);
  feed.senders = std::move(senders);
}

// Step 17: the local speech engine writes the live transcript when the
// setting is on, this computer can run it and the fast model is present.
// Gives the running engine, or none: the service then writes the live
// transcript.
asio::awaitable<std::shared_ptr<local_asr::LiveEngine>> start_local_engine(
    Recorder& r, RecordingContext& ctx, const StartFacts& facts, const Api& api,
    const std::string& session_id, EngineFeed& feed) {
  if (!facts.settings.live_transcript) co_return nullptr;
  if (!local_asr::missing_cpu_features().empty()) co_return nullptr;
  auto models = local_asr::present_models(r.shared.models_dir, ctx.speech_models);
  if (!models) co_return nullptr;

  auto channel = make_unbounded_channel<LiveItem>(ctx.executor);
  co_await read_account_language(r, api, ctx.timings.account_read);
  const TranscriptionLanguage language = choose_live_language(r, facts.settings);

  auto start = [language, models = *models, models_dir = r.shared.models_dir,
                items = std::move(channel.first)]() mutable -> EngineStart {
    auto started = local_asr::start_live_engine(language, models.fast, models.accurate, models_dir,
                                                std::move(items));
    if (!started) return {nullptr, started.error()};
    return {hold_engine(std::move(started.value())), {}};
  };
  auto ran = co_await run_blocking(*ctx.blocking, std::move(start));
  if (!ran) {
    start_recording_logger()->warn(
        "the speech model did not load ({}); the live transcript comes from the server",
        ran.error());
    co_return nullptr;
  }
  if (!ran->engine) {
    start_recording_logger()->warn("{}; the live transcript comes from the server", ran->failure);
    co_return nullptr;
  }
  auto engine = std::move(ran->engine);
  auto items = std::make_shared<UnboundedReceiver<LiveItem>>(std::move(channel.second));
  CommandSender commands = r.shared.commands;
  spawn_task(ctx.executor, "local transcript lines", [session_id, items, commands] {
    return forward_engine_lines(session_id, std::move(*items), commands);
  });
  fill_engine_feed(feed, engine);
  co_return engine;
}

// Steps 18 to 23: the sockets, the live transcript, the recording and its
// status. `live_engine` is the engine of step 17, or none.
void store_recording(Recorder& r, RecordingContext& ctx, const StartFacts& facts,
                     AudioPipeline& pipeline, const LiveStart& grant,
                     std::shared_ptr<local_asr::LiveEngine> live_engine) {
  const Settings& settings = facts.settings;
  const std::optional<std::string> token = facts.token;
  const StartSource source = facts.source;
  const std::optional<CallRecord>& call = facts.call;
  const std::optional<CallApp> app = facts.app;
  const std::string& origin = facts.origin;
  const std::string& started_at = facts.started_at;
  const std::optional<std::string>& continues = facts.continues;
  const bool force = facts.force;
  const std::optional<std::string>& waiting_code = facts.waiting_code;
  const std::string& session_id = grant.session_id;
  const bool local_engine = live_engine != nullptr;

  // 18. The audio socket.
  auto owned = std::make_shared<RecordingResources>();
  owned->live_engine = std::move(live_engine);
  owned->engine = std::move(pipeline.engine);
  owned->rings = pipeline.rings;
  owned->feed = pipeline.feed;
  owned->pump = std::move(pipeline.pump);
  owned->frames = pipeline.frames;
  owned->queued = pipeline.queued;
  owned->held_at_start = pipeline.held.size();
  owned->sent = std::make_shared<std::atomic<std::uint64_t>>(0);
  owned->chosen_microphone = settings.microphone;
  const bool service_live = settings.live_transcript && !local_engine;
  {
    const std::string url =
        audio_socket_url(socket_base(origin), session_id, settings.language, service_live);
    auto [event_sender, event_receiver] = make_unbounded_channel<AudioSocketEvent>(ctx.executor);
    auto [stop_sender, stop_receiver] = make_watch(false);
    owned->socket_stop.emplace(std::move(stop_sender));
    auto held = std::make_shared<std::deque<AudioFrame>>(std::move(pipeline.held));
    auto frames = owned->frames;
    auto sent = owned->sent;
    auto options = ctx.socket_options;
    std::string bearer = *token;
    // On the pump's executor: the frames go from the pump's pass to the
    // socket's write without waking another thread.
    owned->socket_task =
        spawn_task(ctx.audio(), "audio socket",
                   [url, bearer, held, frames, event_sender = event_sender,
                    stop_receiver = stop_receiver, sent, options] {
                     return run_audio_socket(url, bearer, std::move(*held), frames, event_sender,
                                             stop_receiver, sent, options);
                   });
    auto events = std::make_shared<UnboundedReceiver<AudioSocketEvent>>(std::move(event_receiver));
    CommandSender commands = r.shared.commands;
    owned->events_task =
        spawn_task(ctx.executor, "audio socket events", [session_id, events, commands] {
          return forward_stream_events(session_id, std::move(*events), commands);
        });
  }

  // 19. The live transcript.
  const bool reset = carry_live_transcript(r, session_id, started_at, call);

  // 20. The live-transcript socket.
  if (service_live) {
    const std::string url = fmt::format("{}/ws/meeting/{}", socket_base(origin), session_id);
    auto [stop_sender, stop_receiver] = make_watch(false);
    owned->live_stop.emplace(std::move(stop_sender));
    auto [item_sender, item_receiver] = make_unbounded_channel<LiveItem>(ctx.executor);
    auto live_api = std::make_shared<Api>(make_api(*ctx.blocking, origin, *token, ctx.api_options));
    auto options = ctx.live_options;
    owned->live_ending = std::make_shared<std::atomic<bool>>(false);
    options.ending = owned->live_ending;
    std::string bearer = *token;
    spawn_task(ctx.executor, "live transcript",
               [url, bearer, live_api, session_id, item_sender = item_sender,
                stop_receiver = stop_receiver, options] {
                 return run_live_transcript(url, bearer, *live_api, session_id, item_sender,
                                            stop_receiver, options);
               });
    auto items = std::make_shared<UnboundedReceiver<LiveItem>>(std::move(item_receiver));
    CommandSender commands = r.shared.commands;
    spawn_task(ctx.executor, "live transcript lines", [session_id, items, commands] {
      return forward_live_socket_lines(session_id, std::move(*items), commands);
    });
  }

  // 21. The slide watcher, for a Zoom or Google Meet call; it asks the
  // recorder's status whether its session is still recorded, and paused.
  std::shared_ptr<std::atomic<bool>> heard;
  if (call && (call->app == CallApp::Zoom || call->app == CallApp::Meet)) {
    SlideWatchAsk ask;
    ask.origin = origin;
    ask.token = *token;
    ask.session_id = session_id;
    ask.app = call->app;
    ask.meet_code = call->meet_code;
    ask.heard = std::make_shared<std::atomic<bool>>(false);
    ask.recording_state = [&shared = r.shared, session_id]() -> std::optional<bool> {
      return shared.status.change([&](const RecorderSnapshot& b) -> std::optional<bool> {
        if (b.phase != RecorderPhase::Recording || b.session_id != session_id) return std::nullopt;
        return b.paused;
      });
    };
    auto flag = ask.heard;
    owned->slides = r.ports.slides->start(std::move(ask));
    if (owned->slides) heard = std::move(flag);
  }

  // 22. The recording.
  const auto now = r.clock.mono();
  CurrentRecording rec;
  rec.session_id = session_id;
  rec.call = call;
  rec.call_app = app;
  rec.started = now;
  rec.last_sound = now;
  rec.last_route_check = now;
  rec.chosen_microphone = settings.microphone;
  rec.fell_back = pipeline.fell_back;
  rec.lobby_first = !pipeline.held.empty();
  rec.input_name = owned->engine ? owned->engine->route().input : std::nullopt;
  rec.owned = owned;
  rec.slides_heard = heard;
  give_audio_hooks(r, ctx, rec);
  settle_earlier_meeting(r, ctx.timings.continuation, session_id);
  r.recording = std::move(rec);
  {
    RecordingFacts facts;
    facts.recording = true;
    facts.session_id = session_id;
    if (call) {
      facts.call = RecordingFacts::Call{std::string(call_app_key(call->app)), call->meet_code,
                                        call->browser, call->first_seen};
    }
    save_active_call(r.shared, facts, true, r.recording->last_saved, r.clock);
  }

  // 23. The status, the log line and the notification.
  const auto mic = r.recording->input_name;
  r.shared.status.change([&](RecorderSnapshot& b) {
    b.phase = RecorderPhase::Recording;
    b.session_id = session_id;
    b.started_at = r.clock.wall_ms();
    b.stream = StreamState::Connecting;
    if (reset) b.lines.clear();
    b.after_call = false;
    b.paused = false;
    b.muted = false;
    b.level_mic = 0.0f;
    b.level_meeting = 0.0f;
    b.live = local_engine ? "on" : settings.live_transcript ? "waiting" : "off";
    b.live_remaining.reset();
    b.live_local = local_engine;
    b.mic = mic;
    b.ends_in.reset();
    b.waiting.reset();
    b.last_report_url.reset();
    if (grant.reused) {
      b.notice = RecorderNotice{RecorderNotice::Kind::Info,
                                "Joined the meeting already in progress on this account.", false};
    } else {
      b.notice.reset();
    }
  });
  const bool continued = continues == session_id;
  start_recording_logger()->info("recording started: session {}, status {}{}{}", session_id,
                                 grant.status, continued ? ", carrying on after a restart" : "",
                                 force ? ", alongside the notetaker as asked" : "");
  const bool announced = std::find(r.announced_sessions.begin(), r.announced_sessions.end(),
                                   session_id) != r.announced_sessions.end();
  if (source != StartSource::ByHand && !announced && !continued &&
      settings.notify_recording_started) {
    say(r, "Tessavon is recording", recording_notice_body(source, waiting_code));
    r.announced_sessions.push_back(session_id);
    while (r.announced_sessions.size() > kMaxAnnouncedSessions) {
      r.announced_sessions.erase(r.announced_sessions.begin());
    }
  }
  r.publish();
}

// Steps 13 to 23, once the session is granted: the audio of a call that
// waited, then the recording. A way out without a recording ends the session.
asio::awaitable<Status> after_grant(Recorder& r, RecordingContext& ctx, const StartFacts& facts,
                                    AudioPipeline& pipeline, std::shared_ptr<const Api> api,
                                    LiveStart grant) {
  GrantGuard grant_guard(r.shared, ctx, api, grant.session_id);
  if (!pipeline.engine) {
    auto started =
        co_await start_pump(*ctx.blocking, ctx.devices, pipeline, facts.settings.microphone);
    if (!started) {
      grant_guard.release();
      co_await close_pipeline(*ctx.blocking, pipeline);
      co_await end_unused_session(r.shared, *api, grant.session_id, r.clock.wall_ms());
      co_return fail(report_start_failure(r, started.error(), facts.manual, facts.call));
    }
  }
  tidy_for_recording(r, facts);
  auto live_engine =
      co_await start_local_engine(r, ctx, facts, *api, grant.session_id, *pipeline.feed);
  store_recording(r, ctx, facts, pipeline, grant, std::move(live_engine));
  grant_guard.release();
  co_return Status{};
}

// Steps 10 to 24: the audio first (so that the call's first seconds are
// held), the live session, then what follows the grant.
asio::awaitable<Status> start_with_audio(Recorder& r, RecordingContext& ctx,
                                         std::unique_ptr<StartFacts> facts) {
  auto pipeline = std::make_unique<AudioPipeline>(ctx.audio());
  if (!facts->defer_audio) {
    auto started =
        co_await start_pump(*ctx.blocking, ctx.devices, *pipeline, facts->settings.microphone);
    if (!started) {
      co_return fail(report_start_failure(r, started.error(), facts->manual, facts->call));
    }
  }
  auto api = std::make_shared<const Api>(
      make_api(*ctx.blocking, facts->origin, facts->token, ctx.api_options));
  auto outcome = co_await ask_live_session(r, ctx, *api, live_start_request(*facts), facts->call,
                                           facts->manual);
  if (!outcome.granted) {
    co_await close_pipeline(*ctx.blocking, *pipeline);
    co_return outcome.status;
  }
  co_return co_await after_grant(r, ctx, *facts, *pipeline, api, std::move(*outcome.granted));
}

}  // namespace

// ---- pure parts ------------------------------------------------------------------

std::string_view default_title(std::optional<CallApp> app) {
  if (!app) return "Live desktop call";
  switch (*app) {
    case CallApp::Teams:
      return "Teams call";
    case CallApp::Zoom:
      return "Zoom call";
    case CallApp::Meet:
      return "Google Meet call";
    case CallApp::Webex:
      return "Live Webex call";
    case CallApp::Slack:
      return "Live Slack call";
    case CallApp::Browser:
      return "Live browser call";
  }
  return "Live desktop call";
}

bool same_active_call(const ActiveCall& active, std::string_view origin, std::string_view app,
                      const std::optional<std::string>& meet_code,
                      const std::optional<std::string>& browser, std::int64_t now_ms,
                      std::chrono::milliseconds window) {
  if (active.origin != origin || active.app != app) return false;
  if (active.meet_code != meet_code || active.browser != browser) return false;
  const std::int64_t age = now_ms - active.seen_at;
  return age >= 0 && age <= window.count();
}

bool second_press_forces(const std::optional<SecondPressOffer>& offer,
                         const std::optional<CallRecord>& call, MonoInstant now,
                         std::chrono::milliseconds window) {
  if (!offer) return false;
  if (now - offer->at > window) return false;
  if (!offer->call && !call) return true;
  return offer->call && call && same_call(*offer->call, *call);
}

std::string socket_base(std::string_view origin) {
  if (origin.substr(0, 8) == "https://") return "wss://" + std::string(origin.substr(8));
  if (origin.substr(0, 7) == "http://") return "ws://" + std::string(origin.substr(7));
  return "wss://" + std::string(origin);
}

std::string recording_notice_body(StartSource source,
                                  const std::optional<std::string>& waiting_code) {
  if (source == StartSource::Shortcut) {
    return "Recording this call on this computer. Press Ctrl+Alt+Shift+R twice to stop and save.";
  }
  if (waiting_code == kNotetakerRecording) {
    return "The notetaker is no longer recording this meeting, so Tessavon is recording the rest "
           "of it on this computer.";
  }
  if (waiting_code == kNotetakerJoining) {
    return "The notetaker couldn't get into this meeting, so Tessavon is recording it on this "
           "computer.";
  }
  return "Recording this call on this computer. Stop it from the Tessavon bar.";
}

std::uint64_t waiting_retry_in(std::optional<std::uint64_t> retry_after) {
  if (!retry_after) return 30;
  return std::clamp<std::uint64_t>(*retry_after, 5, 60);
}

std::string waiting_answer_message(std::string_view service_message, std::string_view code) {
  const auto trimmed = trim_unicode(service_message);
  if (!trimmed.empty() && trimmed != "The server refused the request (HTTP 409).") {
    return std::string(trimmed);
  }
  return waiting_message(code);
}

void sign_out_recorder(Recorder& r) {
  r.ports.account->remove_token();
  raise_generation(r);
  r.reports_after_call.clear();
  r.shared.status.change([](RecorderSnapshot& b) {
    b.signed_in = false;
    b.email.reset();
  });
}

std::string report_start_failure(Recorder& r, std::string text, bool manual,
                                 const std::optional<CallRecord>& call) {
  start_recording_logger()->warn("recording did not start: {}", text);
  if (!manual) {
    r.waiting.reset();
    set_held(r, call, false);
    r.detected.reset();
    say(r, "Tessavon could not record this call", text);
  }
  publish_waiting(r);
  return text;
}

// ---- the start ----------------------------------------------------------------------

asio::awaitable<Status> begin_recording(Recorder& r, RecordingContext& ctx,
                                        std::optional<CallRecord> call_arg,
                                        std::optional<std::string> given_title,
                                        StartSource source) {
  // 1. Refusals.
  if (r.recording) co_return fail("A recording is already running.");
  if (r.update_installing) {
    co_return fail("Tessavon is updating and starts again in a few seconds.");
  }
  // Once the quit has begun, a start asked for before it would only make an
  // empty meeting that the quit ends at once.
  if (r.quitting || r.quit_sent) co_return fail("Tessavon is quitting, so nothing new records.");
  // 2 to 8: the settings, the token, the call, the continuation, the force,
  // the title. (The steps are split into coroutines of small frames.)
  auto facts = std::make_unique<StartFacts>();
  if (!settle_start(r, ctx, *facts, std::move(call_arg), std::move(given_title), source)) {
    co_return fail(api_error_text(SignedOut{}));
  }
  // 9. A press by hand shows the start at once.
  if (facts->manual) {
    mark_starting(r, facts->title, facts->app);
    r.publish();
  }
  co_return co_await start_with_audio(r, ctx, std::move(facts));
}

RecordingResources::~RecordingResources() {
  socket_task.abort();
  events_task.abort();
  if (live_stop) live_stop->send(true);
}

}  // namespace tessavon
