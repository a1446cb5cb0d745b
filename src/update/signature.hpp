#pragma once
// The signature of an update archive, in minisign's format: Ed25519 over the
// archive's BLAKE2b-512 digest (the pre-hashed form; the legacy form over
// the bytes themselves is refused), and a second signature over the first
// and the trusted comment, which names the version and platform so that an
// older signed archive cannot stand in for a newer one.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace tessavon::update {

struct PublicKey {
  std::array<std::uint8_t, 8> id{};
  std::array<std::uint8_t, 32> key{};
};

// The key of a minisign public-key file given as base64 of the whole file
// (its comment line, then the key line), or of the key line alone.
Result<PublicKey> read_public_key(std::string_view text);

// The trusted comment the archive of `version` must carry.
std::string trusted_comment_for(std::string_view version);

// Checks `archive` against `signature` (base64 of the four lines of a
// .minisig file): the pre-hashed form, the key's id, both signatures and a
// trusted comment equal to `comment`. The error is a reason for the log.
Status verify_archive(const PublicKey& key, std::string_view signature, std::string_view archive,
                      std::string_view comment);

// Strict base64 (standard alphabet, padded): none for anything else.
std::optional<std::string> decode_base64(std::string_view text);

}  // namespace tessavon::update
