#include "update/signature.hpp"

#include <cstring>
#include <memory>
#include <optional>
#include <vector>

#include <openssl/evp.h>

namespace tessavon::update {
namespace {

constexpr std::size_t kSignatureSize = 64;

int base64_value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// The lines of `text` (a final line break is optional; "\r\n" counts as one).
std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    auto end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

bool ed25519_verifies(const PublicKey& key, std::string_view signature, std::string_view message) {
  using Key = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
  using Context = std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)>;
  Key pkey(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.key.data(), key.key.size()),
           EVP_PKEY_free);
  Context context(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!pkey || !context) return false;
  if (EVP_DigestVerifyInit(context.get(), nullptr, nullptr, nullptr, pkey.get()) != 1) return false;
  return EVP_DigestVerify(context.get(), reinterpret_cast<const unsigned char*>(signature.data()),
                          signature.size(), reinterpret_cast<const unsigned char*>(message.data()),
                          message.size()) == 1;
}

std::optional<std::string> blake2b512(std::string_view data) {
  std::string digest(EVP_MAX_MD_SIZE, '\0');
  unsigned int size = 0;
  if (EVP_Digest(data.data(), data.size(), reinterpret_cast<unsigned char*>(digest.data()), &size,
                 EVP_blake2b512(), nullptr) != 1) {
    return std::nullopt;
  }
  digest.resize(size);
  return digest;
}

}  // namespace

std::optional<std::string> decode_base64(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  std::string out;
  out.reserve(text.size() / 4 * 3);
  for (std::size_t i = 0; i < text.size(); i += 4) {
    const bool last = i + 4 == text.size();
    int v[4];
    int padding = 0;
    for (int k = 0; k < 4; ++k) {
      const char c = text[i + k];
      if (c == '=' && last && k >= 2) {
        v[k] = 0;
        ++padding;
        continue;
      }
      if (padding > 0) return std::nullopt;  // data after "="
      v[k] = base64_value(c);
      if (v[k] < 0) return std::nullopt;
    }
    const std::uint32_t n = (v[0] << 18) | (v[1] << 12) | (v[2] << 6) | v[3];
    out.push_back(static_cast<char>(n >> 16));
    if (padding < 2) out.push_back(static_cast<char>((n >> 8) & 0xFF));
    if (padding < 1) out.push_back(static_cast<char>(n & 0xFF));
  }
  return out;
}

Result<PublicKey> read_public_key(std::string_view text) {
  std::string_view line = text;
  std::optional<std::string> file;
  if (text.size() > 56) {
    // Base64 of the whole file: its second line is the key.
    file = decode_base64(text);
    if (!file) return internal("the update key is not base64");
    auto lines = lines_of(*file);
    if (lines.size() != 2 || !lines[0].starts_with("untrusted comment: ")) {
      return internal("the update key is not a minisign public key file");
    }
    line = lines[1];
  }
  auto raw = decode_base64(line);
  if (!raw || raw->size() != 2 + 8 + 32 || raw->substr(0, 2) != "Ed") {
    return internal("the update key is not an Ed25519 minisign key");
  }
  PublicKey key;
  std::copy(raw->begin() + 2, raw->begin() + 10, key.id.begin());
  std::copy(raw->begin() + 10, raw->end(), key.key.begin());
  return key;
}

std::string trusted_comment_for(std::string_view version) {
  return "tessavon " + std::string(version) + " linux-x86_64";
}

Status verify_archive(const PublicKey& key, std::string_view signature, std::string_view archive,
                      std::string_view comment) {
  auto file = decode_base64(signature);
  if (!file) return internal("the signature is not base64");
  auto lines = lines_of(*file);
  constexpr std::string_view kTrusted = "trusted comment: ";
  if (lines.size() != 4 || !lines[0].starts_with("untrusted comment: ") ||
      !lines[2].starts_with(kTrusted)) {
    return internal("the signature is not a minisign signature");
  }
  auto first = decode_base64(lines[1]);
  if (!first || first->size() != 2 + 8 + kSignatureSize) {
    return internal("the signature is not a minisign signature");
  }
  if (first->substr(0, 2) != "ED") return internal("the signature is not of the pre-hashed form");
  if (std::memcmp(key.id.data(), first->data() + 2, key.id.size()) != 0) {
    return internal("the signature is by another key");
  }
  const std::string_view sig = std::string_view(*first).substr(10);
  auto digest = blake2b512(archive);
  if (!digest) return internal("the archive's digest could not be made");
  if (!ed25519_verifies(key, sig, *digest)) return internal("the archive's signature is not valid");
  const std::string_view trusted = lines[2].substr(kTrusted.size());
  auto global = decode_base64(lines[3]);
  if (!global || global->size() != kSignatureSize ||
      !ed25519_verifies(key, *global, std::string(sig) + std::string(trusted))) {
    return internal("the signature's trusted comment is not signed");
  }
  if (trusted != comment) {
    return internal("the signature's trusted comment is \"" + std::string(trusted) + "\", not \"" +
                    std::string(comment) + "\"");
  }
  return {};
}

}  // namespace tessavon::update
