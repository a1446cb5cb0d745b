#pragma once
// The voice detector: the Silero model the program carries, written into
// the models folder and loaded from there, telling for each 512-sample
// chunk how likely it holds speech.

#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "base/result.hpp"

namespace tessavon::local_asr {

inline constexpr std::string_view kDetectorFile = "ggml-silero-v6.2.0.bin";

// The detector's model as the program carries it (885,098 bytes).
std::span<const unsigned char> carried_detector_model();

// Makes sure the models folder holds the carried detector model, writing it
// through "{}.part" when the file there differs. Errors: "the models folder
// could not be made: {}", "the voice detector could not be written: {}".
Result<std::filesystem::path> place_detector_model(const std::filesystem::path& models_dir);

class VoiceDetector {
 public:
  virtual ~VoiceDetector() = default;
  // The speech probability of each 512-sample chunk of `samples`; none
  // when the detector fails.
  virtual std::optional<std::vector<float>> probabilities(std::span<const float> samples) = 0;
};

// Loads the detector with one thread and no GPU; the error is "the voice
// detector could not be loaded: {}".
Result<std::unique_ptr<VoiceDetector>> load_voice_detector(const std::filesystem::path& path);

}  // namespace tessavon::local_asr
