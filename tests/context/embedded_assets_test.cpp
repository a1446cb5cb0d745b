#include "context/embedded_assets.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "context/app_context.hpp"

namespace tessavon::testing {
const context::AssetTable& fixture_pages();
}

namespace tessavon::context {
namespace {

std::string source_file(const std::string& rel) {
  std::ifstream in(std::filesystem::path(TESSAVON_SOURCE_DIR) / "tests/context/pages" / rel,
                   std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

std::string hash_source(const std::string& text) {
  unsigned char digest[32];
  unsigned int length = 0;
  EVP_Digest(text.data(), text.size(), digest, &length, EVP_sha256(), nullptr);
  unsigned char b64[64];
  const int n = EVP_EncodeBlock(b64, digest, static_cast<int>(length));
  return "'sha256-" + std::string(reinterpret_cast<char*>(b64), static_cast<std::size_t>(n)) + "'";
}

TEST(EmbeddedAssets, GivesTheExactBytesForTheExactPathOnly) {
  const EmbeddedAssets assets(testing::fixture_pages());
  for (const char* path : {"status.html", "offline.html", "theme.js", "seal/noise.png"}) {
    auto got = assets.get(std::string("/") + path);
    ASSERT_TRUE(got) << path;
    EXPECT_EQ(*got, source_file(path)) << path;
  }
  for (const char* path : {"status.html", "/Status.html", "/status.html?x", "/../status.html",
                           "//status.html", "/status.html/", "", "/", "/seal", "/missing.js"}) {
    EXPECT_FALSE(assets.get(path)) << path;
  }
}

TEST(EmbeddedAssets, EveryStoredStreamRoundTripsAndABrokenOneGivesNothing) {
  const EmbeddedAssets assets(testing::fixture_pages());
  std::size_t count = 0;
  assets.iterate([&](std::string_view path, std::span<const unsigned char> stored) {
    ++count;
    ASSERT_TRUE(decompress_stream(stored)) << path;
    std::vector<unsigned char> bytes(stored.begin(), stored.end());
    // Cut short, one byte changed in the middle, or with trailing bytes.
    std::vector<unsigned char> cut(bytes.begin(), bytes.end() - 1);
    EXPECT_FALSE(decompress_stream(cut)) << path;
    std::vector<unsigned char> longer = bytes;
    longer.push_back(0);
    EXPECT_FALSE(decompress_stream(longer)) << path;
    std::vector<unsigned char> flipped = bytes;
    flipped[flipped.size() / 2] ^= 0xff;
    auto damaged = decompress_stream(flipped);
    if (damaged) {
      // A flip in a stored block can still decode; it never decodes to the file.
      EXPECT_NE(*damaged, *decompress_stream(stored)) << path;
    }
  });
  EXPECT_EQ(count, 7u);
  EXPECT_FALSE(decompress_stream({}));
}

TEST(EmbeddedAssets, ScriptHashesAreTheGlobalOnesThenThePagesOwn) {
  const EmbeddedAssets assets(testing::fixture_pages());
  // Global: the script files, theme.js, offline.js and shared.js first in that order.
  const std::vector<std::string> global = {hash_source(source_file("theme.js")),
                                           hash_source(source_file("offline.js")),
                                           hash_source(source_file("shared.js"))};
  EXPECT_EQ(assets.script_hashes("/offline.html"), global);
  EXPECT_EQ(assets.script_hashes("/style.css"), global);
  EXPECT_EQ(assets.script_hashes("/seal/noise.png"), global);

  // The strip's inline script, hashed over its exact text (nothing trimmed).
  const std::string page = source_file("status.html");
  const auto open = page.rfind("<script>") + 8;
  const auto close = page.rfind("</script>");
  auto expected = global;
  expected.push_back(hash_source(page.substr(open, close - open)));
  EXPECT_EQ(assets.script_hashes("/status.html"), expected);
  for (const auto& hash : expected) EXPECT_EQ(hash.size(), 53u);
}

}  // namespace
}  // namespace tessavon::context
