#include "recorder/audio_start.hpp"

#include <fmt/format.h>

#include "base/log.hpp"
#include "base/runtime.hpp"
#include "service/endpoints.hpp"
#include "service/reports.hpp"
#include "state/app_state.hpp"
#include "state/local_state.hpp"

namespace tessavon {
namespace {

std::shared_ptr<spdlog::logger> audio_start_logger() {
  return log::get("recorder");
}

// What the engine's start gave, kept apart from the blocking job's own failure.
struct EngineStart {
  Result<audio::AudioEngine> started;
};

asio::awaitable<Result<Result<audio::AudioEngine>>> try_engine(
    asio::thread_pool& blocking, const AudioDevices& devices, audio::Route route,
    std::shared_ptr<audio::AudioShared> rings) {
  auto start = devices.start_engine;
  auto job = [start, route = std::move(route), rings = std::move(rings)] {
    return EngineStart{start(route, rings)};
  };
  auto outcome = co_await run_blocking(blocking, std::move(job));
  if (!outcome) co_return Error{outcome.error()};
  co_return std::move(outcome->started);
}

asio::awaitable<audio::Route> find_route(asio::thread_pool& blocking, const AudioDevices& devices,
                                         std::string choice) {
  auto route_for = devices.route_for;
  auto job = [route_for, choice = std::move(choice)] { return route_for(choice); };
  auto route = co_await run_blocking(blocking, std::move(job));
  if (!route) {
    audio_start_logger()->warn(
        "the microphone list could not be read ({}); recording the default input", route.error());
    co_return audio::Route{};
  }
  co_return std::move(route.value());
}

}  // namespace

AudioDevices desktop_audio_devices() {
  AudioDevices devices;
  devices.start_engine = [](const audio::Route& route, std::shared_ptr<audio::AudioShared> rings) {
    return audio::start_audio_engine(route, std::move(rings));
  };
  devices.route_for = [](const std::string& choice) { return audio::route_for(choice); };
  return devices;
}

AudioPipeline::AudioPipeline(asio::any_io_executor executor)
    : executor(executor),
      rings(std::make_shared<audio::AudioShared>()),
      feed(std::make_shared<EngineFeed>()),
      frames(std::make_shared<FrameChannel>(std::move(executor), kFrameChannelCapacity)),
      queued(std::make_shared<std::atomic<std::uint64_t>>(0)) {}

asio::awaitable<Result<StartedAudio>> start_audio(asio::thread_pool& blocking,
                                                  const AudioDevices& devices, audio::Route route,
                                                  std::shared_ptr<audio::AudioShared> rings,
                                                  std::string chosen) {
  auto first = co_await try_engine(blocking, devices, route, rings);
  if (!first) co_return fail(fmt::format("The audio thread failed: {}", first.error()));
  if (first->ok()) co_return StartedAudio{std::move(first->value()), false};
  // Without a sound server no other microphone opens either.
  if (chosen.empty() || route.input != chosen || first->error() == audio::kNoSoundServer) {
    co_return Error{first->error()};
  }

  audio_start_logger()->warn(
      "the chosen microphone did not open ({}); recording the call's instead", first->error());
  auto fallback = co_await find_route(blocking, devices, "");
  auto second = co_await try_engine(blocking, devices, std::move(fallback), rings);
  if (!second) co_return fail(fmt::format("The audio thread failed: {}", second.error()));
  if (!second->ok()) co_return Error{second->error()};
  co_return StartedAudio{std::move(second->value()), true};
}

asio::awaitable<Status> start_pump(asio::thread_pool& blocking, const AudioDevices& devices,
                                   AudioPipeline& pipeline, std::string chosen) {
  auto route = co_await find_route(blocking, devices, chosen);
  auto started = co_await start_audio(blocking, devices, std::move(route), pipeline.rings, chosen);
  if (!started) co_return Error{started.error()};
  pipeline.engine.emplace(std::move(started->engine));
  pipeline.fell_back = started->fell_back;
  FrameSend send = [inner = frame_sender(pipeline.frames), queued = pipeline.queued](AudioFrame f) {
    if (!inner(std::move(f))) return false;
    queued->fetch_add(1);
    return true;
  };
  pipeline.pump = spawn_pump(pipeline.executor, pipeline.rings, pipeline.feed, std::move(send));
  co_return Status{};
}

asio::awaitable<void> close_pipeline(asio::thread_pool& blocking, AudioPipeline& pipeline) {
  if (!pipeline.engine && !pipeline.pump.running()) co_return;
  auto engine = std::move(pipeline.engine);
  pipeline.engine.reset();
  auto pump = std::make_shared<PumpHandle>(std::move(pipeline.pump));
  auto job = [engine = std::make_shared<std::optional<audio::AudioEngine>>(std::move(engine)),
              pump] {
    if (*engine) audio::close_audio_devices(std::move(**engine));
    stop_pump_thread(*pump);
  };
  auto closed = co_await run_blocking(blocking, std::move(job));
  if (!closed) audio_start_logger()->warn("the audio did not close cleanly: {}", closed.error());
}

asio::awaitable<void> end_unused_session(AppState& shared, const Api& api, std::string session_id,
                                         std::int64_t now_ms) {
  auto ended = co_await end_meeting(api, session_id);
  const auto* error = std::get_if<ApiError>(&ended);
  if (error == nullptr) {
    audio_start_logger()->info("meeting {} ended unused", session_id);
    co_return;
  }
  const auto* refused = std::get_if<Refused>(error);
  const bool retry = std::holds_alternative<Unreachable>(*error) ||
                     (refused != nullptr && !is_refusal(refused->status));
  if (!retry) {
    audio_start_logger()->warn("meeting {} not marked ended: {}", session_id,
                               api_error_text(*error));
    co_return;
  }
  const std::string message = std::holds_alternative<Unreachable>(*error)
                                  ? std::get<Unreachable>(*error).message
                                  : api_error_text(*error);
  audio_start_logger()->warn("meeting {} not marked ended: {}; trying again in the background",
                             session_id, message);
  PendingEnd end{session_id, api.origin(), now_ms};
  save_local_state(shared, [&](LocalState& state) { push_pending_end(state.pending_ends, end); });
}

}  // namespace tessavon
