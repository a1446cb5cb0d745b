#pragma once
// The pointer's place on the screen, read without stopping for the window
// server's answer: each look takes the answer to the previous look's question
// and asks again, so a caller that looks at a steady pace sees the place as it
// was one look ago. Its connection is its own and no main loop watches it, so
// an answer wakes nothing; a look costs one write and one read that does not
// wait. One thread at a time.

#include <memory>
#include <optional>
#include <string>
#include <utility>

namespace tessavon::platform {

class PointerLook {
 public:
  virtual ~PointerLook() = default;
  // Where the previous look's question found the pointer, in the window
  // server's pixels; none at the first look, while that answer is late (no
  // new question is asked then), or once the connection broke.
  virtual std::optional<std::pair<int, int>> look() = 0;
};

// None, and logged, when there is no X server on `display` ("" for the
// environment's).
std::unique_ptr<PointerLook> open_pointer_look(const std::string& display = "");

}  // namespace tessavon::platform
