#include "audio/route.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "base/log.hpp"

namespace tessavon::audio {
namespace {

auto route_logger() {
  return log::get("audio::route");
}

std::string debug_field(const std::optional<std::string>& field) {
  return field ? fmt::format("\"{}\"", *field) : std::string("none");
}

}  // namespace

std::string debug_form(const Route& route) {
  return fmt::format("Route {{ output: {}, input: {} }}", debug_field(route.output),
                     debug_field(route.input));
}

std::vector<std::string> microphone_names() {
  return microphone_names(*platform::audio_server());
}

std::vector<std::string> microphone_names(platform::AudioServer& server,
                                          std::chrono::milliseconds bound) {
  auto inputs = server.inputs(std::chrono::steady_clock::now() + bound);
  if (!inputs) {
    route_logger()->warn("the microphones could not be listed: {}", inputs.error());
    return {};
  }
  std::vector<std::string> names;
  for (auto& input : *inputs) {
    if (!input.name.empty()) names.push_back(std::move(input.name));  // "" = unreadable
  }
  // std::string compares its bytes as unsigned char: byte-wise, shorter first.
  std::sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());
  return names;
}

Route route_for(const std::string& choice) {
  return route_for(choice, *platform::audio_server());
}

Route route_for(const std::string& choice, platform::AudioServer& server,
                std::chrono::milliseconds bound) {
  Route route;
  if (choice.empty()) return route;
  auto names = microphone_names(server, bound);
  if (std::find(names.begin(), names.end(), choice) != names.end()) route.input = choice;
  return route;
}

}  // namespace tessavon::audio
