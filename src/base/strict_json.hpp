#pragma once
// Strict reading of JSON from files and peers: one value, no key given twice,
// nothing but JSON white space after it, valid UTF-8 throughout. Never throws.

#include <cstdint>
#include <optional>
#include <string_view>

#include <nlohmann/json.hpp>

namespace tessavon {

// The value the text holds, or none when the text breaks any rule above.
std::optional<nlohmann::json> parse_strict(std::string_view text);

// Whether no array or object of the JSON text lies more than `limit` deep
// (the outermost counts 1), read in one pass without recursion and without
// building anything, so that a value too deep to walk is refused before
// anything walks it (a dump, a comparison and a copy all recurse). Brackets
// inside strings do not count; the text is not otherwise checked.
bool json_depth_within(std::string_view text, std::size_t limit);

// Typed reads of one JSON value; none when the value is of another type or
// does not fit (null never fits).
std::optional<std::uint64_t> json_u64(const nlohmann::json& value);
std::optional<std::int64_t> json_i64(const nlohmann::json& value);

}  // namespace tessavon
