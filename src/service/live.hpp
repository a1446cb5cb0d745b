#pragma once
// The live transcript written by the service: its lines and their JSON form,
// the transcript so far read in pages of chunks, and the task that follows
// the live-transcript socket and turns what it reads into items.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/clock.hpp"
#include "base/result.hpp"
#include "base/unbounded_channel.hpp"
#include "base/watch.hpp"
#include "service/api.hpp"
#include "service/live_item.hpp"
#include "service/websocket.hpp"

namespace tessavon {

// The most lines the live transcript keeps, and so the most a page shows.
inline constexpr std::size_t kLiveLineCap = 2'000;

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

// The item a text message of the live-transcript socket carries, if any; its
// text is cut to `kServiceLineChars`, its speaker to `kServiceMessageChars`.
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
// their order), transcript rows with text only, trimmed and cut as the
// socket's lines are.
std::vector<TranscriptLine> transcript_from_rows(std::vector<ChunkRow> rows);

// The whole transcript so far: every page read (at most ten), sorted and
// kept as `transcript_from_rows` does. A failed page fails the whole read;
// an answer that does not read is an `unreadable_answer` error.
boost::asio::awaitable<ApiResult<std::vector<TranscriptLine>>> load_transcript_so_far(
    const Api& api, std::string session_id);

// What the live-transcript task borrows and can be tuned (tests shorten the
// waits and fix the first look; the defaults are the product's).
struct LiveSocketOptions {
  // The TLS context and the resolver of every connection; the caller fills them.
  SocketPeer peer;
  // The waits between a lost connection and the next attempt.
  ReconnectWaits waits;
  // Whether a wait looks at the stop signal before the other source when
  // both are ready; empty: a fair coin at every wait.
  std::function<bool()> stop_first;
  // How long a connection has lasted; none: the real clock.
  const Clock* clock = nullptr;
  // Set once the recording is ending: a connection lost (or not opened)
  // after that is not made again. None: never set.
  std::shared_ptr<const std::atomic<bool>> ending;
};

// Follows the live-transcript socket of one recording until the stop signal
// is true (or its sender is gone), the service refuses the socket, or the
// receiver of `items` is gone. After every connection the transcript so far
// is read again and sent as a `Reset`; lines the service sends follow as
// `Final` and `Interim` items. A stop ends the task at once, also while a
// connection opens or the pages load.
boost::asio::awaitable<void> run_live_transcript(std::string url, std::string token, Api api,
                                                 std::string session_id,
                                                 UnboundedSender<LiveItem> items,
                                                 WatchReceiver<bool> stop,
                                                 LiveSocketOptions options);

}  // namespace tessavon
