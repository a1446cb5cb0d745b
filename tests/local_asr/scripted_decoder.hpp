#pragma once
// A decoder that answers from a script, for the text-level behaviour of the
// engine: what it was asked (samples, language, prompt) is recorded.

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "local_asr/decode.hpp"

namespace tessavon::local_asr::testing {

struct DecodeCall {
  std::size_t samples = 0;
  std::optional<std::string> language;
  std::vector<std::int32_t> prompt;
};

class ScriptedDecoder final : public SpeechDecoder {
 public:
  using Answer = std::function<std::optional<DecodeResult>(const DecodeCall&)>;

  explicit ScriptedDecoder(Answer answer) : answer_(std::move(answer)) {}
  // Always the same text.
  static std::shared_ptr<ScriptedDecoder> saying(std::string text) {
    return std::make_shared<ScriptedDecoder>([text](const DecodeCall& call) {
      DecodeResult r;
      r.text = text;
      r.tokens = {100, 200};
      if (!call.language) r.language = "en";
      return r;
    });
  }

  std::optional<DecodeResult> decode_once(std::span<const float> samples,
                                          const std::optional<std::string>& language, int,
                                          std::span<const std::int32_t> prompt) override {
    if (samples.size() < 1'600) return std::nullopt;
    DecodeCall call{samples.size(), language, {prompt.begin(), prompt.end()}};
    {
      std::lock_guard guard(calls_lock_);
      calls_.push_back(call);
    }
    return answer_(call);
  }

  LanguageProbabilities look_language(std::span<const float>, int) override {
    std::lock_guard guard(calls_lock_);
    ++looks_;
    return look_;
  }

  void set_look(LanguageProbabilities look) {
    std::lock_guard guard(calls_lock_);
    look_ = std::move(look);
  }
  std::vector<DecodeCall> calls() const {
    std::lock_guard guard(calls_lock_);
    return calls_;
  }
  int looks() const {
    std::lock_guard guard(calls_lock_);
    return looks_;
  }

 private:
  Answer answer_;
  mutable std::mutex calls_lock_;
  std::vector<DecodeCall> calls_;
  LanguageProbabilities look_;
  int looks_ = 0;
};

}  // namespace tessavon::local_asr::testing
