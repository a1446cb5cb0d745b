#pragma once
// Speech models with random weights in whisper.cpp's real file format, made
// from the header, mel filters and vocabulary of vocab-ggml-tiny.bin: every
// tensor is written, so the library decodes with them for real.

#include <cstdint>
#include <filesystem>
#include <optional>

namespace tessavon::testing {

struct SpeechModelShape {
  int state = 64;  // width of both sides
  int heads = 2;
  int layers = 1;     // on each side
  bool q8_0 = false;  // weights quantised to q8_0 (else f16)
  std::uint32_t seed = 1;
  // Every decoder step picks this token (the final layer norm steered).
  std::optional<int> steer_token;
  // The decoder's context in tokens (none: the vocabulary's); a small one
  // keeps a decode that never ends its text to a few steps.
  std::optional<int> text_context;

  static SpeechModelShape base() { return {512, 8, 6, true, 1, std::nullopt, std::nullopt}; }
  static SpeechModelShape small() { return {768, 12, 12, true, 1, std::nullopt, std::nullopt}; }
};

// vocab-ggml-tiny.bin in the test models folder.
std::filesystem::path vocabulary_file();

// Writes a model of `shape` to `path`; aborts the test program when the
// vocabulary file cannot be read.
void write_speech_model(const std::filesystem::path& path, const SpeechModelShape& shape);

}  // namespace tessavon::testing
