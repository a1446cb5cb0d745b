// The audio upload socket on loopback against the stand-in service: how many
// frames per second it ships and what each costs the process in CPU time,
// and how long a full held queue (120 frames, 30 s of audio) takes to drain
// once the connection is back.

#include <atomic>
#include <chrono>
#include <cstring>
#include <deque>
#include <memory>
#include <thread>

#include <benchmark/benchmark.h>

#include "base/log.hpp"
#include "base/runtime.hpp"
#include "base/task.hpp"
#include "service/stream.hpp"
#include "standin/sockets.hpp"

namespace {

using namespace tessavon;
using standin::SocketServer;
using std::chrono::milliseconds;

AudioFrame frame_of(std::uint32_t n) {
  AudioFrame frame;
  frame.bytes.assign(kFrameBytes, static_cast<std::uint8_t>(n));
  std::memcpy(frame.bytes.data(), &n, sizeof n);
  return frame;
}

// One socket task with its inputs, against `server`.
struct Socket {
  Runtime& rt;
  std::shared_ptr<FrameChannel> frames =
      std::make_shared<FrameChannel>(rt.executor(), kFrameChannelCapacity);
  WatchSender<bool> stop{false};
  std::shared_ptr<std::atomic<std::uint64_t>> sent =
      std::make_shared<std::atomic<std::uint64_t>>(0);
  TaskHandle task;

  Socket(Runtime& runtime, const std::string& url, AudioSocketOptions options) : rt(runtime) {
    auto events = make_unbounded_channel<AudioSocketEvent>(rt.executor()).first;
    task = spawn_task(
        rt.executor(), "audio socket bench",
        [url, frames = frames, events, stop = stop.subscribe(), sent = sent, options]() mutable {
          return run_audio_socket(url, "tok", {}, std::move(frames), std::move(events),
                                  std::move(stop), std::move(sent), std::move(options));
        });
  }

  ~Socket() {
    stop.send(true);
    while (!task.done()) std::this_thread::sleep_for(milliseconds(1));
  }

  void feed(std::uint32_t n) {
    while (!frames->try_send(boost::system::error_code{}, frame_of(n))) std::this_thread::yield();
  }

  void wait_sent(std::uint64_t count) const {
    while (sent->load() < count) std::this_thread::yield();
  }
};

AudioSocketOptions bench_options(Runtime& rt) {
  // The refused attempts' warnings would drown the results.
  log::get("stream")->set_level(spdlog::level::off);
  AudioSocketOptions options;
  options.peer.resolve = system_resolver(rt.blocking());
  return options;
}

// Frames through a standing connection; CPU time is the whole process's
// (the task, the pump's side and the stand-in that reads them).
void BM_AudioSocketFrames(benchmark::State& state) {
  Runtime rt(2, 1);
  SocketServer server;
  Socket socket(rt, server.url("/ws/b/audio-stream?channels=2"), bench_options(rt));
  std::uint32_t n = 0;
  for (auto _ : state) {
    for (int i = 0; i < 120; ++i) socket.feed(n++);
    socket.wait_sent(n);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(n));
  state.SetBytesProcessed(static_cast<std::int64_t>(n) * static_cast<std::int64_t>(kFrameBytes));
  // Seconds of process CPU time per frame.
  state.counters["cpu_per_frame"] = benchmark::Counter(
      static_cast<double>(n), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_AudioSocketFrames)->MeasureProcessCPUTime()->Unit(benchmark::kMillisecond);

// From the peer accepting again to the last of 120 held frames sent.
void BM_AudioSocketHeldDrain(benchmark::State& state) {
  Runtime rt(2, 1);
  for (auto _ : state) {
    SocketServer server;
    server.set_mode(SocketServer::Mode::Refuse);
    auto options = bench_options(rt);
    options.waits.table = {milliseconds(1)};
    Socket socket(rt, server.url("/ws/b/audio-stream?channels=2"), options);
    while (server.connection_count() == 0) std::this_thread::yield();
    for (std::uint32_t n = 0; n < 120; ++n) socket.feed(n);
    // The frames are held once the channel is empty again.
    while (socket.frames->ready()) std::this_thread::yield();
    const auto start = std::chrono::steady_clock::now();
    server.set_mode(SocketServer::Mode::Accept);
    socket.wait_sent(120);
    state.SetIterationTime(
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
  state.SetItemsProcessed(state.iterations() * 120);
}
BENCHMARK(BM_AudioSocketHeldDrain)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
