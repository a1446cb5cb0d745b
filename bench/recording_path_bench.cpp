// The recording path on the desktop's sound server (run inside
// scripts/with-desktop): the audio engine capturing the virtual microphone
// and the default sink's monitor, the pump cutting frames and the socket
// task shipping them to the stand-in. It is that path alone, not the whole
// program while it records: the recorder's loop, the live transcript, the
// pages and the windows, the call watch and the program's idle work come on
// top of it, so the program recording costs more than these figures.
// - BM_RecordingPath: the process's CPU time per second of audio, counted
//   once both streams deliver at full rate, with the stand-in in a process
//   of its own; and the zeros the pump put in a side's place per minute
//   while tones play on both sides. Beside it, over the same seconds, two
//   `parec | sox` pipelines capture the same sources and convert them to
//   16 kHz mono: their CPU time and the ratio of ours to theirs.
// - BM_MicrophoneToSocketLatency: from a short burst written to the player
//   of the microphone's feed to the stand-in reading the frame that holds
//   it (the player's own 10 ms buffer included), p50 and p95.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "audio/engine.hpp"
#include "audio/pump.hpp"
#include "audio_reference.hpp"
#include "bench_support.hpp"

extern char** environ;

namespace {

using namespace tessavon;
using bench::process_cpu_seconds;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr char kAudioPath[] = "/ws/b/audio-stream?channels=2";
constexpr int kPlayerRate = 16'000;

bool in_private_session(benchmark::State& state) {
  // Elsewhere this would open the user's own microphone.
  if (std::getenv("TESSAVON_DESKTOP_SESSION") != nullptr) return true;
  state.SkipWithError("needs the private desktop session: run inside scripts/with-desktop");
  return false;
}

// A `pacat` playing raw s16le 16 kHz mono into `sink` with `latency_ms` of
// buffer, from `file` or, when it is empty, from a pipe whose writing end
// goes to `*input`.
pid_t spawn_player(const std::string& sink, int latency_ms, const std::string& file, int* input) {
  std::vector<std::string> args = {"pacat",
                                   "--playback",
                                   "--device=" + sink,
                                   "--raw",
                                   "--format=s16le",
                                   "--channels=1",
                                   "--rate=16000",
                                   "--latency-msec=" + std::to_string(latency_ms)};
  if (!file.empty()) args.push_back(file);
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  int fds[2] = {-1, -1};
  if (file.empty()) {
    if (::pipe2(fds, O_CLOEXEC) != 0) return -1;
    posix_spawn_file_actions_adddup2(&actions, fds[0], 0);
  }
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  const int rc = posix_spawnp(&pid, "pacat", &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (file.empty()) {
    ::close(fds[0]);
    if (rc != 0) {
      ::close(fds[1]);
      return -1;
    }
    ::fcntl(fds[1], F_SETFL, O_NONBLOCK);
    *input = fds[1];
  }
  return rc == 0 ? pid : -1;
}

void end_player(pid_t pid) {
  if (pid <= 0) return;
  ::kill(pid, SIGTERM);
  ::waitpid(pid, nullptr, 0);
}

std::vector<std::int16_t> tone(double hz, double seconds, double amplitude) {
  std::vector<std::int16_t> out(static_cast<std::size_t>(seconds * kPlayerRate));
  for (std::size_t i = 0; i < out.size(); ++i) {
    out[i] = static_cast<std::int16_t>(
        amplitude * 32767.0 * std::sin(2.0 * M_PI * hz * static_cast<double>(i) / kPlayerRate));
  }
  return out;
}

// Tones played from files by players of their own: nothing of them runs in
// this process.
class TonePlayers {
 public:
  explicit TonePlayers(double seconds) {
    dir_ =
        std::filesystem::temp_directory_path() / ("tessavon-bench-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
    play("mic_feed", tone(440, seconds, 0.5));
    play("call_sink", tone(1'000, seconds, 0.5));
  }
  ~TonePlayers() {
    for (pid_t pid : players_) end_player(pid);
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }
  TonePlayers(const TonePlayers&) = delete;
  TonePlayers& operator=(const TonePlayers&) = delete;

 private:
  void play(const std::string& sink, const std::vector<std::int16_t>& samples) {
    const auto file = dir_ / (sink + ".raw");
    std::ofstream(file, std::ios::binary)
        .write(reinterpret_cast<const char*>(samples.data()),
               static_cast<std::streamsize>(samples.size() * sizeof(std::int16_t)));
    // A player's usual buffer: a small one would wake the capture far more often.
    players_.push_back(spawn_player(sink, 100, file.string(), nullptr));
  }

  std::filesystem::path dir_;
  std::vector<pid_t> players_;
};

// The audio engine on the session's defaults (the virtual microphone and the
// default sink's monitor), the pump and the socket task, streaming to `port`.
struct RecordingPath {
  std::shared_ptr<audio::AudioShared> shared = std::make_shared<audio::AudioShared>();
  std::optional<audio::AudioEngine> engine;
  std::optional<bench::SocketTask> socket;
  PumpHandle pump;
  double ramp = -1;  // seconds until both streams delivered at full rate
  std::string error;

  RecordingPath(Runtime& rt, std::uint16_t port) {
    auto started = audio::start_audio_engine(audio::Route{}, shared);
    if (!started) {
      error = started.error();
      return;
    }
    engine.emplace(std::move(*started));
    ramp = bench::wait_full_rate(*shared);
    if (ramp < 0) {
      error = "the capture streams never delivered at full rate";
      return;
    }
    socket.emplace(rt, "ws://127.0.0.1:" + std::to_string(port) + kAudioPath,
                   bench::bench_options(rt));
    pump = spawn_pump(rt.audio_executor(), shared, std::make_shared<EngineFeed>(),
                      frame_sender(socket->frames));
  }

  ~RecordingPath() {
    stop_pump_thread(pump);
    socket.reset();
    if (engine) audio::close_audio_devices(std::move(*engine));
  }

  // The zeros put in each side's place so far.
  std::pair<std::uint64_t, std::uint64_t> padded() const {
    std::lock_guard guard(shared->lock);
    return {shared->mic.padded, shared->meeting.padded};
  }
};

void BM_RecordingPath(benchmark::State& state) {
  if (!in_private_session(state)) return;
  const auto seconds = static_cast<double>(state.range(0));
  // Before this process has threads of its own.
  bench::StandinProcess standin;
  if (standin.port() == 0) {
    state.SkipWithError("the stand-in process did not start");
    return;
  }
  TonePlayers tones(seconds + 40);
  bench::ParecSoxPipelines reference;
  if (!reference.running()) {
    state.SkipWithError("the parec | sox pipelines did not start (pactl, parec or sox missing?)");
    return;
  }
  Runtime rt;
  RecordingPath path(rt, standin.port());
  if (!path.error.empty()) {
    state.SkipWithError(path.error.c_str());
    return;
  }
  double cpu = 0;
  double reference_cpu = 0;
  double audio_s = 0;
  std::uint64_t mic_zeros = 0;
  std::uint64_t call_zeros = 0;
  std::uint64_t frames = 0;
  for (auto _ : state) {
    const auto [mic0, call0] = path.padded();
    const auto sent0 = path.socket->sent->load();
    const auto start = Clock::now();
    const double before = process_cpu_seconds();
    const double reference_before = reference.cpu_seconds();
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    cpu += process_cpu_seconds() - before;
    reference_cpu += reference.cpu_seconds() - reference_before;
    audio_s += std::chrono::duration<double>(Clock::now() - start).count();
    const auto [mic1, call1] = path.padded();
    mic_zeros += mic1 - mic0;
    call_zeros += call1 - call0;
    frames += path.socket->sent->load() - sent0;
  }
  state.counters["cpu_ms_per_audio_s"] = 1000 * cpu / audio_s;
  state.counters["parec_sox_ms_per_audio_s"] = 1000 * reference_cpu / audio_s;
  state.counters["ratio_to_parec_sox"] = reference_cpu > 0 ? cpu / reference_cpu : 0;
  state.counters["mic_zeros_per_min"] = 60 * static_cast<double>(mic_zeros) / audio_s;
  state.counters["call_zeros_per_min"] = 60 * static_cast<double>(call_zeros) / audio_s;
  state.counters["frames_per_s"] = static_cast<double>(frames) / audio_s;
  state.counters["ramp_s"] = path.ramp;
  state.SetLabel("the recording path alone, not the whole program");
}
BENCHMARK(BM_RecordingPath)->Arg(60)->Iterations(1)->Repetitions(3)->Unit(benchmark::kSecond);

// The microphone's feed, written in real time in 10 ms pieces of silence;
// `mark` puts a 20 ms burst in the next piece and notes when it was written.
// The pipe to the player is kept nearly empty (a piece is skipped while it
// holds more than two), so that a burst waits behind no backlog.
class MarkedMicrophone {
 public:
  MarkedMicrophone() {
    pid_ = spawn_player("mic_feed", 10, "", &input_);
    if (pid_ > 0) thread_ = std::thread([this] { run(); });
  }
  ~MarkedMicrophone() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (input_ >= 0) ::close(input_);
    end_player(pid_);
  }
  MarkedMicrophone(const MarkedMicrophone&) = delete;
  MarkedMicrophone& operator=(const MarkedMicrophone&) = delete;

  bool playing() const { return pid_ > 0; }
  void mark() { marked_ = true; }
  std::vector<Clock::time_point> marks() const {
    std::lock_guard guard(lock_);
    return marks_;
  }

 private:
  void run() {
    constexpr std::size_t kPiece = kPlayerRate / 100;
    const std::vector<std::int16_t> silence(kPiece, 0);
    const auto burst = tone(1'000, 0.02, 0.8);
    auto next = Clock::now();
    while (!stop_) {
      next += milliseconds(10);
      std::this_thread::sleep_until(next);
      int queued = 0;
      ::ioctl(input_, FIONREAD, &queued);
      if (queued > static_cast<int>(2 * kPiece * sizeof(std::int16_t))) continue;
      const auto& piece = marked_.exchange(false) ? burst : silence;
      if (&piece == &burst) {
        std::lock_guard guard(lock_);
        marks_.push_back(Clock::now());
        next += milliseconds(10);
      }
      (void)!::write(input_, piece.data(), piece.size() * sizeof(std::int16_t));
    }
  }

  pid_t pid_ = -1;
  int input_ = -1;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> marked_{false};
  mutable std::mutex lock_;
  std::vector<Clock::time_point> marks_;
};

// Whether the microphone's side (the even samples) of a frame is loud.
bool loud_microphone(const std::string& bytes) {
  for (std::size_t i = 0; i + 1 < bytes.size(); i += 4) {
    const auto sample = static_cast<std::int16_t>(static_cast<std::uint16_t>(
        static_cast<unsigned char>(bytes[i]) | (static_cast<unsigned char>(bytes[i + 1]) << 8)));
    if (std::abs(sample) > 8'000) return true;
  }
  return false;
}

double percentile(std::vector<double> values, double p) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const auto index = static_cast<std::size_t>(p * static_cast<double>(values.size() - 1) + 0.5);
  return values[std::min(index, values.size() - 1)];
}

void BM_MicrophoneToSocketLatency(benchmark::State& state) {
  if (!in_private_session(state)) return;
  const int markers = static_cast<int>(state.range(0));
  // In this process: its CPU time is not looked at here, and it notes when
  // each frame with a loud microphone side arrives.
  standin::SocketServer server;
  std::mutex lock;
  std::vector<Clock::time_point> loud_arrivals;
  server.set_script([&](standin::SocketServer::Session& session, std::size_t) {
    while (auto message = session.read()) {
      const auto now = Clock::now();
      if (message->text || !loud_microphone(message->bytes)) continue;
      std::lock_guard guard(lock);
      loud_arrivals.push_back(now);
    }
  });
  MarkedMicrophone microphone;
  if (!microphone.playing()) {
    state.SkipWithError("pacat did not start");
    return;
  }
  Runtime rt;
  RecordingPath path(rt, server.port());
  if (!path.error.empty()) {
    state.SkipWithError(path.error.c_str());
    return;
  }
  std::mt19937 random(7);
  std::uniform_int_distribution<int> gap(900, 1'300);  // spreads the bursts over the frame
  for (auto _ : state) {
    for (int i = 0; i < markers; ++i) {
      std::this_thread::sleep_for(milliseconds(gap(random)));
      microphone.mark();
    }
    std::this_thread::sleep_for(milliseconds(1'500));
  }
  // Each burst to the first loud frame after it; a burst cut across two
  // frames is counted once.
  std::vector<double> latencies;
  std::vector<Clock::time_point> arrivals;
  {
    std::lock_guard guard(lock);
    arrivals = loud_arrivals;
  }
  std::size_t next = 0;
  Clock::time_point last_match{};
  for (const auto mark : microphone.marks()) {
    while (next < arrivals.size() &&
           (arrivals[next] <= mark || arrivals[next] < last_match + milliseconds(100))) {
      ++next;
    }
    if (next == arrivals.size()) break;
    if (arrivals[next] - mark > milliseconds(900)) continue;  // lost: not this burst's frame
    last_match = arrivals[next];
    latencies.push_back(std::chrono::duration<double, std::milli>(arrivals[next] - mark).count());
  }
  state.counters["p50_ms"] = percentile(latencies, 0.5);
  state.counters["p95_ms"] = percentile(latencies, 0.95);
  state.counters["bursts_heard"] = static_cast<double>(latencies.size());
  state.counters["bursts"] = static_cast<double>(microphone.marks().size());
  state.SetLabel("the recording path alone, not the whole program");
}
BENCHMARK(BM_MicrophoneToSocketLatency)->Arg(40)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
