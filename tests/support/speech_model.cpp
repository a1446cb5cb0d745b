#include "support/speech_model.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include <ggml.h>

namespace tessavon::testing {
namespace {

enum class Kind { F32, Conv, Weight };

struct Writer {
  std::ofstream out;
  const SpeechModelShape& shape;
  std::mt19937 random;

  void put_i32(std::int32_t v) { out.write(reinterpret_cast<const char*>(&v), sizeof v); }

  // One tensor: dims, name length, type, sizes, name, data.
  void tensor(const std::string& name, Kind kind, std::vector<std::int32_t> ne, float fill = NAN,
              const std::vector<float>* values = nullptr) {
    std::size_t n = 1;
    for (auto d : ne) n *= static_cast<std::size_t>(d);
    std::vector<float> data(n);
    if (values) {
      data = *values;
    } else if (!std::isnan(fill)) {
      std::fill(data.begin(), data.end(), fill);
    } else {
      std::uniform_real_distribution<float> spread(-0.05f, 0.05f);
      for (auto& v : data) v = spread(random);
    }
    ggml_type type = GGML_TYPE_F32;
    if (kind == Kind::Conv) type = GGML_TYPE_F16;
    if (kind == Kind::Weight) type = shape.q8_0 ? GGML_TYPE_Q8_0 : GGML_TYPE_F16;
    put_i32(static_cast<std::int32_t>(ne.size()));
    put_i32(static_cast<std::int32_t>(name.size()));
    put_i32(static_cast<std::int32_t>(type));
    for (auto d : ne) put_i32(d);
    out.write(name.data(), static_cast<std::streamsize>(name.size()));
    if (type == GGML_TYPE_F32) {
      out.write(reinterpret_cast<const char*>(data.data()),
                static_cast<std::streamsize>(n * sizeof(float)));
    } else if (type == GGML_TYPE_F16) {
      std::vector<ggml_fp16_t> half(n);
      ggml_fp32_to_fp16_row(data.data(), half.data(), static_cast<int64_t>(n));
      out.write(reinterpret_cast<const char*>(half.data()),
                static_cast<std::streamsize>(n * sizeof(ggml_fp16_t)));
    } else {
      const int64_t per_row = ne[0];
      const int64_t rows = static_cast<int64_t>(n) / per_row;
      std::vector<char> packed(ggml_row_size(type, per_row) * static_cast<std::size_t>(rows));
      ggml_quantize_chunk(type, data.data(), packed.data(), 0, rows, per_row, nullptr);
      out.write(packed.data(), static_cast<std::streamsize>(packed.size()));
    }
  }

  void layer(const std::string& prefix, bool cross) {
    const int s = shape.state;
    auto attention = [&](const std::string& p) {
      tensor(p + "_ln.weight", Kind::F32, {s}, 1.0f);
      tensor(p + "_ln.bias", Kind::F32, {s}, 0.0f);
      tensor(p + ".query.weight", Kind::Weight, {s, s});
      tensor(p + ".query.bias", Kind::F32, {s});
      tensor(p + ".key.weight", Kind::Weight, {s, s});
      tensor(p + ".value.weight", Kind::Weight, {s, s});
      tensor(p + ".value.bias", Kind::F32, {s});
      tensor(p + ".out.weight", Kind::Weight, {s, s});
      tensor(p + ".out.bias", Kind::F32, {s});
    };
    tensor(prefix + "mlp_ln.weight", Kind::F32, {s}, 1.0f);
    tensor(prefix + "mlp_ln.bias", Kind::F32, {s}, 0.0f);
    tensor(prefix + "mlp.0.weight", Kind::Weight, {s, 4 * s});
    tensor(prefix + "mlp.0.bias", Kind::F32, {4 * s});
    tensor(prefix + "mlp.2.weight", Kind::Weight, {4 * s, s});
    tensor(prefix + "mlp.2.bias", Kind::F32, {s});
    attention(prefix + "attn");
    if (cross) attention(prefix + "cross_attn");
  }
};

}  // namespace

std::filesystem::path vocabulary_file() {
  return std::filesystem::path(TESSAVON_TEST_MODELS_DIR) / "vocab-ggml-tiny.bin";
}

void write_speech_model(const std::filesystem::path& path, const SpeechModelShape& shape) {
  std::ifstream in(vocabulary_file(), std::ios::binary);
  std::vector<char> vocab((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (vocab.size() < 48) {
    std::fprintf(stderr, "the test vocabulary %s cannot be read\n", vocabulary_file().c_str());
    std::abort();
  }
  std::int32_t header[12];
  std::memcpy(header, vocab.data(), sizeof header);
  // magic, n_vocab, n_audio_ctx, state, heads, layers, n_text_ctx, state, heads, layers, n_mels,
  // ftype
  header[3] = header[7] = shape.state;
  header[4] = header[8] = shape.heads;
  header[5] = header[9] = shape.layers;
  header[11] = shape.q8_0 ? GGML_FTYPE_MOSTLY_Q8_0 : GGML_FTYPE_MOSTLY_F16;
  if (shape.text_context) header[6] = *shape.text_context;
  const int n_vocab = header[1];
  const int n_audio_ctx = header[2];
  const int n_text_ctx = header[6];
  const int n_mels = header[10];

  Writer w{std::ofstream(path, std::ios::binary | std::ios::trunc), shape,
           std::mt19937(shape.seed)};
  w.out.write(reinterpret_cast<const char*>(header), sizeof header);
  w.out.write(vocab.data() + sizeof header,
              static_cast<std::streamsize>(vocab.size() - sizeof header));

  const int s = shape.state;
  w.tensor("encoder.positional_embedding", Kind::F32, {s, n_audio_ctx});
  w.tensor("encoder.conv1.weight", Kind::Conv, {3, n_mels, s});
  w.tensor("encoder.conv1.bias", Kind::F32, {1, s});
  w.tensor("encoder.conv2.weight", Kind::Conv, {3, s, s});
  w.tensor("encoder.conv2.bias", Kind::F32, {1, s});
  w.tensor("encoder.ln_post.weight", Kind::F32, {s}, 1.0f);
  w.tensor("encoder.ln_post.bias", Kind::F32, {s}, 0.0f);
  for (int i = 0; i < shape.layers; ++i) {
    w.layer("encoder.blocks." + std::to_string(i) + ".", false);
  }
  w.tensor("decoder.positional_embedding", Kind::F32, {s, n_text_ctx});
  if (shape.steer_token) {
    // The final norm gives the same vector b at every step; token T's row
    // points along b, every other row is small: T always wins.
    std::vector<float> embedding(static_cast<std::size_t>(s) * n_vocab);
    std::uniform_real_distribution<float> spread(-0.01f, 0.01f);
    for (auto& v : embedding) v = spread(w.random);
    for (int k = 0; k < s; ++k)
      embedding[static_cast<std::size_t>(*shape.steer_token) * s + k] = 1.0f;
    w.tensor("decoder.token_embedding.weight", Kind::Weight, {s, n_vocab}, NAN, &embedding);
    w.tensor("decoder.ln.weight", Kind::F32, {s}, 0.0f);
    w.tensor("decoder.ln.bias", Kind::F32, {s}, 1.0f);
  } else {
    w.tensor("decoder.token_embedding.weight", Kind::Weight, {s, n_vocab});
    w.tensor("decoder.ln.weight", Kind::F32, {s}, 1.0f);
    w.tensor("decoder.ln.bias", Kind::F32, {s}, 0.0f);
  }
  for (int i = 0; i < shape.layers; ++i) {
    w.layer("decoder.blocks." + std::to_string(i) + ".", true);
  }
}

}  // namespace tessavon::testing
