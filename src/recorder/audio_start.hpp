#pragma once
// The audio of a recording while it starts: the rings, the audio engine that
// fills them, the pump that cuts them into frames and the frame channel to
// the audio socket. It opens the chosen microphone and falls back
// to the default input when that fails, and closes everything again when
// the start cannot go on.

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>

#include "audio/engine.hpp"
#include "audio/frame.hpp"
#include "audio/pump.hpp"
#include "audio/route.hpp"
#include "base/result.hpp"

namespace tessavon {

namespace asio = boost::asio;
struct AppState;
class Api;

// How the audio start reaches the devices: the desktop's by default, a
// scripted engine in tests (the sound server cannot fail one listed source
// on demand without races). Both are blocking; they run on the blocking pool.
struct AudioDevices {
  std::function<Result<audio::AudioEngine>(const audio::Route&,
                                           std::shared_ptr<audio::AudioShared>)>
      start_engine;
  std::function<audio::Route(const std::string& choice)> route_for;
};
AudioDevices desktop_audio_devices();

// The audio of one recording while it starts; at success its parts move into
// the recording. The pump runs on `executor`, where the audio socket task
// that reads the frame channel runs too (the run time's audio loop).
struct AudioPipeline {
  explicit AudioPipeline(asio::any_io_executor executor);

  asio::any_io_executor executor;
  std::optional<audio::AudioEngine> engine;
  PumpHandle pump;
  bool fell_back = false;
  std::deque<AudioFrame> held;
  std::shared_ptr<audio::AudioShared> rings;
  std::shared_ptr<EngineFeed> feed;
  std::shared_ptr<FrameChannel> frames;
  // Frames the pump put into the channel.
  std::shared_ptr<std::atomic<std::uint64_t>> queued;
};

struct StartedAudio {
  audio::AudioEngine engine;
  bool fell_back = false;
};

// Starts the engine for `route`; when the chosen microphone was listed and
// did not open, tries the default input once (fell_back).
asio::awaitable<Result<StartedAudio>> start_audio(asio::thread_pool& blocking,
                                                  const AudioDevices& devices, audio::Route route,
                                                  std::shared_ptr<audio::AudioShared> rings,
                                                  std::string chosen);

// The route for the chosen microphone, then the engine, then the pump on the
// pipeline's executor, all into `pipeline`.
asio::awaitable<Status> start_pump(asio::thread_pool& blocking, const AudioDevices& devices,
                                   AudioPipeline& pipeline, std::string chosen);

// Closes the pipeline's engine (at most 3 s) and then joins its pump, on the
// blocking pool, and waits for both.
asio::awaitable<void> close_pipeline(asio::thread_pool& blocking, AudioPipeline& pipeline);

// Ends a granted session whose audio did not start; an unreachable service
// (or a 5xx, 408 or 429) leaves a pending end for the background retry.
asio::awaitable<void> end_unused_session(AppState& shared, const Api& api, std::string session_id,
                                         std::int64_t now_ms);

}  // namespace tessavon
