#include "local_asr/engine.hpp"

#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <cmath>
#include <unordered_set>

#include <fmt/format.h>

#include "base/log.hpp"
#include "local_asr/models.hpp"
#include "local_asr/text.hpp"

namespace tessavon::local_asr {
namespace {

using namespace std::chrono_literals;
using MonoClock = std::chrono::steady_clock;

constexpr std::size_t kWindow = 1'600;               // 100 ms
constexpr std::size_t kDetectorKeep = 9'600;         // 0.6 s
constexpr std::size_t kLongVoice = 64'000;           // 4 s
constexpr std::size_t kSilenceShortVoice = 24'000;   // 1.5 s
constexpr std::size_t kSilenceLongVoice = 9'600;     // 0.6 s
constexpr std::size_t kMaxBuffer = 192'000;          // 12 s
constexpr std::size_t kKeepBeforeSpeech = 8'000;     // 0.5 s
constexpr std::size_t kMinVoice = 4'800;             // 0.3 s
constexpr std::size_t kFirstLookInterval = 6'400;    // 0.4 s
constexpr std::size_t kTrailingSilenceKept = 3'200;  // 0.2 s
constexpr std::size_t kInputBlocks = 100;
constexpr auto kEchoAge = 6s;

auto engine_logger() {
  static auto l = log::get("local_asr::engine");
  return l;
}

long long ms(MonoClock::duration d) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
}

std::uint32_t voiced_ms(std::size_t samples) {
  return static_cast<std::uint32_t>(samples / 16);
}

std::vector<std::string> comparison_words(const std::string& text) {
  std::vector<std::string> words;
  for (auto piece : split_white_space(text)) {
    auto word = comparison_form(piece);
    if (!word.empty()) words.push_back(std::move(word));
  }
  return words;
}

void run_side(LiveSide& side, BlockReceiver<Block>& input, const std::atomic<bool>& stop,
              const Clock& clock) {
  bool first = true;
  while (true) {
    auto before = clock.mono();
    auto next = input.receive_for(100ms);
    if (next.kind == BlockReceiver<Block>::Next::Kind::Item) {
      bool reanchor = first || clock.mono() - before >= 20ms;
      first = false;
      side.advance_clock(next.item->size(), reanchor);
      side.feed(*next.item);
    } else if (next.kind == BlockReceiver<Block>::Next::Kind::Ended) {
      break;
    } else if (stop.load()) {
      break;
    }
  }
  while (auto block = input.try_receive()) {
    side.advance_clock(block->size(), false);
    side.feed(*block);
  }
  side.finish();
  if (side.looks_skipped() > 0) {
    engine_logger()->info("live transcript ({}): {} looks waited for a line", side.label(),
                          side.looks_skipped());
  }
}

}  // namespace

const char* side_label(Side side) {
  return side == Side::You ? "You" : "Others";
}

unsigned available_parallelism() {
  // The processors this process may run on (a CPU set or `taskset` narrows
  // them), not those the computer has: the speech library's threads wait for
  // each other by spinning, so with more of them than the processors it gets
  // every step waits for a thread that is not running.
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  if (sched_getaffinity(0, sizeof(allowed), &allowed) == 0) {
    const int n = CPU_COUNT(&allowed);
    if (n > 0) return static_cast<unsigned>(n);
  }
  return std::thread::hardware_concurrency();
}

int decode_threads(unsigned parallelism) {
  const unsigned n = parallelism == 0 ? 4 : parallelism;
  return std::clamp(static_cast<int>(2 * (n / 4)), 2, 6);
}

float window_level(std::span<const float> samples) {
  if (samples.empty()) return 0.0f;
  float sum = -0.0f;
  for (float s : samples) sum += s * s;
  return std::sqrt(sum / static_cast<float>(samples.size()));
}

// ---- echo ------------------------------------------------------------------------

void EchoRecord::remember(const std::string& text) {
  auto now = clock_->mono();
  std::lock_guard guard(lock_);
  texts_.emplace_back(now, comparison_words(text));
  while (!texts_.empty() && now - texts_.front().first > kEchoAge) texts_.pop_front();
}

bool EchoRecord::is_echo(const std::string& text) const {
  auto words = comparison_words(text);
  if (words.empty()) return false;
  auto now = clock_->mono();
  std::lock_guard guard(lock_);
  for (const auto& [when, said] : texts_) {
    if (now - when > kEchoAge) continue;
    std::unordered_set<std::string> known(said.begin(), said.end());
    std::size_t found = 0;
    for (const auto& word : words) found += known.count(word);
    if (static_cast<float>(found) / static_cast<float>(words.size()) >= 0.6f) return true;
  }
  return false;
}

void EngineCore::send(LiveItem item) {
  std::lock_guard guard(items_lock);
  (void)items.send(std::move(item));  // the recorder has gone: dropped
}

void EngineCore::let_go_of_items() {
  std::lock_guard guard(items_lock);
  items = UnboundedSender<LiveItem>(nullptr);
}

// ---- one side ----------------------------------------------------------------------

LiveSide::LiveSide(Side side, std::shared_ptr<EngineCore> core, const EngineLanguage& language,
                   std::unique_ptr<VoiceDetector> detector)
    : side_(side), core_(std::move(core)), detector_(std::move(detector)) {
  if (const auto* code = std::get_if<std::string>(&language)) {
    fixed_ = *code;
  } else {
    policy_ = LanguagePolicy{std::get<std::vector<std::string>>(language), {}, 3'000};
  }
  buffer_.reserve(208'000);
  window_.reserve(kWindow * 4);
  detector_buffer_.reserve(kDetectorKeep + kWindow);
}

void LiveSide::advance_clock(std::size_t samples, bool reanchor) {
  fed_ += samples;
  if (reanchor) {
    anchor_ = core_->clock->mono() - std::chrono::duration_cast<MonoClock::duration>(
                                         std::chrono::microseconds(fed_ * 1'000'000 / kSampleRate));
  }
}

bool LiveSide::judge_window(std::span<const float> window) {
  const float level = window_level(window);
  if (detector_) {
    detector_buffer_.insert(detector_buffer_.end(), window.begin(), window.end());
    if (detector_buffer_.size() > kDetectorKeep) {
      detector_buffer_.erase(detector_buffer_.begin(),
                             detector_buffer_.end() - static_cast<std::ptrdiff_t>(kDetectorKeep));
    }
    if (level < 0.001f) return false;
    if (auto probabilities = detector_->probabilities(detector_buffer_)) {
      if (probabilities->empty()) return false;
      constexpr std::size_t kLast = (kWindow + 511) / 512;
      auto from =
          probabilities->size() > kLast ? probabilities->end() - kLast : probabilities->begin();
      return *std::max_element(from, probabilities->end()) > 0.35f;
    }
  }
  return level > 0.008f;
}

void LiveSide::feed(std::span<const float> block) {
  buffer_.insert(buffer_.end(), block.begin(), block.end());
  since_look_ += block.size();
  window_.insert(window_.end(), block.begin(), block.end());
  std::size_t at = 0;
  for (; window_.size() - at >= kWindow; at += kWindow) {
    if (judge_window(std::span<const float>(window_).subspan(at, kWindow))) {
      in_speech_ = true;
      voiced_ += kWindow;
      silence_ = 0;
    } else if (in_speech_) {
      silence_ += kWindow;
    }
  }
  window_.erase(window_.begin(), window_.begin() + static_cast<std::ptrdiff_t>(at));

  if (in_speech_) {
    const std::size_t limit = voiced_ < kLongVoice ? kSilenceShortVoice : kSilenceLongVoice;
    if (silence_ >= limit || buffer_.size() >= kMaxBuffer) {
      const std::size_t voiced = voiced_;
      if (auto utterance = cut_utterance()) {
        decide_line(*utterance);
      } else {
        engine_logger()->debug("live transcript ({}): {} ms of voice, too little for a line",
                               label(), voiced_ms(voiced));
        clear_interim();
      }
      return;
    }
    if (voiced_ >= kMinVoice && since_look_ >= look_interval_ && !looks_off_) {
      since_look_ = 0;
      interim_look();
    }
    return;
  }
  if (buffer_.size() > kKeepBeforeSpeech) {
    buffer_.erase(buffer_.begin(), buffer_.end() - static_cast<std::ptrdiff_t>(kKeepBeforeSpeech));
  }
  since_look_ = 0;
}

void LiveSide::clear_interim() {
  if (!interim_) return;
  interim_.reset();
  send(LiveItem{LiveItem::Interim{std::nullopt}});
}

void LiveSide::interim_look() {
  auto& gate = core_->gate;
  if (gate.waiting.load() > 0 || !gate.lock.try_lock()) {
    ++looks_skipped_;
    return;
  }
  std::lock_guard gate_guard(gate.lock, std::adopt_lock);
  const auto start = core_->clock->mono();
  std::optional<std::string> language = fixed_;
  if (!language && policy_) language = most_voted_language(policy_->votes);
  std::optional<DecodeResult> result;
  {
    auto& fast = *core_->decoders.fast;
    std::lock_guard guard(fast.lock);
    result = fast.decode_once(buffer_, language, core_->decoders.threads, {});
  }
  const auto elapsed = core_->clock->mono() - start;
  if (elapsed > 700ms) looks_off_ = true;
  const auto elapsed_us = std::chrono::duration_cast<std::chrono::microseconds>(elapsed).count();
  look_interval_ = std::max<std::size_t>(
      kFirstLookInterval,
      2 * static_cast<std::size_t>(static_cast<double>(elapsed_us) / 1e6 * kSampleRate));
  if (!result) return;
  engine_logger()->debug(
      "live transcript ({}): look at {} ms of voice took {} ms (no-speech {:.2f})", label(),
      voiced_ms(voiced_), ms(elapsed), result->no_speech);
  auto text = clean_decoded_text(result->text, voiced_ms(voiced_), result->no_speech);
  if (!text) return;
  if (side_ == Side::You && core_->echo.is_echo(*text)) return;
  if (interim_ == text) return;
  if (side_ == Side::Others) core_->echo.remember(*text);
  interim_ = *text;
  send(LiveItem{LiveItem::Interim{TranscriptLine{label(), *text}}});
}

std::optional<LiveSide::Utterance> LiveSide::cut_utterance() {
  const std::size_t drop = silence_ > kTrailingSilenceKept ? silence_ - kTrailingSilenceKept : 0;
  Utterance utterance;
  utterance.voiced_ms = voiced_ms(voiced_);
  const bool enough = voiced_ >= kMinVoice;
  if (enough) {
    utterance.samples.assign(buffer_.begin(), buffer_.end() - static_cast<std::ptrdiff_t>(
                                                                  std::min(drop, buffer_.size())));
  }
  buffer_.clear();
  window_.clear();
  in_speech_ = false;
  looks_off_ = false;
  voiced_ = silence_ = since_look_ = 0;
  look_interval_ = kFirstLookInterval;
  if (!enough) return std::nullopt;
  return utterance;
}

void LiveSide::decide_line(const Utterance& utterance) {
  auto* clock = core_->clock;
  const auto began = clock->mono();
  const bool interim_shown = interim_.has_value();
  interim_.reset();
  std::vector<std::int32_t> prompt = std::move(prompt_);
  prompt_.clear();

  auto& gate = core_->gate;
  ++gate.waiting;
  const auto wait_start = clock->mono();
  std::unique_lock gate_guard(gate.lock);
  --gate.waiting;
  const auto gate_wait = clock->mono() - wait_start;
  auto now = [clock] { return clock->mono(); };
  LineDecode decoded = decode_line(core_->decoders, fixed_, policy_ ? &*policy_ : nullptr,
                                   utterance.samples, utterance.voiced_ms, prompt, now);
  gate_guard.unlock();
  decoded.waited += gate_wait;

  std::optional<std::string> text;
  float no_speech = decoded.result ? decoded.result->no_speech : 0.0f;
  if (decoded.result)
    text = clean_decoded_text(decoded.result->text, utterance.voiced_ms, no_speech);
  if (text && side_ == Side::You && core_->echo.is_echo(*text)) text.reset();

  std::string timing = fmt::format("waited {}, language {}, decode {}", ms(decoded.waited),
                                   ms(decoded.choosing), ms(decoded.decoding));
  if (decoded.again) timing += fmt::format(", again {}", ms(*decoded.again));
  if (anchor_) {
    auto last_sample = *anchor_ + std::chrono::duration_cast<MonoClock::duration>(
                                      std::chrono::microseconds(fed_ * 1'000'000 / kSampleRate));
    timing += fmt::format("; {} ms behind the call", ms(clock->mono() - last_sample));
  }
  if (!text) {
    engine_logger()->info(
        "live transcript ({}): a decode of {} ms of voice is not a line ({} ms, "
        "no-speech {:.2f}; {})",
        label(), utterance.voiced_ms, ms(clock->mono() - began), no_speech, timing);
    if (interim_shown) send(LiveItem{LiveItem::Interim{std::nullopt}});
    return;
  }
  ++lines_;
  engine_logger()->info(
      "live transcript ({}): line {} from {} ms of voice ({} ms, no-speech {:.2f}; {})", label(),
      lines_, utterance.voiced_ms, ms(clock->mono() - began), no_speech, timing);
  if (side_ == Side::Others) core_->echo.remember(*text);
  if (policy_) {
    if (auto mostly = vote_language(*policy_, decoded.language, utterance.voiced_ms)) {
      engine_logger()->info("live transcript ({}): mostly {} now", label(), *mostly);
    }
  }
  prompt_ = next_prompt(*decoded.result, core_->decoders.end_of_text);
  send(LiveItem{LiveItem::Final{TranscriptLine{label(), *text}}});
}

void LiveSide::finish() {
  if (in_speech_ && voiced_ >= kMinVoice) {
    if (auto utterance = cut_utterance()) decide_line(*utterance);
  }
}

// ---- the engine --------------------------------------------------------------------

void feed_engine(LiveEngine& engine, Side side, Block block) {
  const auto samples = block.size();
  const auto index = static_cast<std::size_t>(side);
  if (!engine.inputs[index].try_send(std::move(block))) (*engine.skipped)[index] += samples;
}

LiveEngine start_engine_with(const EngineLanguage& language, EngineParts parts,
                             UnboundedSender<LiveItem> items) {
  LiveEngine engine;
  engine.skipped = std::make_shared<std::array<std::atomic<std::uint64_t>, 2>>();
  engine.stop = std::make_shared<std::atomic<bool>>(false);
  engine.abandon = parts.abandon;
  auto core =
      std::make_shared<EngineCore>(std::move(parts.decoders), *parts.clock, std::move(items));
  engine.core = core;
  for (Side side : {Side::You, Side::Others}) {
    const auto index = static_cast<std::size_t>(side);
    auto [sender, receiver] = make_block_queue<Block>(kInputBlocks);
    engine.inputs[index] = std::move(sender);
    if (!parts.spawn[index]) continue;  // its input has no reader: every block is skipped
    auto finished = std::make_shared<std::atomic<bool>>(false);
    auto live_side =
        std::make_shared<LiveSide>(side, core, language, std::move(parts.detectors[index]));
    try {
      std::thread thread([live_side,
                          input = std::make_shared<BlockReceiver<Block>>(std::move(receiver)),
                          stop = engine.stop, finished, clock = parts.clock]() {
        run_side(*live_side, *input, *stop, *clock);
        finished->store(true);
      });
      // Named here rather than by the thread itself, so that the name is
      // there once the start returns. Thread names hold 15 characters on Linux.
      pthread_setname_np(thread.native_handle(),
                         side == Side::You ? "tsv-live-You" : "tsv-live-Others");
      engine.threads.push_back({side, std::move(thread), finished});
    } catch (const std::system_error& e) {
      engine_logger()->warn("a live transcript thread did not start: {}", e.what());
    }
  }
  return engine;
}

Result<LiveEngine> start_live_engine(const EngineLanguage& language,
                                     const std::filesystem::path& fast_model,
                                     const std::optional<std::filesystem::path>& accurate_model,
                                     const std::filesystem::path& models_dir,
                                     UnboundedSender<LiveItem> items) {
  // The speech library was compiled for the build machine's processor: on
  // one without those features it would die on an unknown instruction.
  if (auto missing = missing_cpu_features(); !missing.empty()) {
    return internal(fmt::format("the speech model could not be loaded: {}",
                                "this processor lacks what the speech library was built for"));
  }
  silence_speech_library();
  auto fast = load_speech_model(fast_model);
  if (!fast) return fail(fast.error());
  std::shared_ptr<SpeechModel> accurate;
  if (accurate_model) {
    auto loaded = load_speech_model(*accurate_model);
    if (loaded) {
      accurate = std::move(*loaded);
    } else {
      engine_logger()->warn("{}; lines come from the fast model", loaded.error());
    }
  }
  EngineParts parts;
  parts.decoders.threads = decode_threads(available_parallelism());
  parts.decoders.end_of_text = end_of_text_token(**fast);
  const int threads = parts.decoders.threads;
  auto made = make_decoder(*fast, threads, kSampleRate, parts.abandon);
  if (!made) return fail(made.error());
  parts.decoders.fast = std::move(*made);
  if (accurate) {
    auto line = make_decoder(accurate, threads, kSampleRate, parts.abandon);
    if (line) {
      parts.decoders.line = std::move(*line);
    } else {
      engine_logger()->warn("{}; lines come from the fast model", line.error());
    }
  }
  if (std::holds_alternative<std::vector<std::string>>(language)) {
    auto quick = make_decoder(*fast, threads, 6 * kSampleRate, parts.abandon);
    if (quick) {
      parts.decoders.quick = std::move(*quick);
    } else {
      engine_logger()->warn(
          "the quick language look could not be set up ({}); the line model tells "
          "each line's",
          quick.error());
    }
  }
  int detectors = 0;
  for (Side side : {Side::You, Side::Others}) {
    auto detector = [&]() -> Result<std::unique_ptr<VoiceDetector>> {
      auto path = place_detector_model(models_dir);
      if (!path) return fail(path.error());
      return load_voice_detector(*path);
    }();
    if (detector) {
      parts.detectors[static_cast<std::size_t>(side)] = std::move(*detector);
      ++detectors;
    } else {
      engine_logger()->warn("live transcript ({}): {}; the sound level decides what is speech",
                            side_label(side), detector.error());
    }
  }
  const bool with_line = parts.decoders.line != nullptr;
  auto engine = start_engine_with(language, std::move(parts), std::move(items));
  engine_logger()->info(
      "live transcript on this computer ({}{}, {} threads, voice detector on {} of 2 "
      "sides{})",
      "tessavon-2-light", with_line ? " + small" : "", threads, detectors,
      ", one decode at a time");
  return engine;
}

// How long a stop waits for the sides once it has cut their decodes short.
constexpr std::chrono::milliseconds kAbandonedDecodeWait{2'000};

void stop_live_engine(LiveEngine& engine, std::chrono::milliseconds wait) {
  engine.stop->store(true);
  for (Side side : {Side::You, Side::Others}) {
    const auto skipped = (*engine.skipped)[static_cast<std::size_t>(side)].load();
    if (skipped > 0) {
      engine_logger()->warn(
          "live transcript ({}): {} ms of audio skipped, this computer could not keep "
          "up",
          side_label(side), skipped / 16);
    }
  }
  // The pump may still hold copies of the senders: close ends the inputs for all.
  for (auto& input : engine.inputs) {
    input.close();
    input = BlockSender<Block>();
  }
  auto wait_for_sides = [&](std::chrono::milliseconds bound) {
    const auto deadline = MonoClock::now() + bound;
    while (true) {
      bool all = true;
      for (auto& t : engine.threads) all = all && t.finished->load();
      if (all) return true;
      if (MonoClock::now() >= deadline) return false;
      std::this_thread::sleep_for(20ms);
    }
  };
  // A side still decoding has its decode cut short, which ends it soon.
  if (!wait_for_sides(wait)) {
    engine.abandon->store(true);
    wait_for_sides(kAbandonedDecodeWait);
  }
  for (auto& t : engine.threads) {
    if (!t.thread.joinable()) continue;
    if (t.finished->load()) {
      t.thread.join();
    } else {
      // It owns what it uses and ends by itself.
      engine_logger()->info("live transcript ({}): still decoding at the stop; it ends by itself",
                            side_label(t.side));
      t.thread.detach();
    }
  }
  engine.threads.clear();
  // A side left to end by itself may outlive the recorder's channel and its
  // run time: nothing of it reaches the channel after the stop.
  if (auto core = engine.core.lock()) core->let_go_of_items();
}

}  // namespace tessavon::local_asr
