#include "local_asr/detector.hpp"

#include <cstring>
#include <fstream>
#include <system_error>

#include <fmt/format.h>
#include <whisper.h>

// Linked in from the build's generated assembly (.incbin of the model file).
extern "C" const unsigned char tessavon_detector_model[];
extern "C" const unsigned long long tessavon_detector_model_size;

namespace tessavon::local_asr {
namespace {

namespace fs = std::filesystem;

bool holds_carried_model(const fs::path& path) {
  auto carried = carried_detector_model();
  std::error_code ec;
  if (fs::file_size(path, ec) != carried.size() || ec) return false;
  // A file of the right size can still be damaged, and the library's loader
  // trusts what it reads: compare the bytes.
  std::ifstream in(path, std::ios::binary);
  std::vector<char> bytes(carried.size());
  if (!in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()))) return false;
  return std::memcmp(bytes.data(), carried.data(), carried.size()) == 0;
}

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

std::span<const unsigned char> carried_detector_model() {
  return {tessavon_detector_model, static_cast<std::size_t>(tessavon_detector_model_size)};
}

Result<fs::path> place_detector_model(const fs::path& models_dir) {
  const fs::path path = models_dir / kDetectorFile;
  if (holds_carried_model(path)) return path;
  std::error_code ec;
  fs::create_directories(models_dir, ec);
  if (ec) return internal(fmt::format("the models folder could not be made: {}", ec.message()));
  fs::path part = path;
  part += ".part";
  auto carried = carried_detector_model();
  {
    std::ofstream out(part, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(carried.data()),
              static_cast<std::streamsize>(carried.size()));
    out.close();
    if (!out) {
      fs::remove(part, ec);
      return internal(fmt::format("the voice detector could not be written: {}",
                                  fmt::format("{} could not be written", part.string())));
    }
  }
  fs::rename(part, path, ec);
  if (ec) {
    std::error_code ignored;
    fs::remove(part, ignored);
    return internal(fmt::format("the voice detector could not be written: {}", ec.message()));
  }
  return path;
}

Result<std::unique_ptr<VoiceDetector>> load_voice_detector(const fs::path& path) {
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
