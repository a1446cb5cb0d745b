#pragma once
// Sound files for the speech tests.

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "support/temp_dir.hpp"

namespace tessavon::local_asr::testing {

namespace fs = std::filesystem;

// The samples of a mono 16-bit PCM WAV file, as floats at its own rate.
inline std::vector<float> read_wav(const fs::path& path, int& rate) {
  std::string bytes = ::tessavon::testing::read_file(path);
  std::vector<float> samples;
  std::size_t at = 12;
  while (at + 8 <= bytes.size()) {
    std::uint32_t size;
    std::memcpy(&size, bytes.data() + at + 4, 4);
    std::string id = bytes.substr(at, 4);
    if (id == "fmt ") {
      std::memcpy(&rate, bytes.data() + at + 12, 4);
    } else if (id == "data") {
      std::size_t n = std::min<std::size_t>(size, bytes.size() - at - 8) / 2;
      for (std::size_t i = 0; i < n; ++i) {
        std::int16_t s;
        std::memcpy(&s, bytes.data() + at + 8 + 2 * i, 2);
        samples.push_back(static_cast<float>(s) / 32768.0f);
      }
      break;
    }
    at += 8 + size + (size & 1);
  }
  return samples;
}

// Linear interpolation to 16 kHz (enough for a detector test).
inline std::vector<float> to_16k(const std::vector<float>& in, int rate) {
  if (rate <= 0 || rate == 16'000) return in;
  std::vector<float> out;
  const double step = static_cast<double>(rate) / 16'000.0;
  for (double pos = 0; pos + 1 < static_cast<double>(in.size()); pos += step) {
    auto i = static_cast<std::size_t>(pos);
    double f = pos - static_cast<double>(i);
    out.push_back(static_cast<float>(in[i] * (1 - f) + in[i + 1] * f));
  }
  return out;
}

// jfk.wav from the test models folder, 16 kHz.
inline std::vector<float> jfk_samples() {
  int rate = 0;
  return read_wav(fs::path(TESSAVON_TEST_MODELS_DIR) / "jfk.wav", rate);
}

}  // namespace tessavon::local_asr::testing
