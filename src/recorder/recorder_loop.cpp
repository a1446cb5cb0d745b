#include "recorder/recorder_loop.hpp"

#include <algorithm>
#include <exception>
#include <memory>
#include <vector>

#include <fmt/format.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "audio/engine.hpp"
#include "base/log.hpp"
#include "recorder/call_watch.hpp"
#include "recorder/recording.hpp"
#include "state/app_state.hpp"
#include "state/settings.hpp"

namespace tessavon {
namespace {

std::shared_ptr<spdlog::logger> recorder_loop_logger() {
  return log::get("recorder");
}

RecorderNotice stopped_notice(const std::string& error) {
  return RecorderNotice{RecorderNotice::Kind::Error, fmt::format("Recording stopped: {}", error),
                        false};
}

// The notice of a capture that could not be restarted: a lost sound server
// is told as such, not as a missing microphone.
RecorderNotice restart_failed_notice(const std::string& error) {
  if (error != audio::kNoSoundServer) return stopped_notice(error);
  recorder_loop_logger()->warn("the sound server stopped; the recording ends");
  return RecorderNotice{RecorderNotice::Kind::Error,
                        "The sound server stopped, so the recording stopped.", false};
}

}  // namespace

asio::awaitable<void> end_recording(Recorder& r, StopCause cause, RecorderNotice notice) {
  std::optional<RecorderNotice> stop_notice(std::move(notice));
  co_await r.steps.finish_recording(r, cause, std::move(stop_notice));
}

std::array<Source, 3> look_order(unsigned start) {
  constexpr std::array<Source, 3> kOrder = {Source::Command, Source::CallWatch, Source::Interface};
  return {kOrder[start % 3], kOrder[(start + 1) % 3], kOrder[(start + 2) % 3]};
}

platform::PageEvents& no_page_events() {
  class NoPages final : public platform::PageEvents {
   public:
    Status emit(std::string_view, std::string_view) override { return {}; }
  };
  static NoPages pages;
  return pages;
}

Recorder::Recorder(AppState& shared_state, const Clock& clock_source, StatusOutlets outlets,
                   RecorderSetup setup)
    : shared(shared_state),
      clock(clock_source),
      ports(setup.ports),
      context(setup.context ? std::move(setup.context) : std::make_shared<RecordingContext>()),
      watch(setup.watch ? std::move(setup.watch) : std::make_shared<CallWatch>()),
      steps(setup.steps != nullptr ? *setup.steps : recording_steps()),
      publisher(shared_state, std::move(outlets), *ports.windows),
      earlier_meeting(local_state_snapshot(shared_state).active_call.has_value()) {}

std::optional<CallRecord> held_call_from(const std::optional<std::string>& held_app,
                                         std::chrono::system_clock::time_point now) {
  if (!held_app) return std::nullopt;
  auto app = call_app_from_key(*held_app);
  if (!app) return std::nullopt;
  CallRecord call;
  call.app = *app;
  call.first_seen = now;
  return call;
}

void apply_settings(Recorder& r) {
  const Settings settings = settings_snapshot(r.shared);
  const std::string origin = current_origin(r.shared);
  r.shared.status.change([&](RecorderSnapshot& b) {
    b.auto_record = settings.auto_record;
    b.notetaker_bar = settings.notetaker_bar;
    b.live_coaching = settings.live_coaching;
    b.origin = origin;
    b.auto_update = false;
  });
  if (!settings.auto_record) {
    r.detected.reset();
    r.auto_start_not_before.reset();
    if (r.waiting) {
      r.waiting.reset();
      recorder_loop_logger()->info(
          "automatic recording was switched off; no longer waiting to record");
      // A recording's phase is its own to publish.
      if (!r.recording) publish_waiting(r);
    }
  }
}

namespace {

struct WhoAmI {
  std::string origin;
  std::string token;
};

// The check's first half: the status from the stored token; gives what to
// ask the service, or none when there is nothing to ask.
std::optional<WhoAmI> begin_sign_in_check(Recorder& r) {
  const auto token = r.ports.account->token();
  if (!token) {
    r.shared.status.change([](RecorderSnapshot& b) {
      b.signed_in = false;
      b.email.reset();
      b.account_language.reset();
    });
    return std::nullopt;
  }
  r.shared.status.change([](RecorderSnapshot& b) { b.signed_in = true; });
  r.sign_in_retry_at.reset();
  return WhoAmI{current_origin(r.shared), *token};
}

// The check's second half: the service's answer.
void finish_sign_in_check(Recorder& r, const AccountAnswer& answer) {
  switch (answer.kind) {
    case AccountAnswer::Kind::Account:
      r.shared.status.change([&](RecorderSnapshot& b) {
        b.email = answer.email;
        b.account_language = answer.language;
      });
      break;
    case AccountAnswer::Kind::SignedOut:
      recorder_loop_logger()->info("the stored token is no longer accepted; signed out");
      r.ports.account->remove_token();
      r.generation.modify([](std::uint64_t& value) {
        ++value;
        return true;
      });
      r.reports_after_call.clear();
      r.shared.status.change([](RecorderSnapshot& b) {
        b.signed_in = false;
        b.email.reset();
        b.account_language.reset();
      });
      break;
    case AccountAnswer::Kind::Failed:
      recorder_loop_logger()->warn("who am I: {}", answer.error);
      r.sign_in_retry_at = r.clock.mono() + kSignInRetry;
      break;
  }
}

}  // namespace

asio::awaitable<void> check_sign_in(Recorder& r) {
  auto ask = begin_sign_in_check(r);
  if (!ask) co_return;
  const auto answer =
      co_await r.ports.account->who_am_i(std::move(ask->origin), std::move(ask->token));
  finish_sign_in_check(r, answer);
}

asio::awaitable<void> interface_tick(Recorder& r) {
  if (!r.recording) co_return;
  const auto now = r.clock.mono();

  // Stop arm.
  if (r.stop_armed && now - *r.stop_armed > kStopArmLifetime) {
    r.stop_armed.reset();
    r.stop_armed_session.reset();
    r.shared.status.change([](RecorderSnapshot& b) { b.stop_armed.reset(); });
  }

  const Settings settings = settings_snapshot(r.shared);

  // Audio trouble.
  if (r.recording->audio_error) {
    if (auto trouble = r.recording->audio_error()) {
      if (r.recording->audio_restarts >= kMaxAudioRestarts) {
        RecorderNotice notice = stopped_notice(*trouble);
        co_await end_recording(r, StopCause::CaptureFailed, std::move(notice));
        co_return;
      }
      recorder_loop_logger()->warn("audio device trouble ({}); restarting the capture", *trouble);
      ++r.recording->audio_restarts;
      Status restarted;
      if (r.recording->restart_audio) {
        restarted = co_await r.recording->restart_audio(settings.microphone);
      }
      if (!r.recording) co_return;
      if (!restarted) {
        RecorderNotice notice = restart_failed_notice(restarted.error());
        co_await end_recording(r, StopCause::CaptureFailed, std::move(notice));
        co_return;
      }
      r.shared.status.change([](RecorderSnapshot& b) {
        b.notice = RecorderNotice{RecorderNotice::Kind::Info,
                                  "An audio device changed; the recording continues.", false};
      });
    }
  }

  // Microphone route: every 5 s, or at once when the setting changed.
  if (settings.microphone != r.recording->chosen_microphone ||
      now - r.recording->last_route_check >= kRouteCheckPeriod) {
    r.recording->last_route_check = now;
    if (r.recording->follow_route) {
      auto followed = co_await r.recording->follow_route(settings.microphone);
      if (!r.recording) co_return;
      if (!followed) {
        RecorderNotice notice = stopped_notice(followed.error());
        co_await end_recording(r, StopCause::CaptureFailed, std::move(notice));
        co_return;
      }
    }
    r.recording->chosen_microphone = settings.microphone;
  }

  // Levels.
  const bool paused = r.shared.status.change([](RecorderSnapshot& b) { return b.paused; });
  std::pair<float, float> peaks{0.0f, 0.0f};
  if (r.recording->take_peaks) peaks = r.recording->take_peaks();
  const float mic = std::min(peaks.first, 1.0f);
  const float meeting = std::min(peaks.second, 1.0f);
  if (mic > kSoundThreshold || meeting > kSoundThreshold || paused) {
    r.recording->last_sound = now;
  }

  // Silence end.
  if (settings.quiet_end_minutes != 0 &&
      now - r.recording->last_sound >=
          std::chrono::minutes(static_cast<std::int64_t>(settings.quiet_end_minutes))) {
    RecorderNotice notice{RecorderNotice::Kind::Info,
                          fmt::format("Nothing was heard for {} minutes, so the recording ended.",
                                      settings.quiet_end_minutes),
                          false};
    co_await end_recording(r, StopCause::Silence, std::move(notice));
    co_return;
  }

  const auto input = r.recording->input_name;
  r.shared.status.change([&](RecorderSnapshot& b) {
    b.level_mic = mic;
    b.level_meeting = meeting;
    b.mic = input;
  });
  r.publish();
}

std::optional<MonoInstant> LoopTickers::next_wake() const {
  if (watch_running && ui_running) return std::min(watch.next(), ui.next());
  if (watch_running) return watch.next();
  if (ui_running) return ui.next();
  return std::nullopt;
}

bool call_watch_has_work(Recorder& r, const Settings& settings) {
  // The "Back to your work" card follows calls with automatic recording off
  // too, so its watch sees them come and go.
  if (settings.auto_record || settings.resume_work || r.recording) return true;
  if (r.detected || r.held || r.waiting || r.question || r.second_press_offer) return true;
  if (r.earlier_meeting) return true;
  if (!r.last_probe.facts.empty()) return true;
  if (r.sign_in_retry_at || r.update_now_pending || r.update_after_call) return true;
  if (!r.reports_after_call.empty()) return true;
  // A download runs, or the models' state has news the pages have not been
  // shown (a download that began, ended or failed since the last pass).
  const ModelStatus models = r.shared.model_status.get();
  if (models.downloading) return true;
  const SnapshotModels now = snapshot_models(models);
  return r.shared.status.change([&](const RecorderSnapshot& b) { return b.models != now; });
}

bool interface_has_work(Recorder& r) {
  return r.recording.has_value() || r.ports.windows->bar_exists();
}

namespace {

struct Waited {
  std::optional<RecorderCommand> command;
  bool ended = false;  // every sender is gone, or the channel was closed
};

// Waits for a command or the timer and looks at both results, so that a
// command taken while the timer fired is never dropped (as Asio's `||` would).
// The one wait that does not go through `race`: its two plain operations
// complete on their own executors, never on a strand. When the run time is
// torn down with this wait pending, the last command sender's note completes
// the receive inside the channel's lock; a completion bound to a strand whose
// service is already shut down is then destroyed on the spot, which ends the
// loop and closes this very channel under that lock (the program crashed at
// exit).
asio::awaitable<Waited> wait_for_command(CommandReceiver& inbox, asio::steady_timer& timer) {
  auto results =
      co_await asio::experimental::make_parallel_group(
          inbox.channel().async_receive(asio::deferred), timer.async_wait(asio::deferred))
          .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  const boost::system::error_code receive_ec = std::get<1>(results);
  auto& item = std::get<2>(results);
  Waited out;
  if (!receive_ec) {
    if (item) {
      inbox.taken();
      out.command = std::move(item);
    } else {
      out.ended = true;  // the last sender's note
    }
  } else if (receive_ec != asio::experimental::error::channel_cancelled &&
             receive_ec != asio::error::operation_aborted) {
    out.ended = true;
  }
  co_return out;
}

// What the start's sign-in check hands back from its request: the answer,
// or the failure the request ended with.
struct SignInOutcome {
  AccountAnswer answer;
  std::exception_ptr failure;
};
using SignInAnswers = asio::experimental::concurrent_channel<void(boost::system::error_code,
                                                                  std::shared_ptr<SignInOutcome>)>;

// Asks who-am-I and hands the outcome to the start's check. The answer waits
// for its receiver: the check's wait on it is cancelled whenever a command
// comes first, and Asio's channel then refuses a `try_send` until the check
// waits again, which would lose the answer. Once the check has gone on
// without it (the bound, a Quit) the channel is closed and the answer dropped.
asio::awaitable<void> answer_sign_in(Account& account, std::shared_ptr<SignInAnswers> answers,
                                     std::string origin, std::string token) {
  auto outcome = std::make_shared<SignInOutcome>();
  try {
    auto pending = account.who_am_i(std::move(origin), std::move(token));
    outcome->answer = co_await std::move(pending);
  } catch (...) {
    outcome->failure = std::current_exception();
  }
  const auto sent = co_await answers->async_send(boost::system::error_code{}, std::move(outcome),
                                                 asio::as_tuple(asio::use_awaitable));
  if (std::get<0>(sent)) {
    recorder_loop_logger()->info(
        "the sign-in check answered after the start had gone on without it");
  }
}

}  // namespace

asio::awaitable<StartCheck> check_sign_in_at_start(Recorder& r, CommandReceiver& inbox,
                                                   std::chrono::milliseconds bound) {
  StartCheck out;
  auto request = begin_sign_in_check(r);
  if (!request) co_return out;

  auto ex = co_await asio::this_coro::executor;
  auto answers = std::make_shared<SignInAnswers>(ex, 1);
  asio::co_spawn(ex,
                 answer_sign_in(*r.ports.account, answers, std::move(request->origin),
                                std::move(request->token)),
                 asio::detached);
  // However the check ends, an answer still on its way is let go.
  struct CloseAnswers {
    SignInAnswers& answers;
    ~CloseAnswers() {
      answers.cancel();
      answers.close();
    }
  } close_answers{*answers};
  asio::steady_timer deadline(ex, bound);

  for (;;) {
    // Every result is looked at, so that a command taken while the answer
    // came (or the bound passed) is kept.
    auto results =
        co_await asio::experimental::make_parallel_group(
            answers->async_receive(asio::deferred), inbox.channel().async_receive(asio::deferred),
            deadline.async_wait(asio::deferred))
            .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
    const boost::system::error_code answer_ec = std::get<1>(results);
    const boost::system::error_code command_ec = std::get<3>(results);
    auto& command = std::get<4>(results);
    const boost::system::error_code deadline_ec = std::get<5>(results);
    bool quit = false;
    if (!command_ec) {
      if (command) {
        inbox.taken();
        quit = std::holds_alternative<RecorderCommand::Quit>(command->kind);
        out.kept.push_back(std::move(*command));
      } else {
        out.ended = true;
      }
    } else if (command_ec != asio::experimental::error::channel_cancelled &&
               command_ec != asio::error::operation_aborted) {
      out.ended = true;
    }
    if (!answer_ec) {
      auto& outcome = std::get<2>(results);
      if (outcome->failure) std::rethrow_exception(outcome->failure);
      finish_sign_in_check(r, outcome->answer);
      co_return out;
    }
    if (quit || out.ended) co_return out;
    if (!deadline_ec) {
      recorder_loop_logger()->warn(
          "the sign-in check did not answer within {} s; the recorder goes on and asks again "
          "in {} s",
          std::chrono::duration_cast<std::chrono::seconds>(bound).count(),
          std::chrono::duration_cast<std::chrono::seconds>(kSignInRetry).count());
      r.sign_in_retry_at = r.clock.mono() + kSignInRetry;
      co_return out;
    }
  }
}

namespace {

// Notes a Quit sent, before a step that may start a recording: commands
// queued before the Quit are still handled, but start nothing.
void note_quit(Recorder& r, const CommandReceiver& inbox) {
  if (r.quit_sent || !inbox.quit_sent()) return;
  r.quit_sent = true;
  recorder_loop_logger()->info("a quit is on its way; nothing new starts");
}

// The loop's own state, made before the task starts.
struct LoopState {
  Recorder recorder;
  CommandReceiver inbox;
  std::function<unsigned()> random_start;
};

// GCC 12 pairs this coroutine's frame allocation with the wrong delete when
// it inlines the frame's destruction (a false -Wmismatched-new-delete: both
// are Asio's own frame operators).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
asio::awaitable<void> run_loop(std::unique_ptr<LoopState> state) {
  Recorder& r = state->recorder;
  CommandReceiver& inbox = state->inbox;
  auto& random_start = state->random_start;
  AppState& shared = r.shared;
  const Clock& clock = r.clock;

  // Start sequence.
  // Only a call whose recording the user stopped is kept held across a restart.
  r.held = held_call_from(shared.state.snapshot().held_app, clock.wall());
  r.held_by_hand = r.held.has_value();
  if (r.held) {
    recorder_loop_logger()->info(
        "the {} call stopped before Tessavon closed is still left alone until it is over",
        call_app_display_name(r.held->app));
    shared.status.change([](RecorderSnapshot& b) {
      b.held = true;
      b.held_by_hand = true;
    });
  }
  apply_settings(r);
  auto start_check = co_await check_sign_in_at_start(r, inbox);
  r.publish();
  for (auto& command : start_check.kept) {
    note_quit(r, inbox);
    co_await r.steps.handle_command(r, std::move(command));
  }
  if (start_check.ended) {
    inbox.note_finished();
    co_return;
  }

  LoopTickers tickers(clock.mono());
  // A pass of the call watch is owed at start and after each command (a
  // setting or the sign-in may have changed what it writes or drops): it comes
  // at the watch's next tick even when the watch has no work of its own.
  bool watch_owed = true;
  asio::steady_timer timer(co_await asio::this_coro::executor);

  while (true) {
    const auto now = clock.mono();
    tickers.keep(watch_owed || call_watch_has_work(r, settings_snapshot(shared)),
                 interface_has_work(r));

    // Look at the sources from a random one; the first ready one wins and
    // the others wait for the next look.
    bool acted = false;
    for (Source source : look_order(random_start())) {
      if (source == Source::Command) {
        if (auto command = inbox.try_receive()) {
          watch_owed = true;
          note_quit(r, inbox);
          co_await r.steps.handle_command(r, std::move(*command));
          acted = true;
        } else if (inbox.finished()) {
          // Every sender is gone: the recorder is dropped without the stop.
          co_return;
        }
      } else if (source == Source::CallWatch && tickers.watch_due(now)) {
        tickers.watch.take(clock.mono());
        watch_owed = false;
        note_quit(r, inbox);
        co_await r.steps.watch_calls(r);
        acted = true;
      } else if (source == Source::Interface && tickers.ui_due(now)) {
        tickers.ui.take(clock.mono());
        r.ports.windows->step_bar_aside();
        co_await interface_tick(r);
        acted = true;
      }
      if (acted) break;
    }
    if (acted) continue;

    // Nothing is ready: wait for a command or the next tick, and act on
    // whatever completed (a command taken is never dropped). With no tick to
    // come the timer is never due.
    if (const auto wake = tickers.next_wake()) {
      timer.expires_after(*wake - clock.mono());
    } else {
      timer.expires_at(asio::steady_timer::time_point::max());
    }
    auto waited = co_await wait_for_command(inbox, timer);
    if (waited.ended) {
      inbox.note_finished();
      co_return;
    }
    if (waited.command) {
      watch_owed = true;
      note_quit(r, inbox);
      co_await r.steps.handle_command(r, std::move(*waited.command));
    }
  }
}
#pragma GCC diagnostic pop

}  // namespace

asio::awaitable<void> recorder_loop(AppState& shared, CommandReceiver inbox, const Clock& clock,
                                    StatusOutlets outlets, RecorderSetup setup,
                                    std::function<unsigned()> random_start) {
  if (!random_start) {
    random_start = [engine = std::minstd_rand(std::random_device{}())]() mutable {
      return static_cast<unsigned>(std::uniform_int_distribution<unsigned>(0, 2)(engine));
    };
  }
  return run_loop(std::unique_ptr<LoopState>(
      new LoopState{Recorder(shared, clock, std::move(outlets), std::move(setup)), std::move(inbox),
                    std::move(random_start)}));
}

}  // namespace tessavon
