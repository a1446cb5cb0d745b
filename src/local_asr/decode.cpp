#include "local_asr/decode.hpp"

#include <algorithm>
#include <cmath>

#include "local_asr/text.hpp"

namespace tessavon::local_asr {
namespace {

using Duration = std::chrono::steady_clock::duration;

std::string_view as_voted(std::string_view code) {
  return code == "hi" ? "ur" : code;
}

}  // namespace

std::unique_lock<std::mutex> lock_timed(SpeechDecoder& decoder, Duration& waited) {
  auto start = std::chrono::steady_clock::now();
  std::unique_lock guard(decoder.lock);
  waited += std::chrono::steady_clock::now() - start;
  return guard;
}

int audio_context_for(std::size_t samples) {
  const std::size_t frames = samples * 50 / kSampleRate;
  const std::size_t context = (frames + 191) / 64 * 64;
  return static_cast<int>(std::min<std::size_t>(context, 1'500));
}

bool language_allowed(const LanguagePolicy& policy, std::string_view code) {
  if (policy.allowed.empty()) return true;
  return std::find(policy.allowed.begin(), policy.allowed.end(), code) != policy.allowed.end();
}

std::optional<std::string> choose_language(const LanguagePolicy& policy,
                                           const LanguageProbabilities& pairs) {
  std::vector<std::pair<std::string, float>> sums;
  for (const auto& [raw, probability] : pairs) {
    std::string code(as_voted(raw));
    if (!language_allowed(policy, code)) continue;
    auto it =
        std::find_if(sums.begin(), sums.end(), [&](const auto& s) { return s.first == code; });
    if (it == sums.end()) {
      sums.emplace_back(std::move(code), probability);
    } else {
      it->second += probability;
    }
  }
  if (sums.empty()) return std::nullopt;
  // The total order of floats: a NaN sum never wins over a number.
  auto best = std::max_element(sums.begin(), sums.end(), [](const auto& a, const auto& b) {
    if (std::isnan(a.second) || std::isnan(b.second))
      return std::isnan(a.second) && !std::isnan(b.second);
    return a.second < b.second;
  });
  return best->first;
}

std::optional<std::string> most_voted_language(const std::vector<LanguageVote>& votes) {
  const LanguageVote* best = nullptr;
  for (const auto& vote : votes) {
    if (!best || vote.voiced_ms >= best->voiced_ms) best = &vote;
  }
  if (!best) return std::nullopt;
  return best->code;
}

std::optional<std::string> vote_language(LanguagePolicy& policy,
                                         std::optional<std::string> language,
                                         std::uint32_t voiced_ms) {
  if (!language) return std::nullopt;
  std::string code(as_voted(*language));
  if (!language_allowed(policy, code)) return std::nullopt;
  auto before = most_voted_language(policy.votes);
  if (voiced_ms < policy.min_check && !policy.votes.empty()) return std::nullopt;
  auto it = std::find_if(policy.votes.begin(), policy.votes.end(),
                         [&](const auto& v) { return v.code == code; });
  if (it == policy.votes.end()) {
    policy.votes.push_back({code, voiced_ms});
  } else {
    it->voiced_ms += voiced_ms;
  }
  auto after = most_voted_language(policy.votes);
  if (after != before) return after;
  return std::nullopt;
}

std::vector<std::int32_t> next_prompt(const DecodeResult& result, std::int32_t end_of_text) {
  std::string spaced;
  for (auto piece : split_white_space(result.text)) {
    if (!spaced.empty()) spaced += ' ';
    spaced += piece;
  }
  if (collapse_repeats(spaced) != spaced) return {};
  std::vector<std::int32_t> prompt;
  for (auto token : result.tokens) {
    if (token < end_of_text) prompt.push_back(token);
  }
  if (prompt.size() > 64) prompt.erase(prompt.begin(), prompt.end() - 64);
  return prompt;
}

LineDecode decode_line(const Decoders& decoders, const std::optional<std::string>& fixed,
                       const LanguagePolicy* policy, std::span<const float> samples,
                       std::uint32_t voiced_ms, std::span<const std::int32_t> prompt,
                       const std::function<std::chrono::steady_clock::time_point()>& now) {
  LineDecode out;
  SpeechDecoder& decoder = decoders.line ? *decoders.line : *decoders.fast;
  auto look = [&](SpeechDecoder& on) {
    auto guard = lock_timed(on, out.waited);
    return choose_language(*policy, on.look_language(samples, decoders.threads));
  };

  std::optional<std::string> language = fixed;
  if (!fixed && policy) {
    auto start = now();
    auto voted = most_voted_language(policy->votes);
    if (voted && voiced_ms < policy->min_check) {
      language = voted;
    } else {
      std::optional<std::string> quick;
      if (voted && decoders.quick) quick = look(*decoders.quick);
      if (voted && quick == voted) {
        language = voted;
      } else {
        language = look(decoder);
        if (!language) language = voted;
        if (!language && !policy->allowed.empty()) language = policy->allowed.front();
      }
    }
    out.choosing = now() - start;
  }

  auto guard = lock_timed(decoder, out.waited);
  auto start = now();
  out.result = decoder.decode_once(samples, language, decoders.threads, prompt);
  out.decoding = now() - start;
  if (!language && out.result && out.result->language == "hi") {
    start = now();
    out.result = decoder.decode_once(samples, std::string("ur"), decoders.threads, prompt);
    out.again = now() - start;
    out.language = "ur";
    return out;
  }
  out.language = language ? language : (out.result ? out.result->language : std::nullopt);
  return out;
}

}  // namespace tessavon::local_asr
