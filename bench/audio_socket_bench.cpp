// The audio upload socket on loopback against the stand-in service: how many
// frames per second it ships and what each costs the process in CPU time,
// how long a full held queue (120 frames, 30 s of audio) takes to drain once
// the connection is back, and what the client costs at a recording's own
// pace beside a minimal synchronous Beast client sending the same frames
// (and what it cost when the frames came from another thread), over ws and
// over wss.

#include <atomic>
#include <chrono>
#include <cstring>
#include <deque>
#include <future>
#include <memory>
#include <thread>

#include <benchmark/benchmark.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/host_name_verification.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/beast/websocket/stream.hpp>

#include "base/log.hpp"
#include "base/runtime.hpp"
#include "base/task.hpp"
#include "bench_support.hpp"
#include "service/stream.hpp"
#include "standin/sockets.hpp"
#include "standin/standin.hpp"

namespace {

using namespace tessavon;
using bench::bench_options;
using bench::process_context_switches;
using bench::process_cpu_seconds;
using bench::StandinProcess;
using standin::SocketServer;
using std::chrono::milliseconds;

AudioFrame frame_of(std::uint32_t n) {
  AudioFrame frame;
  frame.bytes.assign(kFrameBytes, static_cast<std::uint8_t>(n));
  std::memcpy(frame.bytes.data(), &n, sizeof n);
  return frame;
}

// One socket task with its inputs, fed frames made by `frame_of`.
struct Socket : bench::SocketTask {
  using SocketTask::SocketTask;
  void feed(std::uint32_t n) {
    while (!frames->try_send(frame_of(n))) std::this_thread::yield();
  }
};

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

constexpr auto kFramePeriod = milliseconds(250);

// What one frame cost the client's process, on average.
struct PerFrame {
  double cpu_seconds = 0;
  double context_switches = 0;
};
constexpr char kAudioPath[] = "/ws/b/audio-stream?channels=2";

// Hands `frames` frames to `channel`, frame i at `start` + i × 250 ms, from
// a timer on the executor it runs on, as the pump hands frames over on the
// audio loop; `done` is set after the last.
asio::awaitable<void> feed_on_loop(std::shared_ptr<FrameChannel> channel, int frames,
                                   std::chrono::steady_clock::time_point start,
                                   std::shared_ptr<std::promise<void>> done) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (int i = 1; i <= frames; ++i) {
    timer.expires_at(start + i * kFramePeriod);
    co_await timer.async_wait(asio::use_awaitable);
    channel->try_send(frame_of(static_cast<std::uint32_t>(i)));
  }
  done->set_value();
}

// The process CPU time per frame of the program's socket task (on the
// program's run time), one frame every 250 ms; the connection is up and has
// sent a frame before the count starts. The frames come as the pump gives
// them, on the audio loop where the task runs (`handed_over` false); or as
// they came before the pump and the task ran there: the task on the run
// time's workers, fed from a thread of their own.
// Over wss with `tls`, the client's context.
PerFrame socket_task_per_frame(std::uint16_t port, int frames, bool handed_over,
                               asio::ssl::context* tls = nullptr) {
  Runtime rt;
  auto options = bench_options(rt);
  options.peer.tls = tls;
  Socket socket(rt,
                std::string(tls != nullptr ? "wss" : "ws") +
                    "://127.0.0.1:" + std::to_string(port) + kAudioPath,
                options, handed_over ? rt.executor() : rt.audio_executor());
  socket.feed(0);
  socket.wait_sent(1);
  const double switches = process_context_switches();
  const double before = process_cpu_seconds();
  if (handed_over) {
    auto next = std::chrono::steady_clock::now();
    for (int i = 1; i <= frames; ++i) {
      next += kFramePeriod;
      std::this_thread::sleep_until(next);
      socket.feed(static_cast<std::uint32_t>(i));
    }
  } else {
    auto done = std::make_shared<std::promise<void>>();
    auto fed = done->get_future();
    asio::co_spawn(rt.audio_executor(),
                   feed_on_loop(socket.frames, frames, std::chrono::steady_clock::now(), done),
                   asio::detached);
    fed.wait();
  }
  while (socket.sent->load() < static_cast<std::uint64_t>(frames) + 1) {
    std::this_thread::sleep_for(milliseconds(5));
  }
  return {(process_cpu_seconds() - before) / frames,
          (process_context_switches() - switches) / frames};
}

// The same frames at the same pace through a minimal synchronous Beast
// client on the calling thread: the floor of what one frame can cost.
template <class Stream>
PerFrame minimal_client_frames(Stream& ws, std::uint16_t port, int frames) {
  namespace websocket = boost::beast::websocket;
  ws.auto_fragment(false);
  ws.handshake("127.0.0.1:" + std::to_string(port), kAudioPath);
  ws.text(true);
  ws.write(asio::buffer(auth_message("tok")));
  ws.binary(true);
  auto first = frame_of(0);
  ws.write(asio::buffer(first.bytes));
  const double switches = process_context_switches();
  const double before = process_cpu_seconds();
  auto next = std::chrono::steady_clock::now();
  for (int i = 1; i <= frames; ++i) {
    next += kFramePeriod;
    std::this_thread::sleep_until(next);
    auto frame = frame_of(static_cast<std::uint32_t>(i));
    ws.write(asio::buffer(frame.bytes));
  }
  const double cpu = process_cpu_seconds() - before;
  const double switched = process_context_switches() - switches;
  boost::system::error_code ignored;
  ws.close(websocket::close_code::none, ignored);
  return {cpu / frames, switched / frames};
}

PerFrame minimal_client_per_frame(std::uint16_t port, int frames) {
  asio::io_context io;
  boost::beast::websocket::stream<asio::ip::tcp::socket> ws(io);
  ws.next_layer().connect({asio::ip::make_address("127.0.0.1"), port});
  ws.next_layer().set_option(asio::ip::tcp::no_delay(true));
  return minimal_client_frames(ws, port, frames);
}

// Over wss: the TLS handshake checks the peer's certificate and name, as
// the program's socket does.
PerFrame minimal_wss_client_per_frame(std::uint16_t port, int frames, asio::ssl::context& tls) {
  asio::io_context io;
  boost::beast::websocket::stream<asio::ssl::stream<asio::ip::tcp::socket>> ws(io, tls);
  auto& layer = ws.next_layer();
  layer.next_layer().connect({asio::ip::make_address("127.0.0.1"), port});
  layer.next_layer().set_option(asio::ip::tcp::no_delay(true));
  layer.set_verify_mode(asio::ssl::verify_peer);
  layer.set_verify_callback(asio::ssl::host_name_verification("127.0.0.1"));
  layer.handshake(asio::ssl::stream_base::client);
  return minimal_client_frames(ws, port, frames);
}

// Runs `measure(port)` against a stand-in in a process of its own (wss with
// `certificate`); false, the benchmark skipped, when it did not start.
template <class Measure>
bool against_standin(benchmark::State& state,
                     const standin::CertificateAuthority::Issued* certificate, Measure measure) {
  StandinProcess standin(certificate);
  if (standin.port() == 0) {
    state.SkipWithError("the stand-in process did not start");
    return false;
  }
  measure(standin.port());
  return true;
}

// The client's CPU time per frame at 4 frames a second, the program's socket
// task beside the minimal client, each against a stand-in in another
// process. Run with repetitions; read the medians.
void BM_ClientCpuAt4FramesPerSecond(benchmark::State& state) {
  const int frames = static_cast<int>(state.range(0));
  PerFrame ours;
  PerFrame handed_over;
  PerFrame minimal;
  for (auto _ : state) {
    const bool measured =
        against_standin(
            state, nullptr,
            [&](std::uint16_t port) { minimal = minimal_client_per_frame(port, frames); }) &&
        against_standin(
            state, nullptr,
            [&](std::uint16_t port) { ours = socket_task_per_frame(port, frames, false); }) &&
        against_standin(state, nullptr, [&](std::uint16_t port) {
          handed_over = socket_task_per_frame(port, frames, true);
        });
    if (!measured) return;
  }
  auto ratio = [&minimal](const PerFrame& client) {
    return minimal.cpu_seconds > 0 ? client.cpu_seconds / minimal.cpu_seconds : 0;
  };
  state.counters["socket_task_us_per_frame"] = ours.cpu_seconds * 1e6;
  state.counters["minimal_client_us_per_frame"] = minimal.cpu_seconds * 1e6;
  state.counters["ratio"] = ratio(ours);
  // The task on the workers, fed from another thread, as before the pump
  // and the task ran on the audio loop: what the hand-over costs.
  state.counters["handed_over_ratio"] = ratio(handed_over);
  state.counters["switches_per_frame"] = ours.context_switches;
  state.counters["minimal_switches_per_frame"] = minimal.context_switches;
  state.counters["handed_over_switches_per_frame"] = handed_over.context_switches;
}
BENCHMARK(BM_ClientCpuAt4FramesPerSecond)
    ->Arg(24)
    ->Iterations(1)
    ->Repetitions(5)
    ->Unit(benchmark::kSecond);

// The same over wss, each client trusting a test authority that issued the
// stand-in's certificate: the program's socket task on its run time (the
// whole process's CPU time: the worker, the audio loop and the blocking
// pool) beside the minimal client with the same TLS.
void BM_WssClientCpuAt4FramesPerSecond(benchmark::State& state) {
  const int frames = static_cast<int>(state.range(0));
  const standin::CertificateAuthority authority;
  const auto certificate = authority.issue({"127.0.0.1"});
  asio::ssl::context tls(asio::ssl::context::tls_client);
  tls.add_certificate_authority(asio::buffer(authority.certificate_pem()));
  tls.set_verify_mode(asio::ssl::verify_peer);
  PerFrame ours;
  PerFrame minimal;
  for (auto _ : state) {
    const bool measured = against_standin(state, &certificate,
                                          [&](std::uint16_t port) {
                                            minimal =
                                                minimal_wss_client_per_frame(port, frames, tls);
                                          }) &&
                          against_standin(state, &certificate, [&](std::uint16_t port) {
                            ours = socket_task_per_frame(port, frames, false, &tls);
                          });
    if (!measured) return;
  }
  state.counters["socket_task_us_per_frame"] = ours.cpu_seconds * 1e6;
  state.counters["minimal_client_us_per_frame"] = minimal.cpu_seconds * 1e6;
  state.counters["ratio"] = minimal.cpu_seconds > 0 ? ours.cpu_seconds / minimal.cpu_seconds : 0;
  state.counters["switches_per_frame"] = ours.context_switches;
  state.counters["minimal_switches_per_frame"] = minimal.context_switches;
}
BENCHMARK(BM_WssClientCpuAt4FramesPerSecond)
    ->Arg(24)
    ->Iterations(1)
    ->Repetitions(5)
    ->Unit(benchmark::kSecond);

}  // namespace
