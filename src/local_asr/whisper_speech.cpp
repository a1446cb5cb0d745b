// The decoders and the voice detector on whisper.cpp's C API: the one file
// that includes its header.

#include <algorithm>
#include <atomic>
#include <mutex>
#include <system_error>

#include <fmt/format.h>
#include <ggml.h>
#include <whisper.h>

#include "base/log.hpp"
#include "base/utf8_lossy.hpp"
#include "local_asr/decode.hpp"
#include "local_asr/detector.hpp"

namespace tessavon::local_asr {

class SpeechModel {
 public:
  explicit SpeechModel(whisper_context* context) : context_(context) {}
  ~SpeechModel() { whisper_free(context_); }
  SpeechModel(const SpeechModel&) = delete;
  SpeechModel& operator=(const SpeechModel&) = delete;

  whisper_context* context() const { return context_; }

 private:
  whisper_context* context_;
};

namespace {

auto whisper_speech_logger() {
  static auto l = log::get("local_asr::engine");
  return l;
}

void discard_log(ggml_log_level, const char*, void*) {}

bool abandoned(void* flag) {
  return static_cast<const std::atomic<bool>*>(flag)->load();
}

class WhisperDecoder final : public SpeechDecoder {
 public:
  WhisperDecoder(std::shared_ptr<SpeechModel> model, whisper_state* state,
                 std::shared_ptr<const std::atomic<bool>> abandon)
      : model_(std::move(model)), state_(state), abandon_(std::move(abandon)) {}
  // The state goes before its model.
  ~WhisperDecoder() override { whisper_free_state(state_); }

  std::optional<DecodeResult> decode_once(std::span<const float> samples,
                                          const std::optional<std::string>& language, int threads,
                                          std::span<const std::int32_t> prompt) override {
    if (samples.size() < 1'600) return std::nullopt;
    auto params = whisper_full_default_params(WHISPER_SAMPLING_GREEDY);
    params.greedy.best_of = 1;
    params.n_threads = threads;
    params.print_special = false;
    params.print_progress = false;
    params.print_realtime = false;
    params.print_timestamps = false;
    params.no_context = true;
    params.single_segment = true;
    params.suppress_blank = true;
    params.temperature_inc = 0.0f;
    if (!prompt.empty()) {
      params.prompt_tokens = prompt.data();
      params.prompt_n_tokens = static_cast<int>(prompt.size());
    }
    const std::string code = language.value_or("auto");
    params.language = code.c_str();
    params.detect_language = false;
    params.audio_ctx = audio_context_for(samples.size());
    if (abandon_) {
      params.abort_callback = abandoned;
      params.abort_callback_user_data = const_cast<void*>(static_cast<const void*>(abandon_.get()));
    }
    whisper_context* ctx = model_->context();
    int status = whisper_full_with_state(ctx, state_, params, samples.data(),
                                         static_cast<int>(samples.size()));
    if (status != 0) {
      whisper_speech_logger()->debug("a live decode failed: {}",
                                     fmt::format("whisper_full returned {}", status));
      return std::nullopt;
    }
    DecodeResult result;
    std::string raw;
    const int segments = whisper_full_n_segments_from_state(state_);
    for (int i = 0; i < segments; ++i) {
      if (const char* text = whisper_full_get_segment_text_from_state(state_, i)) raw += text;
      const int tokens = whisper_full_n_tokens_from_state(state_, i);
      for (int t = 0; t < tokens; ++t) {
        result.tokens.push_back(whisper_full_get_token_id_from_state(state_, i, t));
      }
      result.no_speech =
          std::max(result.no_speech, whisper_full_get_segment_no_speech_prob_from_state(state_, i));
    }
    result.text = decode_utf8_lossy(raw);
    if (!language) {
      if (const char* detected = whisper_lang_str(whisper_full_lang_id_from_state(state_))) {
        result.language = detected;
      }
    }
    return result;
  }

  LanguageProbabilities look_language(std::span<const float> samples, int threads) override {
    whisper_context* ctx = model_->context();
    if (whisper_pcm_to_mel_with_state(ctx, state_, samples.data(), static_cast<int>(samples.size()),
                                      threads) != 0) {
      whisper_speech_logger()->debug("a language look failed: {}",
                                     "the sound could not be prepared");
      return {};
    }
    std::vector<float> probabilities(static_cast<std::size_t>(whisper_lang_max_id()) + 1, 0.0f);
    if (whisper_lang_auto_detect_with_state(ctx, state_, 0, threads, probabilities.data()) < 0) {
      whisper_speech_logger()->debug("a language look failed: {}",
                                     "the language could not be detected");
      return {};
    }
    LanguageProbabilities pairs;
    for (std::size_t id = 0; id < probabilities.size(); ++id) {
      if (const char* code = whisper_lang_str(static_cast<int>(id))) {
        pairs.emplace_back(code, probabilities[id]);
      }
    }
    return pairs;
  }

 private:
  std::shared_ptr<SpeechModel> model_;
  whisper_state* state_;
  std::shared_ptr<const std::atomic<bool>> abandon_;
};

}  // namespace

void silence_speech_library() {
  static std::once_flag once;
  std::call_once(once, [] {
    whisper_log_set(discard_log, nullptr);
    ggml_log_set(discard_log, nullptr);
  });
}

Result<std::shared_ptr<SpeechModel>> load_speech_model(const std::filesystem::path& path) {
  auto loading_failed = [](std::string why) {
    return internal(fmt::format("the speech model could not be loaded: {}", why));
  };
  std::error_code ec;
  if (!std::filesystem::is_regular_file(path, ec)) {
    return loading_failed(fmt::format("{} is missing", path.string()));
  }
  auto params = whisper_context_default_params();
  params.use_gpu = false;
  whisper_context* context =
      whisper_init_from_file_with_params_no_state(path.string().c_str(), params);
  if (!context) return loading_failed(fmt::format("{} is not a usable model", path.string()));
  return std::make_shared<SpeechModel>(context);
}

std::int32_t end_of_text_token(const SpeechModel& model) {
  return whisper_token_eot(model.context());
}

Result<std::shared_ptr<SpeechDecoder>> make_decoder(
    std::shared_ptr<SpeechModel> model, int threads, std::size_t warm_samples,
    std::shared_ptr<const std::atomic<bool>> abandon) {
  whisper_state* state = whisper_init_state(model->context());
  if (!state) {
    return internal("the speech model could not be set up: its decoding state could not be made");
  }
  auto decoder = std::make_shared<WhisperDecoder>(std::move(model), state, std::move(abandon));
  std::vector<float> silence(warm_samples, 0.0f);
  std::lock_guard guard(decoder->lock);
  (void)decoder->decode_once(silence, std::string("en"), threads, {});
  return std::shared_ptr<SpeechDecoder>(std::move(decoder));
}

// ---- the voice detector --------------------------------------------------------------

namespace {

class WhisperVoiceDetector final : public VoiceDetector {
 public:
  explicit WhisperVoiceDetector(whisper_vad_context* context) : context_(context) {}
  ~WhisperVoiceDetector() override { whisper_vad_free(context_); }

  std::optional<std::vector<float>> probabilities(std::span<const float> samples) override {
    if (!whisper_vad_detect_speech(context_, samples.data(), static_cast<int>(samples.size()))) {
      return std::nullopt;
    }
    const int n = whisper_vad_n_probs(context_);
    const float* probs = whisper_vad_probs(context_);
    if (n <= 0 || !probs) return std::vector<float>{};
    return std::vector<float>(probs, probs + n);
  }

 private:
  whisper_vad_context* context_;
};

}  // namespace

Result<std::unique_ptr<VoiceDetector>> load_voice_detector(const std::filesystem::path& path) {
  auto params = whisper_vad_default_context_params();
  params.n_threads = 1;
  params.use_gpu = false;
  whisper_vad_context* context =
      whisper_vad_init_from_file_with_params(path.string().c_str(), params);
  if (!context) {
    return internal(fmt::format("the voice detector could not be loaded: {}",
                                fmt::format("{} is not a usable detector", path.string())));
  }
  return std::unique_ptr<VoiceDetector>(std::make_unique<WhisperVoiceDetector>(context));
}

}  // namespace tessavon::local_asr
