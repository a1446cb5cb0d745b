#pragma once
// Decoding a buffer of speech and choosing its language: the decoders made
// from the speech models (whisper.cpp behind a small interface, so that
// tests can script one), the language look, the choice among the allowed
// languages, a side's language votes and the token prompt carried from one
// line to the next.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.hpp"

namespace tessavon::local_asr {

inline constexpr std::size_t kSampleRate = 16'000;

struct DecodeResult {
  std::string text;                     // UTF-8, invalid bytes replaced
  std::vector<std::int32_t> tokens;     // every token id of every segment, in order
  std::optional<std::string> language;  // detected, only for an automatic-language decode
  float no_speech = 0.0f;
};

// (code, probability) for every language the model knows.
using LanguageProbabilities = std::vector<std::pair<std::string, float>>;

// A speech model with one decoding state. Each call runs with `lock` held
// by the caller: one decode at a time on a state.
class SpeechDecoder {
 public:
  virtual ~SpeechDecoder() = default;

  // One decode of `samples` (16 kHz mono) in `language` ("auto" when none);
  // none for fewer than 1,600 samples or when the decode fails.
  virtual std::optional<DecodeResult> decode_once(std::span<const float> samples,
                                                  const std::optional<std::string>& language,
                                                  int threads,
                                                  std::span<const std::int32_t> prompt) = 0;

  // The probability of each language for `samples`; empty when it fails.
  virtual LanguageProbabilities look_language(std::span<const float> samples, int threads) = 0;

  std::mutex lock;
};

// Takes `decoder`'s lock, adding the time it waited to `waited`.
std::unique_lock<std::mutex> lock_timed(SpeechDecoder& decoder,
                                        std::chrono::steady_clock::duration& waited);

// The encoder frames of `samples` plus 128, rounded up to a multiple of 64
// (integer arithmetic: the exact floor), at most 1,500.
int audio_context_for(std::size_t samples);

// ---- languages -----------------------------------------------------------------

struct LanguageVote {
  std::string code;
  std::uint32_t voiced_ms = 0;
};

// One side's languages in automatic mode.
struct LanguagePolicy {
  std::vector<std::string> allowed;  // empty: any language
  std::vector<LanguageVote> votes;   // in the order codes were first voted
  std::uint32_t min_check = 3'000;   // ms of voice before a line's language is checked again
};

bool language_allowed(const LanguagePolicy& policy, std::string_view code);

// The allowed code with the largest summed probability ("hi" counts as
// "ur"); none when no pair is allowed.
std::optional<std::string> choose_language(const LanguagePolicy& policy,
                                           const LanguageProbabilities& pairs);

// The vote with the largest voiced total (the later one of equal totals).
std::optional<std::string> most_voted_language(const std::vector<LanguageVote>& votes);

// Counts a line of `voiced_ms` in `language` ("hi" as "ur"; not allowed:
// nothing; under min_check: only when there is no vote yet). Gives the most
// voted language when the line changed it.
std::optional<std::string> vote_language(LanguagePolicy& policy,
                                         std::optional<std::string> language,
                                         std::uint32_t voiced_ms);

// The prompt for a side's next line after `result` became a line: the last
// 64 token ids below `end_of_text`, or none when the text looped.
std::vector<std::int32_t> next_prompt(const DecodeResult& result, std::int32_t end_of_text);

// ---- one line --------------------------------------------------------------------

// The decoders of an engine, shared by both sides.
struct Decoders {
  std::shared_ptr<SpeechDecoder> fast;   // always
  std::shared_ptr<SpeechDecoder> line;   // the accurate model, when it loaded
  std::shared_ptr<SpeechDecoder> quick;  // a second state on the fast model, automatic mode
  std::int32_t end_of_text = 0;
  int threads = 2;
};

struct LineDecode {
  std::optional<DecodeResult> result;
  std::optional<std::string> language;  // what the line was decoded with, or detected
  std::chrono::steady_clock::duration waited{};
  std::chrono::steady_clock::duration choosing{};
  std::chrono::steady_clock::duration decoding{};
  std::optional<std::chrono::steady_clock::duration> again;
};

// Decodes one ended utterance: `fixed` language, or a choice by the side's
// `policy` (quick look, full look), with "hi" decoded again as "ur".
// `now` tells the time for the timings.
LineDecode decode_line(const Decoders& decoders, const std::optional<std::string>& fixed,
                       const LanguagePolicy* policy, std::span<const float> samples,
                       std::uint32_t voiced_ms, std::span<const std::int32_t> prompt,
                       const std::function<std::chrono::steady_clock::time_point()>& now);

// ---- whisper.cpp -----------------------------------------------------------------

// Switches off whatever whisper.cpp and ggml would print (once a process).
void silence_speech_library();

// A whisper.cpp model (context), shared by its decoders.
class SpeechModel;

// Loads a model file; the error is "the speech model could not be loaded: {}".
Result<std::shared_ptr<SpeechModel>> load_speech_model(const std::filesystem::path& path);

std::int32_t end_of_text_token(const SpeechModel& model);

// A fresh state on `model`, warmed with one decode of `warm_samples` zero
// samples in "en"; the error is "the speech model could not be set up: {}".
// A decode stops early once `abandon` is set.
Result<std::shared_ptr<SpeechDecoder>> make_decoder(
    std::shared_ptr<SpeechModel> model, int threads, std::size_t warm_samples,
    std::shared_ptr<const std::atomic<bool>> abandon);

}  // namespace tessavon::local_asr
