#include "update/version.hpp"

#include <charconv>

namespace tessavon::update {

std::string_view trim_white(std::string_view text) {
  constexpr std::string_view kWhite = " \t\r\n\v\f";
  const auto first = text.find_first_not_of(kWhite);
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(kWhite);
  return text.substr(first, last - first + 1);
}

std::optional<VersionTriple> parse_version(std::string_view text) {
  text = trim_white(text);
  VersionTriple triple{};
  for (std::size_t field = 0; field < triple.size(); ++field) {
    const auto dot = text.find('.');
    const bool last = field + 1 == triple.size();
    if (last != (dot == std::string_view::npos)) return std::nullopt;
    const std::string_view part = last ? text : text.substr(0, dot);
    if (part.empty()) return std::nullopt;
    for (char c : part) {
      if (c < '0' || c > '9') return std::nullopt;
    }
    const auto [end, error] =
        std::from_chars(part.data(), part.data() + part.size(), triple[field]);
    if (error != std::errc() || end != part.data() + part.size()) return std::nullopt;
    if (!last) text.remove_prefix(dot + 1);
  }
  return triple;
}

bool version_newer(std::string_view offered, std::string_view running) {
  const auto offer = parse_version(offered);
  const auto now = parse_version(running);
  return offer && now && *offer > *now;
}

std::string version_answer(std::string_view version) {
  return "Tessavon " + std::string(version);
}

}  // namespace tessavon::update
