#pragma once
// The application's own pages, built into the program: every file of the
// pages folder as one brotli stream, with the script hashes the content
// security policy needs. The tables are generated at build time
// (tools/pagegen) and are constant data; a file is decompressed each time it
// is asked for, and nothing is cached.

#include <cstddef>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tessavon::context {

// One stored file: its path with a leading "/" and its brotli stream.
struct StoredAsset {
  std::string_view path;
  const unsigned char* data;
  std::size_t size;
};

// The inline-script hashes of one HTML page, in document order.
struct PageHashes {
  std::string_view path;
  std::span<const std::string_view> hashes;
};

// A generated table; `assets` and `pages` are sorted by path.
struct AssetTable {
  std::span<const StoredAsset> assets;
  std::span<const std::string_view> global_hashes;  // "'sha256-...'" of each script file
  std::span<const PageHashes> pages;
};

// One file of the capabilities folder, as text.
struct CapabilityText {
  std::string_view name;
  std::string_view json;
};

// The tables built from the program's pages and capabilities folders.
const AssetTable& app_pages();
std::span<const CapabilityText> app_capabilities();

// The asset provider over one table.
class EmbeddedAssets {
 public:
  explicit EmbeddedAssets(const AssetTable& table) : table_(&table) {}

  // The file at `path` (byte-for-byte match), decompressed into a new
  // buffer; none when there is no such file or its stream is broken.
  std::optional<std::string> get(std::string_view path) const;

  // Every (path, stored bytes) pair, in table order.
  void iterate(
      const std::function<void(std::string_view path, std::span<const unsigned char>)>& fn) const;

  // The global script hashes, then those of the page at `path` (none for a
  // path that is not a page).
  std::vector<std::string> script_hashes(std::string_view path) const;

 private:
  const AssetTable* table_;
};

// Decompresses one whole brotli stream in pieces of at most 4,096 bytes;
// none when it is truncated or malformed.
std::optional<std::string> decompress_stream(std::span<const unsigned char> stream);

}  // namespace tessavon::context
