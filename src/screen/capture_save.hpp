#pragma once
// The save of the moment waiting in window "capture": the part the user
// chose cut into a PNG, the note and the mark, sent as the multipart form
// into the moment's meeting with the current sign-in. A failed upload keeps
// the moment, so that Save may be pressed again; a saved one is forgotten
// and its window closes.
//
// A moment is sent only to the service address it was taken for, and only
// while that is still the program's address: the token signed in now
// belongs to the address now, so a moment of another address is dropped
// instead of carrying that token to it.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>
#include <nlohmann/json.hpp>

#include "base/result.hpp"
#include "screen/capture.hpp"
#include "service/api.hpp"
#include "service/token_store.hpp"

namespace tessavon::screen {

// The longest note, in characters (Unicode scalar values).
inline constexpr std::size_t kNoteLength = 280;

// The note as it is sent: trimmed, its first 280 characters, trimmed at the
// end again; none when nothing is left.
std::optional<std::string> moment_note(const std::optional<std::string>& note);

// "decision", "task", "question" or "important", read trimmed and
// lower-cased; none for anything else.
std::optional<std::string> moment_mark(const std::optional<std::string>& mark);

// What the save reaches; every pointer outlives the saves.
struct SaveParts {
  CaptureRoad* road = nullptr;
  const TokenStore* token = nullptr;
  // The service's address now, normalised as a moment's is.
  std::function<std::string()> origin;
  boost::asio::thread_pool* blocking = nullptr;
  ApiOptions api = {};
  // The wall clock; its nanoseconds go into the form's boundary.
  std::function<std::chrono::system_clock::time_point()> now = [] {
    return std::chrono::system_clock::now();
  };
};

// What the page asks to save.
struct SaveAsk {
  nlohmann::json sel;  // the part chosen, as the page sent it
  std::optional<std::string> note;
  std::optional<std::string> mark;
};

// Saves the waiting moment; a sentence for the user when it is not saved.
boost::asio::awaitable<Status> save_moment(const SaveParts& parts, SaveAsk ask);

}  // namespace tessavon::screen
