#pragma once
// The version rule of updates: three decimal fields, compared as numbers.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tessavon::update {

using VersionTriple = std::array<std::uint64_t, 3>;

// Major, minor and patch of `text` trimmed of white space: exactly three
// fields of ASCII digits (leading zeros allowed), each fitting 64 bits.
std::optional<VersionTriple> parse_version(std::string_view text);

// Whether `offered` is a later version than `running`; false when either
// does not read as a version, and for equal versions.
bool version_newer(std::string_view offered, std::string_view running);

// What the program prints for `--version` ("Tessavon 0.1.2"); the updater
// asks a new program for it before putting it in place.
std::string version_answer(std::string_view version);

// `text` without white space at both ends.
std::string_view trim_white(std::string_view text);

}  // namespace tessavon::update
