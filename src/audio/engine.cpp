#include "audio/engine.hpp"

#include <pthread.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <system_error>

#include <fmt/format.h>

#include "base/log.hpp"

namespace tessavon::audio {

using platform::CaptureStream;
using platform::Deadline;
using platform::is_no_answer;

namespace detail {

// What the engine's handle, its thread and its callbacks share. The thread
// and the handle each hold a reference, so whichever ends last frees it.
struct EngineCore {
  // The stop channel and the streams' failures, as bits of one word that the
  // audio thread waits on. Posting neither locks nor allocates, so the
  // sound server's thread can post a failure.
  static constexpr std::uint32_t kStop = 1;
  static constexpr std::uint32_t kSenderGone = 2;
  static constexpr std::uint32_t kMicFailed = 4;
  static constexpr std::uint32_t kSystemFailed = 8;
  std::atomic<std::uint32_t> events{0};

  void post(std::uint32_t bit) {
    events.fetch_or(bit);
    events.notify_all();
  }

  // The error slot: the first stream error of this engine.
  mutable std::mutex slot_lock;
  std::optional<std::string> error_slot;

  // The result channel: the thread's one report, or that it ended without one.
  std::mutex result_lock;
  std::condition_variable result_ready;
  std::optional<Result<Route>> result;
  bool ended = false;

  void send(Result<Route> outcome) {
    std::lock_guard guard(result_lock);
    result.emplace(std::move(outcome));
    result_ready.notify_all();
  }

  // Set as the thread's last step; the close polls it.
  std::atomic<bool> finished{false};

  void mark_ended() {
    {
      std::lock_guard guard(result_lock);
      ended = true;
      result_ready.notify_all();
    }
    finished = true;
  }
};

}  // namespace detail

using detail::EngineCore;

namespace {

auto engine_log() {
  return log::get("audio::engine");
}
auto loopback_log() {
  return log::get("audio::engine::loopback");
}

constexpr const char* kMicrophoneLabel = "The microphone";
constexpr const char* kComputerSoundLabel = "The computer's sound";
constexpr std::uint32_t kSystemRate = 48'000;

// A capture stream with the feed its callbacks fill; the feed outlives the stream.
struct OpenStream {
  std::unique_ptr<CaptureFeed> feed;
  std::unique_ptr<CaptureStream> stream;

  void close(Deadline deadline) {
    if (stream) (void)stream->close(deadline);
    stream.reset();
    feed.reset();
  }
};

Error no_answer() {
  return internal(std::string(platform::kServerNoAnswer));
}

// What a failed call on the server means for the start when the server
// itself is the trouble: no answer in time, or no server to answer (which
// the log tells apart from a missing microphone).
std::optional<Error> server_trouble(const std::string& error) {
  if (is_no_answer(error)) return no_answer();
  if (!platform::is_no_server(error)) return std::nullopt;
  engine_log()->warn("the sound server could not be reached: {}", error);
  return fail(kNoSoundServer);
}

// Opens the microphone, then the computer's sound; the opened route or the
// first failure's sentence (the bare no-answer text when the server is silent).
Result<Route> open_streams(EngineCore& core, const Route& route,
                           const std::shared_ptr<AudioShared>& shared,
                           platform::AudioServer& server, Deadline deadline, OpenStream& mic,
                           OpenStream& system) {
  const std::string kNoMicrophone = "No microphone was found on this computer.";

  // The first input whose name is exactly the one asked for, else the default.
  std::optional<platform::SoundInput> device;
  if (route.input && !route.input->empty()) {
    auto inputs = server.inputs(deadline);
    if (!inputs) {
      if (auto trouble = server_trouble(inputs.error())) return *trouble;
    }
    if (inputs) {
      for (auto& input : *inputs) {
        if (!input.name.empty() && input.name == *route.input) {
          device = std::move(input);
          break;
        }
      }
    }
  }
  if (!device) {
    auto fallback = server.default_input(deadline);
    if (!fallback) {
      if (auto trouble = server_trouble(fallback.error())) return *trouble;
      engine_log()->warn("the default input could not be read: {}", fallback.error());
      return fail(kNoMicrophone);
    }
    if (!*fallback) return fail(kNoMicrophone);
    device = std::move(**fallback);
  }

  mic.feed = std::make_unique<CaptureFeed>(Side::Microphone, shared, device->rate, device->channels,
                                           &core);
  auto made = server.make_capture({device->id, device->rate, device->channels, device->layout,
                                   /*stay_on_device=*/true},
                                  *mic.feed, deadline);
  if (!made) {
    if (auto trouble = server_trouble(made.error())) return *trouble;
    return fail(fmt::format("{} could not be opened: {}", kMicrophoneLabel, made.error()));
  }
  mic.stream = std::move(*made);
  auto started = mic.stream->start(deadline);
  if (!started) {
    if (auto trouble = server_trouble(started.error())) return *trouble;
    return fail(fmt::format(
        "The microphone could not be opened ({}). Check it in the system's sound settings.",
        started.error()));
  }
  engine_log()->info("microphone open: {}", device->name);

  auto monitor = server.default_monitor(deadline);
  if (!monitor) {
    if (auto trouble = server_trouble(monitor.error())) return *trouble;
    return fail(fmt::format("System audio capture could not be configured: {}", monitor.error()));
  }
  if (!*monitor) return fail("No sound output was found to capture the call's audio from.");
  system.feed = std::make_unique<CaptureFeed>(Side::ComputerSound, shared, kSystemRate,
                                              (*monitor)->channels, &core);
  made = server.make_capture({(*monitor)->id, kSystemRate, (*monitor)->channels, "",
                              /*stay_on_device=*/false},
                             *system.feed, deadline);
  if (!made) {
    if (auto trouble = server_trouble(made.error())) return *trouble;
    return fail(fmt::format("System audio capture could not be configured: {}", made.error()));
  }
  system.stream = std::move(*made);
  started = system.stream->start(deadline);
  if (!started) {
    if (auto trouble = server_trouble(started.error())) return *trouble;
    return fail(fmt::format("System audio capture did not start: {}", started.error()));
  }
  loopback_log()->info("system audio capture open (PulseAudio)");

  Route opened;
  if (!device->name.empty()) opened.input = device->name;
  return opened;
}

// Logs a stream's failure and keeps it in the error slot unless an earlier
// one is already there.
void report_failure(EngineCore& core, const char* label, const OpenStream& open,
                    const std::shared_ptr<spdlog::logger>& logger) {
  std::string reason = open.stream ? open.stream->failure() : std::string();
  logger->warn("{} stream error: {}", label, reason);
  // A lost sound server ends both streams, and the server's thread tells
  // their failures one after the other, in either order: the user is told of
  // the microphone whichever came first, so that one cause reads the same.
  if (platform::is_no_server(reason)) label = kMicrophoneLabel;
  std::lock_guard guard(core.slot_lock);
  if (!core.error_slot) core.error_slot = fmt::format("{} stopped: {}", label, reason);
}

// Waits for the stop message (or for the handle to be gone), taking the
// streams' failures as they come.
void wait_for_stop(EngineCore& core, const OpenStream& mic, const OpenStream& system) {
  std::uint32_t handled = 0;
  for (;;) {
    std::uint32_t events = core.events.load();
    std::uint32_t fresh = events & ~handled;
    if (fresh & EngineCore::kMicFailed) report_failure(core, kMicrophoneLabel, mic, engine_log());
    if (fresh & EngineCore::kSystemFailed) {
      report_failure(core, kComputerSoundLabel, system, loopback_log());
    }
    handled = events;
    if (events & (EngineCore::kStop | EngineCore::kSenderGone)) return;
    core.events.wait(events);
  }
}

// The body of "tessavon-audio". It sends exactly one report, except when the
// sound server does not answer in time: then it ends without one, and the
// starter says that the devices did not answer.
void audio_thread_main(const std::shared_ptr<EngineCore>& core, const Route& route,
                       const std::shared_ptr<AudioShared>& shared, platform::AudioServer& server,
                       Deadline deadline, std::chrono::milliseconds server_wait) {
  OpenStream mic;
  OpenStream system;
  // At the close the thread gives the server as long as at the start; the
  // closer may stop waiting for it sooner and leave it to end by itself.
  auto close_both = [&] {
    Deadline until = std::chrono::steady_clock::now() + server_wait;
    system.close(until);
    mic.close(until);
  };
  auto outcome = open_streams(*core, route, shared, server, deadline, mic, system);
  if (!outcome) {
    close_both();  // before the report, so that the starter's join is short
    if (!is_no_answer(outcome.error())) core->send(std::move(outcome));
    return;
  }
  core->send(std::move(outcome));
  wait_for_stop(*core, mic, system);
  close_both();
}

}  // namespace

// ---- the handle ---------------------------------------------------------------

AudioEngine::AudioEngine(std::shared_ptr<detail::EngineCore> core, std::thread thread, Route route,
                         EngineTimings timings)
    : core_(std::move(core)),
      thread_(std::move(thread)),
      route_(std::move(route)),
      timings_(timings) {}

AudioEngine::AudioEngine(AudioEngine&&) noexcept = default;

AudioEngine& AudioEngine::operator=(AudioEngine&& other) noexcept {
  if (this != &other) {
    release();
    core_ = std::move(other.core_);
    thread_ = std::move(other.thread_);
    route_ = std::move(other.route_);
    timings_ = other.timings_;
  }
  return *this;
}

AudioEngine::~AudioEngine() {
  release();
}

void AudioEngine::release() {
  // The stop sender goes: the thread closes what it opened and ends by itself.
  if (core_) core_->post(EngineCore::kSenderGone);
  if (thread_.joinable()) thread_.detach();
  core_.reset();
}

std::optional<std::string> AudioEngine::error() const {
  if (!core_) return std::nullopt;
  std::lock_guard guard(core_->slot_lock);
  return core_->error_slot;
}

Result<AudioEngine> start_audio_engine(const Route& route, std::shared_ptr<AudioShared> shared) {
  return start_audio_engine(route, std::move(shared), platform::audio_server());
}

Result<AudioEngine> start_audio_engine(const Route& route, std::shared_ptr<AudioShared> shared,
                                       std::shared_ptr<platform::AudioServer> server,
                                       EngineTimings timings) {
  auto core = std::make_shared<EngineCore>();
  const Deadline deadline = std::chrono::steady_clock::now() + timings.start;
  std::thread thread;
  try {
    // The thread owns what it uses, so that it can outlive this call and the handle.
    thread = std::thread([core, route, shared = std::move(shared), server = std::move(server),
                          deadline, server_wait = timings.start] {
      pthread_setname_np(pthread_self(), "tessavon-audio");
      try {
        audio_thread_main(core, route, shared, *server, deadline, server_wait);
      } catch (...) {
        // Nothing of the thread's may escape it; the starter or the close
        // sees that it ended.
      }
      core->mark_ended();
    });
  } catch (const std::system_error& e) {
    return fail(fmt::format("The audio thread could not start: {}", e.what()));
  }

  std::unique_lock lock(core->result_lock);
  core->result_ready.wait_until(lock, deadline, [&] { return core->result || core->ended; });
  if (core->result && core->result->ok()) {
    Route opened = core->result->value();
    lock.unlock();
    return AudioEngine(std::move(core), std::move(thread), std::move(opened), timings);
  }
  if (core->result) {
    std::string error = core->result->error();
    lock.unlock();
    thread.join();  // it has closed what it opened before it reported
    return fail(std::move(error));
  }
  lock.unlock();
  // Too late: drop the stop sender, so that the thread, once it gets this
  // far, closes what it opened and ends by itself.
  core->post(EngineCore::kSenderGone);
  thread.detach();
  return fail("The audio devices did not answer in time.");
}

void close_audio_devices(AudioEngine engine) {
  if (!engine.core_) return;
  engine.core_->post(EngineCore::kStop);
  const auto began = std::chrono::steady_clock::now();
  while (!engine.core_->finished &&
         std::chrono::steady_clock::now() - began < engine.timings_.close) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  if (engine.core_->finished) {
    if (engine.thread_.joinable()) engine.thread_.join();
  } else {
    engine_log()->warn("the audio devices did not close within {} s; carrying on without them",
                       std::chrono::duration<double>(engine.timings_.close).count());
    if (engine.thread_.joinable()) engine.thread_.detach();
  }
}

// ---- the capture callbacks ------------------------------------------------------

void downmix_mono(std::span<const float> interleaved, std::uint16_t channels,
                  std::vector<float>& out) {
  if (channels <= 1) {
    out.insert(out.end(), interleaved.begin(), interleaved.end());
    return;
  }
  const float scale = 1.0f / static_cast<float>(channels);
  const std::size_t frames = interleaved.size() / channels;
  for (std::size_t f = 0; f < frames; ++f) {
    float sum = -0.0f;
    for (std::size_t c = 0; c < channels; ++c) sum += interleaved[f * channels + c];
    out.push_back(sum * scale);
  }
}

CaptureFeed::CaptureFeed(Side side, std::shared_ptr<AudioShared> shared, std::uint32_t rate,
                         std::uint16_t channels, detail::EngineCore* core)
    : side_(side), shared_(std::move(shared)), channels_(channels), core_(core) {
  // A device that reports 0 Hz passes its samples through unchanged.
  resampler_.from_rate = rate <= 1 ? 1 : rate;
  resampler_.to_rate = rate == 0 ? 1 : kRingRate;
  const std::size_t width = channels > 1 ? channels : 1;
  // One pass appends at most ceil(to × frames / from) samples to the resampled buffer.
  const std::size_t by_rate = kResampledCapacity * resampler_.from_rate / resampler_.to_rate;
  piece_frames_ =
      std::max<std::size_t>(1, std::min({kInterleavedCapacity / width, kMonoCapacity, by_rate}));
  interleaved_.reserve(kInterleavedCapacity);
  mono_.reserve(kMonoCapacity);
  resampled_.reserve(kResampledCapacity);
}

void CaptureFeed::process() {
  mono_.clear();
  downmix_mono(interleaved_, channels_, mono_);
  resampled_.clear();
  resample_linear(resampler_, mono_, resampled_);
  std::lock_guard guard(shared_->lock);
  if (side_ == Side::Microphone) {
    push_mic_samples(*shared_, resampled_);
  } else {
    push_samples(*shared_, resampled_);
  }
}

void CaptureFeed::on_failure() {
  if (core_ == nullptr) return;
  core_->post(side_ == Side::Microphone ? EngineCore::kMicFailed : EngineCore::kSystemFailed);
}

}  // namespace tessavon::audio
