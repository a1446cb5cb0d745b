// Local speech decoding speed: the real-time factor (decode time / audio
// time) of one line decode with random-weight models of the real base and
// small sizes on 2 threads, beside whisper.cpp's own bench program run on
// the same model file in the same run. Compute does not depend on the
// weights; the models are steered to end every line at once, so a figure is
// the encoder and the first decoder pass: the floor of a line's cost.

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <spdlog/sinks/base_sink.h>
#include <boost/asio/io_context.hpp>

#include "base/log.hpp"
#include "local_asr/decode.hpp"
#include "local_asr/engine.hpp"
#include "support/speech_model.hpp"

namespace {

namespace fs = std::filesystem;
using namespace tessavon;

constexpr int kThreads = 2;

// The run's folder for the models it writes (some 350 MB), removed with
// everything in it when the run ends. The folder's own static object does
// the removing: a separate one at namespace scope would be destroyed after
// the folder's path, which is made later, and remove nothing.
class BenchDir {
 public:
  BenchDir() {
    std::string templ = (fs::temp_directory_path() / "tessavon-speech-bench-XXXXXX").string();
    const char* made = mkdtemp(templ.data());
    if (!made) std::abort();
    path_ = made;
  }
  ~BenchDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  BenchDir(const BenchDir&) = delete;
  BenchDir& operator=(const BenchDir&) = delete;
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

const fs::path& bench_dir() {
  static BenchDir dir;
  return dir.path();
}

fs::path model(bool small) {
  fs::path path = bench_dir() / (small ? "small-q8_0.bin" : "base-q8_0.bin");
  if (!fs::exists(path)) {
    auto shape = small ? testing::SpeechModelShape::small() : testing::SpeechModelShape::base();
    shape.steer_token = 50'257;  // end of text
    testing::write_speech_model(path, shape);
  }
  return path;
}

std::vector<float> noise(std::size_t n) {
  std::mt19937 random(5);
  std::normal_distribution<float> spread(0.0f, 0.05f);
  std::vector<float> out(n);
  for (auto& s : out) s = spread(random);
  return out;
}

// One line decode of range(1) seconds with the base (0) or small (1) model.
void BM_LineDecode(benchmark::State& state) {
  local_asr::silence_speech_library();
  const bool small = state.range(0) == 1;
  const auto seconds = static_cast<std::size_t>(state.range(1));
  auto loaded = local_asr::load_speech_model(model(small));
  if (!loaded) {
    state.SkipWithError(loaded.error().c_str());
    return;
  }
  auto decoder = local_asr::make_decoder(*loaded, kThreads, 16'000, nullptr);
  if (!decoder) {
    state.SkipWithError(decoder.error().c_str());
    return;
  }
  auto samples = noise(seconds * 16'000);
  std::lock_guard guard((*decoder)->lock);
  for (auto _ : state) {
    auto result = (*decoder)->decode_once(samples, std::string("en"), kThreads, {});
    benchmark::DoNotOptimize(result);
  }
  state.counters["rtf"] =
      benchmark::Counter(static_cast<double>(state.iterations()) * static_cast<double>(seconds),
                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  state.SetLabel(small ? "small" : "base");
}
BENCHMARK(BM_LineDecode)
    ->ArgsProduct({{0, 1}, {3, 10, 30}})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3)
    ->UseRealTime();

// whisper.cpp's own bench program on the same file: its encoder time (a
// full 30 s window) and its per-token decode time.
void BM_WhisperOwnBench(benchmark::State& state) {
  const bool small = state.range(0) == 1;
  const std::string command = std::string(TESSAVON_WHISPER_BENCH) + " -ng -t " +
                              std::to_string(kThreads) + " -m " + model(small).string() + " 2>&1";
  double encode_ms = 0, decode_ms = 0;
  for (auto _ : state) {
    FILE* out = popen(command.c_str(), "r");
    if (!out) {
      state.SkipWithError("the whisper.cpp bench program did not run");
      return;
    }
    char line[512];
    while (fgets(line, sizeof line, out)) {
      std::string text(line);
      auto per_run = [&](const char* what) {
        if (text.find(what) == std::string::npos) return -1.0;
        auto at = text.find('(');
        return at == std::string::npos ? -1.0 : std::atof(text.c_str() + at + 1);
      };
      if (double v = per_run("encode time"); v >= 0) encode_ms = v;
      if (double v = per_run("decode time"); v >= 0) decode_ms = v;
    }
    if (pclose(out) != 0 || encode_ms <= 0) {
      state.SkipWithError("the whisper.cpp bench program failed");
      return;
    }
  }
  state.counters["encode_ms"] = encode_ms;
  state.counters["decode_ms_per_token"] = decode_ms;
  state.counters["rtf_30s"] = encode_ms / 30'000.0;
  state.SetLabel(small ? "small" : "base");
}
BENCHMARK(BM_WhisperOwnBench)
    ->Arg(0)
    ->Arg(1)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// Collects the "{} ms behind the call" figures of the engine's line log.
class BehindSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  std::vector<double> figures;

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    std::string text(msg.payload.data(), msg.payload.size());
    auto at = text.find(" ms behind the call");
    if (at == std::string::npos) return;
    auto start = text.rfind("; ", at);
    if (start != std::string::npos) figures.push_back(std::atof(text.c_str() + start + 2));
  }
  void flush_() override {}
};

// Both sides speaking at once, fed in real time (250 ms blocks every
// 250 ms) through the whole engine with the base-size model: how far each
// line's decode ends behind the call, 14 s of sound on each side.
void BM_BehindTheCall(benchmark::State& state) {
  auto sink = std::make_shared<BehindSink>();
  log::add_sink(sink);
  std::vector<float> speech;
  {
    std::mt19937 random(9);
    std::normal_distribution<float> spread(0.0f, 0.1f);
    // Bursts of loud noise and pauses: a detector-free engine cuts them as speech.
    for (int burst = 0; burst < 4; ++burst) {
      for (int i = 0; i < 16'000 * 2; ++i) speech.push_back(spread(random));
      speech.insert(speech.end(), 25'600, 0.0f);  // 1.6 s: the end of a short utterance
    }
  }
  for (auto _ : state) {
    boost::asio::io_context io;
    auto [sender, items] = make_unbounded_channel<LiveItem>(io.get_executor());
    auto loaded = local_asr::load_speech_model(model(false));
    if (!loaded) {
      state.SkipWithError(loaded.error().c_str());
      break;
    }
    local_asr::EngineParts parts;
    parts.decoders.threads = kThreads;
    parts.decoders.end_of_text = local_asr::end_of_text_token(**loaded);
    auto fast = local_asr::make_decoder(*loaded, kThreads, 16'000, parts.abandon);
    if (!fast) {
      state.SkipWithError(fast.error().c_str());
      break;
    }
    parts.decoders.fast = *fast;
    auto engine = local_asr::start_engine_with(std::string("en"), std::move(parts), sender);
    auto next = std::chrono::steady_clock::now();
    for (std::size_t at = 0; at + 4'000 <= speech.size(); at += 4'000) {
      for (auto side : {local_asr::Side::You, local_asr::Side::Others}) {
        local_asr::feed_engine(
            engine, side,
            local_asr::Block(speech.begin() + static_cast<std::ptrdiff_t>(at),
                             speech.begin() + static_cast<std::ptrdiff_t>(at + 4'000)));
      }
      next += std::chrono::milliseconds(250);
      std::this_thread::sleep_until(next);
    }
    local_asr::stop_live_engine(engine);
  }
  log::remove_sink(sink);
  double worst = 0, sum = 0;
  for (double f : sink->figures) {
    worst = std::max(worst, f);
    sum += f;
  }
  state.counters["lines"] = static_cast<double>(sink->figures.size());
  state.counters["behind_ms_mean"] = sink->figures.empty() ? 0 : sum / sink->figures.size();
  state.counters["behind_ms_max"] = worst;
}
BENCHMARK(BM_BehindTheCall)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
