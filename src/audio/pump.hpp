#pragma once
// The audio pump: every 50 ms it cuts whole 250 ms frames out of a
// recording's two rings and hands each to the audio socket's frame channel
// and, when the local speech engine runs, to the engine's two inputs. It runs
// on the run time's audio loop (the thread "tessavon-pump"), where the audio
// socket task also runs, so that a frame reaches the socket's write without
// waking another thread. It never waits on a consumer: a frame that finds no
// room is dropped and counted.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "audio/frame.hpp"
#include "audio/rings.hpp"

namespace tessavon {

// Samples per side in one frame.
inline constexpr std::size_t kFramePairs = 4'000;
inline constexpr auto kPumpPeriod = std::chrono::milliseconds(50);

// One sample as signed 16-bit: NaN gives 0, the negative half is scaled by
// 32,768 and the rest by 32,767, truncated and clamped.
std::int16_t to_pcm16(float sample);

// Takes up to `pairs` samples from the front of both rings (a side that runs
// out gives zeros) and writes them as interleaved pairs, microphone first.
// Called with `shared.lock` held.
AudioFrame cut_frame(audio::AudioShared& shared, std::size_t pairs);

// Cuts whole frames while the larger ring holds at least 4,000 samples: all
// there is, as the stop's last pass takes it. Called with `shared.lock` held.
std::vector<AudioFrame> cut_whole_frames(audio::AudioShared& shared);

// What a running pump remembers of one side between its passes: how much had
// arrived at the last pass, and for how many passes nothing more has come.
struct SideWatch {
  std::uint64_t arrived = 0;
  unsigned quiet_passes = 0;
};
struct SideWatches {
  SideWatch mic;
  SideWatch meeting;
};
// After this many passes without a sample (half a second) a side counts as
// quiet: its stream has stopped, and the other side's frames go on without
// it, its place filled with zeros.
inline constexpr unsigned kQuietPasses = 10;

// Cuts whole frames while both rings hold at least 4,000 samples, so that
// the two samples of every pair come from one instant: a side still on its
// way (the sound server hands over each stream's share of a backlog in
// turns) is waited for, not filled with zeros. Only a side that has gone
// quiet is padded. Called with `shared.lock` held, once a pass.
std::vector<AudioFrame> cut_frames_in_step(audio::AudioShared& shared, SideWatches& watches);

// What is left in the rings at the stop, as one short frame of as many pairs
// as the larger ring holds (at most 4,000); none when both are empty. Takes
// the lock itself. `trimmed` is the sum of the rings' trimmed counters.
struct LastFrame {
  std::optional<AudioFrame> frame;
  std::uint64_t trimmed = 0;
};
LastFrame take_last_frame(audio::AudioShared& shared);

// The hand-over to the local speech engine, empty until the engine runs.
struct EngineFeed {
  // Hands one block to an input of the engine without waiting; false when
  // the input is full or the engine has gone.
  using BlockSend = std::function<bool(std::vector<float>)>;
  struct Senders {
    BlockSend you;     // the microphone
    BlockSend others;  // the call
    std::shared_ptr<std::atomic<std::uint64_t>> skipped_you;
    std::shared_ptr<std::atomic<std::uint64_t>> skipped_others;
  };
  std::mutex lock;
  std::optional<Senders> senders;
};

// The frame channel's sending side as the pump sees it.
using FrameSend = std::function<bool(AudioFrame)>;
// A `FrameSend` over the channel: false when it is full or closed, never
// while it has room (also while the socket task is busy connecting).
FrameSend frame_sender(std::shared_ptr<FrameChannel> channel);

// One pass of the pump: cut the whole frames under the lock (in step with
// `watches`; without, all there is, as at the stop), then hand each to the
// engine feed and to `send`. Gives the number of frames cut; `dropped`
// counts the frames `send` refused (warned at 1, 41, 81 ...).
std::size_t pump_pass(audio::AudioShared& shared, EngineFeed& feed, const FrameSend& send,
                      std::uint64_t& dropped, SideWatches* watches = nullptr);

// What the pump's loop and its handle share: the stop flag, and whether the
// loop has ended (after the pass that saw the flag, or when its run time
// dropped it unrun).
struct PumpState {
  std::atomic<bool> stop{false};
  std::mutex lock;
  std::condition_variable changed;
  bool ended = false;  // under `lock`
};

// The pump's handle. Dropping it sets the stop flag and lets the loop end by
// itself; `stop_pump_thread` sets it and waits for the loop's last pass.
class PumpHandle {
 public:
  PumpHandle() = default;
  explicit PumpHandle(std::shared_ptr<PumpState> state) : state_(std::move(state)) {}
  PumpHandle(PumpHandle&&) noexcept = default;
  PumpHandle& operator=(PumpHandle&& other) noexcept;
  ~PumpHandle() { release(); }

  // Started and not yet stopped by `stop_pump_thread`.
  bool running() const { return state_ != nullptr; }

 private:
  friend void stop_pump_thread(PumpHandle& pump);
  void release();
  std::shared_ptr<PumpState> state_;
};

// Starts the pump's passes on `executor` (the run time's audio loop in the
// program): one at once, then one 50 ms after the end of each, cutting the
// frames in step, until a pass has seen the stop flag; that pass still
// sends every whole frame there is.
PumpHandle spawn_pump(boost::asio::any_io_executor executor,
                      std::shared_ptr<audio::AudioShared> shared, std::shared_ptr<EngineFeed> feed,
                      FrameSend send);

// Sets the stop flag and waits for the pump's last pass (which has sent
// every whole frame). Blocking, and the pump's executor must still run:
// callers run it on the blocking pool.
void stop_pump_thread(PumpHandle& pump);

}  // namespace tessavon
