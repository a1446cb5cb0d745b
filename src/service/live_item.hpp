#pragma once
// The items of a live transcript, as both writers of it (the service's
// socket and the local speech engine) hand them to the recorder.

#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace tessavon {

// One line of a transcript; `speaker` may be empty.
struct TranscriptLine {
  std::string speaker;
  std::string text;
  bool operator==(const TranscriptLine&) const = default;
};

// An item of the live transcript: the whole transcript so far, a finished
// line, or the line being spoken (none clears it).
struct LiveItem {
  struct Reset {
    std::vector<TranscriptLine> lines;
  };
  struct Final {
    TranscriptLine line;
  };
  struct Interim {
    std::optional<TranscriptLine> line;
  };
  using Kind = std::variant<Reset, Final, Interim>;
  Kind kind;
};

}  // namespace tessavon
