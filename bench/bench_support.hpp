#pragma once
// What the benchmarks share: the process's CPU clock and the stand-in's
// socket server in a process of its own, whose CPU time is then not counted
// as the program's.

#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/ssl/context.hpp>

#include "audio/frame.hpp"
#include "audio/rings.hpp"
#include "base/log.hpp"
#include "base/runtime.hpp"
#include "base/task.hpp"
#include "base/unbounded_channel.hpp"
#include "base/watch.hpp"
#include "service/stream.hpp"
#include "standin/sockets.hpp"
#include "standin/standin.hpp"

namespace tessavon::bench {

inline double process_cpu_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// The context switches of all the process's threads so far, voluntary (a
// thread went to sleep: each wake-up of a thread ends one) and not.
inline double process_context_switches() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_nvcsw + usage.ru_nivcsw);
}

// A stand-in socket server (reading until the client closes) in a child
// process; it ends with this object; wss with `certificate` when given.
// Start it before the process has threads of its own that hold locks the
// child might need.
class StandinProcess {
 public:
  explicit StandinProcess(const standin::CertificateAuthority::Issued* certificate = nullptr) {
    int port_pipe[2];
    int hold_pipe[2];
    if (::pipe(port_pipe) != 0) return;
    if (::pipe(hold_pipe) != 0) {
      ::close(port_pipe[0]);
      ::close(port_pipe[1]);
      return;
    }
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(port_pipe[0]);
      ::close(hold_pipe[1]);
      asio::ssl::context* tls = nullptr;  // left to the exit, as the server
      if (certificate != nullptr) {
        tls = new asio::ssl::context(asio::ssl::context::tls_server);
        tls->use_certificate_chain(asio::buffer(certificate->certificate_pem));
        tls->use_private_key(asio::buffer(certificate->key_pem), asio::ssl::context::pem);
      }
      auto* server = new standin::SocketServer(tls);
      const std::uint16_t port = server->port();
      (void)!::write(port_pipe[1], &port, sizeof port);
      char c = 0;
      while (::read(hold_pipe[0], &c, 1) > 0) {
      }
      ::_exit(0);
    }
    ::close(port_pipe[1]);
    ::close(hold_pipe[0]);
    hold_ = hold_pipe[1];
    if (pid_ < 0 || ::read(port_pipe[0], &port_, sizeof port_) != sizeof port_) port_ = 0;
    ::close(port_pipe[0]);
  }
  ~StandinProcess() {
    if (hold_ >= 0) ::close(hold_);
    if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
  }
  StandinProcess(const StandinProcess&) = delete;
  StandinProcess& operator=(const StandinProcess&) = delete;

  // 0 when the child did not start.
  std::uint16_t port() const { return port_; }

 private:
  pid_t pid_ = -1;
  int hold_ = -1;
  std::uint16_t port_ = 0;
};

inline AudioSocketOptions bench_options(Runtime& rt) {
  // The refused attempts' warnings would drown the results.
  log::get("stream")->set_level(spdlog::level::off);
  AudioSocketOptions options;
  options.peer.resolve = system_resolver(rt.blocking());
  return options;
}

// Takes what the rings hold, as the pump does every 50 ms, and adds what
// each side gave to `mic` and `call`.
inline void drain(audio::AudioShared& shared, std::vector<float>& piece, std::uint64_t& mic,
                  std::uint64_t& call) {
  std::lock_guard guard(shared.lock);
  mic += shared.mic.take_front(piece);
  call += shared.meeting.take_front(piece);
}

// Drains the rings every 50 ms until both sides deliver at full rate: at
// least 95 % of real time over two half-second windows in a row. A capture
// stream (a null sink's monitor above all) starts slowly, and counting from
// its start would halve the cost per second. Gives the seconds it took, or
// a negative value when that did not happen within `limit`.
inline double wait_full_rate(audio::AudioShared& shared,
                             std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  using clock = std::chrono::steady_clock;
  constexpr auto kWindow = std::chrono::milliseconds(500);
  constexpr double kFull = 0.95 * audio::kRingRate * 0.5;
  std::vector<float> piece(audio::kRingSamples);
  const auto start = clock::now();
  int full_windows = 0;
  while (clock::now() - start < limit) {
    std::uint64_t mic = 0;
    std::uint64_t call = 0;
    const auto window_end = clock::now() + kWindow;
    while (clock::now() < window_end) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      drain(shared, piece, mic, call);
    }
    const bool full = static_cast<double>(mic) >= kFull && static_cast<double>(call) >= kFull;
    full_windows = full ? full_windows + 1 : 0;
    if (full_windows == 2) return std::chrono::duration<double>(clock::now() - start).count();
  }
  return -1;
}

// One socket task of the program with its inputs, streaming to `url`, on
// `executor`: the run time's audio loop as in the program when none is given.
struct SocketTask {
  Runtime& rt;
  asio::any_io_executor executor;
  std::shared_ptr<FrameChannel> frames =
      std::make_shared<FrameChannel>(executor, kFrameChannelCapacity);
  WatchSender<bool> stop{false};
  std::shared_ptr<std::atomic<std::uint64_t>> sent =
      std::make_shared<std::atomic<std::uint64_t>>(0);
  TaskHandle task;

  SocketTask(Runtime& runtime, const std::string& url, AudioSocketOptions options,
             asio::any_io_executor on = {})
      : rt(runtime), executor(on ? std::move(on) : runtime.audio_executor()) {
    auto events = make_unbounded_channel<AudioSocketEvent>(rt.executor()).first;
    task = spawn_task(
        executor, "audio socket bench",
        [url, frames = frames, events, stop = stop.subscribe(), sent = sent, options]() mutable {
          return run_audio_socket(url, "tok", {}, std::move(frames), std::move(events),
                                  std::move(stop), std::move(sent), std::move(options));
        });
  }

  ~SocketTask() {
    stop.send(true);
    while (!task.done()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }

  void wait_sent(std::uint64_t count) const {
    while (sent->load() < count) std::this_thread::yield();
  }
};

}  // namespace tessavon::bench
