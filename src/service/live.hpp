#pragma once
// The live transcript written by the service: its lines and their JSON form,
// the transcript so far read in pages of chunks, and the lines the
// live-transcript socket sends.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/result.hpp"

namespace tessavon {

// One line of a transcript; `speaker` may be empty.
struct TranscriptLine {
  std::string speaker;
  std::string text;
  bool operator==(const TranscriptLine&) const = default;
};

// The live transcript the web pages are shown.
struct LiveTranscript {
  std::optional<std::string> session_id;
  std::vector<TranscriptLine> lines;  // oldest first
  std::optional<TranscriptLine> interim;
};

// How the JSON is written: as is, or with every non-ASCII character escaped
// (for text put into a page's script).
enum class JsonText { Plain, Ascii };

// {"speaker":...,"text":...}, compact; invalid UTF-8 is replaced, never thrown.
std::string transcript_line_json(const TranscriptLine& line, JsonText form = JsonText::Plain);

// {"session_id":...|null,"lines":[...],"interim":{...}|null}, compact, in that order.
std::string live_transcript_json(const LiveTranscript& transcript, JsonText form = JsonText::Plain);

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

// The item a text message of the live-transcript socket carries, if any.
std::optional<LiveItem> read_live_message(std::string_view text);

// One row of the transcript so far, as the service sends it.
struct ChunkRow {
  std::string content;
  std::optional<std::string> speaker;
  std::optional<std::string> chunk_type;
  std::int64_t sequence_number = 0;
};

// One page of rows and the number of rows of the whole transcript.
struct ChunkPage {
  std::vector<ChunkRow> chunks;
  std::uint64_t total = 0;
};

inline constexpr std::size_t kChunkPageSize = 200;
inline constexpr std::uint32_t kChunkPages = 10;

// The request path of one page of the transcript so far.
std::string chunks_path(std::string_view session_id, std::uint32_t page);

// Reads one page strictly: a member of the wrong type fails the whole page,
// with the reader's message as the error.
Result<ChunkPage> read_chunk_page(std::string_view body);

// Whether the page after `page` is asked for: this page was full, rows are
// still missing, and the page limit is not reached.
bool wants_next_page(std::uint32_t page, std::size_t rows_on_page, std::size_t rows_so_far,
                     std::uint64_t total);

// The transcript lines of the rows: in sequence order (equal numbers keep
// their order), transcript rows with text only, trimmed.
std::vector<TranscriptLine> transcript_from_rows(std::vector<ChunkRow> rows);

}  // namespace tessavon
