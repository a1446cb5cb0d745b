#include "audio/pump.hpp"

#include <algorithm>
#include <cmath>

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include "base/log.hpp"

namespace tessavon {
namespace {

// The pump's lines are known by the recorder's target.
std::shared_ptr<spdlog::logger> pump_logger() {
  return log::get("recorder");
}

constexpr std::uint64_t kDropWarnEvery = 40;

void put_pcm16(std::vector<std::uint8_t>& bytes, std::int16_t value) {
  const auto u = static_cast<std::uint16_t>(value);
  bytes.push_back(static_cast<std::uint8_t>(u & 0xff));
  bytes.push_back(static_cast<std::uint8_t>(u >> 8));
}

std::int16_t pcm16_at(const AudioFrame& frame, std::size_t index) {
  const auto lo = frame.bytes[index * 2];
  const auto hi = frame.bytes[index * 2 + 1];
  return static_cast<std::int16_t>(static_cast<std::uint16_t>(lo | (hi << 8)));
}

// Hands the frame's two sides to the engine, as floats of s16 / 32,768.
void feed_engine(EngineFeed& feed, const AudioFrame& frame) {
  std::lock_guard guard(feed.lock);
  if (!feed.senders) return;
  const std::size_t pairs = frame.bytes.size() / 4;
  std::vector<float> you(pairs);
  std::vector<float> others(pairs);
  for (std::size_t i = 0; i < pairs; ++i) {
    you[i] = static_cast<float>(pcm16_at(frame, 2 * i)) / 32768.0f;
    others[i] = static_cast<float>(pcm16_at(frame, 2 * i + 1)) / 32768.0f;
  }
  auto& s = *feed.senders;
  if (!s.you || !s.you(std::move(you))) {
    if (s.skipped_you) s.skipped_you->fetch_add(pairs);
  }
  if (!s.others || !s.others(std::move(others))) {
    if (s.skipped_others) s.skipped_others->fetch_add(pairs);
  }
}

}  // namespace

std::int16_t to_pcm16(float sample) {
  if (std::isnan(sample)) return 0;
  if (sample > 1.0f) return 32'767;
  if (sample < -1.0f) sample = -1.0f;
  const double scaled =
      sample < 0.0f ? static_cast<double>(sample) * 32768.0 : static_cast<double>(sample) * 32767.0;
  return static_cast<std::int16_t>(std::clamp(std::trunc(scaled), -32768.0, 32767.0));
}

AudioFrame cut_frame(audio::AudioShared& shared, std::size_t pairs) {
  std::vector<float> mic(pairs, 0.0f);
  std::vector<float> meeting(pairs, 0.0f);
  shared.mic.padded += pairs - shared.mic.take_front(mic);
  shared.meeting.padded += pairs - shared.meeting.take_front(meeting);
  AudioFrame frame;
  frame.bytes.reserve(pairs * 4);
  for (std::size_t i = 0; i < pairs; ++i) {
    put_pcm16(frame.bytes, to_pcm16(mic[i]));
    put_pcm16(frame.bytes, to_pcm16(meeting[i]));
  }
  return frame;
}

std::vector<AudioFrame> cut_whole_frames(audio::AudioShared& shared) {
  std::vector<AudioFrame> frames;
  while (std::max(shared.mic.size(), shared.meeting.size()) >= kFramePairs) {
    frames.push_back(cut_frame(shared, kFramePairs));
  }
  return frames;
}

namespace {

void watch_side(SideWatch& watch, const audio::SampleRing& ring) {
  if (ring.arrived != watch.arrived) {
    watch.arrived = ring.arrived;
    watch.quiet_passes = 0;
  } else if (watch.quiet_passes < kQuietPasses) {
    ++watch.quiet_passes;
  }
}

}  // namespace

std::vector<AudioFrame> cut_frames_in_step(audio::AudioShared& shared, SideWatches& watches) {
  watch_side(watches.mic, shared.mic);
  watch_side(watches.meeting, shared.meeting);
  std::vector<AudioFrame> frames;
  while (true) {
    const std::size_t mic = shared.mic.size();
    const std::size_t meeting = shared.meeting.size();
    const bool both = mic >= kFramePairs && meeting >= kFramePairs;
    const bool mic_alone = mic >= kFramePairs && watches.meeting.quiet_passes >= kQuietPasses;
    const bool meeting_alone = meeting >= kFramePairs && watches.mic.quiet_passes >= kQuietPasses;
    if (!both && !mic_alone && !meeting_alone) break;
    frames.push_back(cut_frame(shared, kFramePairs));
  }
  return frames;
}

LastFrame take_last_frame(audio::AudioShared& shared) {
  LastFrame out;
  std::lock_guard guard(shared.lock);
  const std::size_t n = std::min(std::max(shared.mic.size(), shared.meeting.size()), kFramePairs);
  if (n > 0) out.frame = cut_frame(shared, n);
  out.trimmed = shared.mic.trimmed + shared.meeting.trimmed;
  return out;
}

FrameSend frame_sender(std::shared_ptr<FrameChannel> channel) {
  return [channel = std::move(channel)](AudioFrame frame) {
    return channel->try_send(std::move(frame));
  };
}

std::size_t pump_pass(audio::AudioShared& shared, EngineFeed& feed, const FrameSend& send,
                      std::uint64_t& dropped, SideWatches* watches) {
  std::vector<AudioFrame> frames;
  {
    std::lock_guard guard(shared.lock);
    frames = watches ? cut_frames_in_step(shared, *watches) : cut_whole_frames(shared);
  }
  const std::size_t cut = frames.size();
  for (auto& frame : frames) {
    feed_engine(feed, frame);
    if (!send(std::move(frame))) {
      if (dropped % kDropWarnEvery == 0) {
        pump_logger()->warn("audio frames dropped: the socket task is not keeping up ({} so far)",
                            dropped + 1);
      }
      ++dropped;
    }
  }
  return cut;
}

namespace {

// The pump's loop on its executor: a pass, then a wait of 50 ms, until a
// pass has seen the stop flag. Its state ends when the last pass is done or
// when the executor's context lets the waiting pass go unrun.
class PumpLoop : public std::enable_shared_from_this<PumpLoop> {
 public:
  PumpLoop(const boost::asio::any_io_executor& executor, std::shared_ptr<PumpState> state,
           std::shared_ptr<audio::AudioShared> shared, std::shared_ptr<EngineFeed> feed,
           FrameSend send)
      : timer_(executor),
        state_(std::move(state)),
        shared_(std::move(shared)),
        feed_(std::move(feed)),
        send_(std::move(send)) {}
  PumpLoop(const PumpLoop&) = delete;
  PumpLoop& operator=(const PumpLoop&) = delete;

  ~PumpLoop() {
    std::lock_guard guard(state_->lock);
    state_->ended = true;
    state_->changed.notify_all();
  }

  void pass() {
    const bool stopping = state_->stop.load(std::memory_order_acquire);
    pump_pass(*shared_, *feed_, send_, dropped_, stopping ? nullptr : &watches_);
    if (stopping) return;  // the last reference goes with this handler
    timer_.expires_after(kPumpPeriod);
    timer_.async_wait([self = shared_from_this()](boost::system::error_code) { self->pass(); });
  }

 private:
  boost::asio::steady_timer timer_;
  std::shared_ptr<PumpState> state_;
  std::shared_ptr<audio::AudioShared> shared_;
  std::shared_ptr<EngineFeed> feed_;
  FrameSend send_;
  std::uint64_t dropped_ = 0;
  SideWatches watches_;
};

}  // namespace

PumpHandle& PumpHandle::operator=(PumpHandle&& other) noexcept {
  if (this != &other) {
    release();
    state_ = std::move(other.state_);
  }
  return *this;
}

void PumpHandle::release() {
  if (state_) state_->stop.store(true, std::memory_order_release);
  state_.reset();
}

PumpHandle spawn_pump(boost::asio::any_io_executor executor,
                      std::shared_ptr<audio::AudioShared> shared, std::shared_ptr<EngineFeed> feed,
                      FrameSend send) {
  auto state = std::make_shared<PumpState>();
  auto loop = std::make_shared<PumpLoop>(executor, state, std::move(shared), std::move(feed),
                                         std::move(send));
  boost::asio::post(executor, [loop = std::move(loop)] { loop->pass(); });
  return PumpHandle(std::move(state));
}

void stop_pump_thread(PumpHandle& pump) {
  if (!pump.state_) return;
  auto state = std::move(pump.state_);
  state->stop.store(true, std::memory_order_release);
  std::unique_lock lock(state->lock);
  state->changed.wait(lock, [&] { return state->ended; });
}

}  // namespace tessavon
