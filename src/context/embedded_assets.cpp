#include "context/embedded_assets.hpp"

#include <brotli/decode.h>

#include <algorithm>
#include <array>
#include <memory>

namespace tessavon::context {
namespace {

constexpr std::size_t kPiece = 4096;

template <class Row>
const Row* find_by_path(std::span<const Row> rows, std::string_view path) {
  auto it = std::lower_bound(rows.begin(), rows.end(), path,
                             [](const Row& row, std::string_view p) { return row.path < p; });
  if (it == rows.end() || it->path != path) return nullptr;
  return &*it;
}

}  // namespace

std::optional<std::string> decompress_stream(std::span<const unsigned char> stream) {
  std::unique_ptr<BrotliDecoderState, decltype(&BrotliDecoderDestroyInstance)> state(
      BrotliDecoderCreateInstance(nullptr, nullptr, nullptr), &BrotliDecoderDestroyInstance);
  if (!state) return std::nullopt;
  std::string out;
  std::array<std::uint8_t, kPiece> piece;
  std::size_t offset = 0;
  for (;;) {
    const std::size_t in_size = std::min(kPiece, stream.size() - offset);
    std::size_t available_in = in_size;
    const std::uint8_t* next_in = stream.data() + offset;
    BrotliDecoderResult result;
    do {
      std::size_t available_out = piece.size();
      std::uint8_t* next_out = piece.data();
      result = BrotliDecoderDecompressStream(state.get(), &available_in, &next_in, &available_out,
                                             &next_out, nullptr);
      out.append(reinterpret_cast<const char*>(piece.data()), piece.size() - available_out);
    } while (result == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT);
    offset += in_size - available_in;
    if (result == BROTLI_DECODER_RESULT_SUCCESS) {
      // Bytes after the end of the stream are not part of a sound file.
      if (offset != stream.size()) return std::nullopt;
      return out;
    }
    if (result == BROTLI_DECODER_RESULT_ERROR) return std::nullopt;
    // Needs more input: a stream that has none left ended early.
    if (offset >= stream.size()) return std::nullopt;
  }
}

std::optional<std::string> EmbeddedAssets::get(std::string_view path) const {
  const StoredAsset* asset = find_by_path(table_->assets, path);
  if (asset == nullptr) return std::nullopt;
  return decompress_stream({asset->data, asset->size});
}

void EmbeddedAssets::iterate(
    const std::function<void(std::string_view, std::span<const unsigned char>)>& fn) const {
  for (const auto& asset : table_->assets) fn(asset.path, {asset.data, asset.size});
}

std::vector<std::string> EmbeddedAssets::script_hashes(std::string_view path) const {
  std::vector<std::string> out(table_->global_hashes.begin(), table_->global_hashes.end());
  if (const PageHashes* page = find_by_path(table_->pages, path)) {
    out.insert(out.end(), page->hashes.begin(), page->hashes.end());
  }
  return out;
}

}  // namespace tessavon::context
