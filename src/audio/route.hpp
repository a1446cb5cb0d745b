#pragma once
// The microphone list: the names of the computer's input devices for the
// user's choice, and the route that a recording asks the audio engine for.

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "platform/audio_server.hpp"

namespace tessavon::audio {

// What a recording asks to capture. `input` is the exact name of the
// microphone to open, or none for the default input. `output` is always none.
struct Route {
  std::optional<std::string> output;
  std::optional<std::string> input;

  bool operator==(const Route&) const = default;
};

// The route as logged: `Route { output: none, input: "USB Mic" }`.
std::string debug_form(const Route& route);

// How long listing may wait for the sound server, so that a hung server does
// not hold a thread of the blocking pool.
inline constexpr std::chrono::milliseconds kListBound{5'000};

// The input devices' names (monitors of outputs left out), sorted byte-wise,
// each once. A server that cannot be asked gives [] and a warning. Blocking.
std::vector<std::string> microphone_names();
std::vector<std::string> microphone_names(platform::AudioServer& server,
                                          std::chrono::milliseconds bound = kListBound);

// The route for the chosen microphone ("" = the default input): its name when
// the list holds exactly that name, else none. Blocking.
Route route_for(const std::string& choice);
Route route_for(const std::string& choice, platform::AudioServer& server,
                std::chrono::milliseconds bound = kListBound);

}  // namespace tessavon::audio
