#include "service/live.hpp"

#include <algorithm>
#include <exception>
#include <iterator>
#include <memory>
#include <random>
#include <utility>

#include <fmt/format.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>

#include "base/log.hpp"
#include "base/race.hpp"
#include "base/strict_json.hpp"
#include "base/task.hpp"
#include "base/unicode.hpp"

namespace tessavon {

namespace {

using Ordered = nlohmann::ordered_json;

Ordered line_object(const TranscriptLine& line) {
  Ordered out = Ordered::object();
  out["speaker"] = line.speaker;
  out["text"] = line.text;
  return out;
}

std::string dump(const Ordered& value, JsonText form) {
  return value.dump(-1, ' ', form == JsonText::Ascii, Ordered::error_handler_t::replace);
}

const nlohmann::json* member(const nlohmann::json& object, const char* name) {
  auto it = object.find(name);
  return it == object.end() ? nullptr : &*it;
}

// The trimmed "speaker" of an event's data when it is a string, else empty.
std::string speaker_of(const nlohmann::json& data) {
  const auto* speaker = member(data, "speaker");
  if (!speaker || !speaker->is_string()) return {};
  return cut_text(trim_unicode(speaker->get_ref<const std::string&>()), kServiceMessageChars);
}

// Reads an optional member that must be a string or null.
bool read_optional_text(const nlohmann::json& row, const char* name,
                        std::optional<std::string>& out, std::string& error) {
  const auto* value = member(row, name);
  if (!value || value->is_null()) return true;
  if (!value->is_string()) {
    error = fmt::format("\"{}\" is not a string", name);
    return false;
  }
  out = value->get<std::string>();
  return true;
}

}  // namespace

std::string transcript_line_json(const TranscriptLine& line, JsonText form) {
  return dump(line_object(line), form);
}

std::string live_transcript_json(const LiveTranscript& transcript, JsonText form) {
  Ordered out = Ordered::object();
  out["session_id"] = transcript.session_id ? Ordered(*transcript.session_id) : Ordered(nullptr);
  Ordered lines = Ordered::array();
  for (const auto& line : transcript.lines) lines.push_back(line_object(line));
  out["lines"] = std::move(lines);
  out["interim"] = transcript.interim ? line_object(*transcript.interim) : Ordered(nullptr);
  return dump(out, form);
}

std::optional<LiveItem> read_live_message(std::string_view text) {
  const auto message = nlohmann::json::parse(text, nullptr, false);
  if (!message.is_object()) return std::nullopt;
  const auto* event = member(message, "event");
  if (!event || !event->is_string()) return std::nullopt;
  const auto& name = event->get_ref<const std::string&>();
  const auto* data = member(message, "data");

  if (name == "transcript_final") return LiveItem{LiveItem::Interim{std::nullopt}};
  if (!data || !data->is_object()) return std::nullopt;
  if (name == "chunk_received") {
    const auto* type = member(*data, "chunk_type");
    if (type && type->is_string() && type->get_ref<const std::string&>() != "transcript") {
      return std::nullopt;
    }
    const auto* content = member(*data, "content");
    if (!content || !content->is_string()) return std::nullopt;
    auto trimmed = trim_unicode(content->get_ref<const std::string&>());
    if (trimmed.empty()) return std::nullopt;
    return LiveItem{
        LiveItem::Final{TranscriptLine{speaker_of(*data), cut_text(trimmed, kServiceLineChars)}}};
  }
  if (name == "transcript_interim") {
    const auto* said = member(*data, "text");
    if (!said || !said->is_string()) return std::nullopt;
    auto trimmed = trim_unicode(said->get_ref<const std::string&>());
    if (trimmed.empty()) return LiveItem{LiveItem::Interim{std::nullopt}};
    return LiveItem{
        LiveItem::Interim{TranscriptLine{speaker_of(*data), cut_text(trimmed, kServiceLineChars)}}};
  }
  return std::nullopt;
}

std::string chunks_path(std::string_view session_id, std::uint32_t page) {
  return fmt::format("/v1/meeting-sessions/{}/chunks?page={}&page_size={}", session_id, page,
                     kChunkPageSize);
}

Result<ChunkPage> read_chunk_page(std::string_view body) {
  nlohmann::json page;
  try {
    page = nlohmann::json::parse(body);
  } catch (const nlohmann::json::exception& e) {
    return internal(e.what());
  }
  if (!page.is_object()) return internal("the answer is not an object");
  ChunkPage out;
  if (const auto* total = member(page, "total")) {
    auto value = json_u64(*total);
    if (!value) return internal("\"total\" is not a non-negative integer");
    out.total = *value;
  }
  const auto* chunks = member(page, "chunks");
  if (!chunks) return out;
  if (!chunks->is_array()) return internal("\"chunks\" is not an array");
  out.chunks.reserve(chunks->size());
  for (const auto& row : *chunks) {
    if (!row.is_object()) return internal("a chunk is not an object");
    ChunkRow chunk;
    std::string error;
    if (const auto* content = member(row, "content")) {
      if (!content->is_string()) return internal("\"content\" is not a string");
      chunk.content = content->get<std::string>();
    }
    if (!read_optional_text(row, "speaker", chunk.speaker, error) ||
        !read_optional_text(row, "chunk_type", chunk.chunk_type, error)) {
      return internal(error);
    }
    if (const auto* sequence = member(row, "sequence_number")) {
      auto value = sequence->is_number_float() ? std::nullopt : json_i64(*sequence);
      if (!value) return internal("\"sequence_number\" is not an integer");
      chunk.sequence_number = *value;
    }
    out.chunks.push_back(std::move(chunk));
  }
  return out;
}

bool wants_next_page(std::uint32_t page, std::size_t rows_on_page, std::size_t rows_so_far,
                     std::uint64_t total) {
  return page < kChunkPages && rows_on_page >= kChunkPageSize && rows_so_far < total;
}

std::vector<TranscriptLine> transcript_from_rows(std::vector<ChunkRow> rows) {
  std::stable_sort(rows.begin(), rows.end(), [](const ChunkRow& a, const ChunkRow& b) {
    return a.sequence_number < b.sequence_number;
  });
  std::vector<TranscriptLine> lines;
  for (auto& row : rows) {
    if (row.chunk_type && *row.chunk_type != "transcript") continue;
    auto text = trim_unicode(row.content);
    if (text.empty()) continue;
    lines.push_back(TranscriptLine{
        row.speaker ? cut_text(trim_unicode(*row.speaker), kServiceMessageChars) : "",
        cut_text(text, kServiceLineChars)});
  }
  return lines;
}

asio::awaitable<ApiResult<std::vector<TranscriptLine>>> load_transcript_so_far(
    const Api& api, std::string session_id) {
  // The id goes into the request's path: only a plain id is ever sent.
  if (!is_plain_id(session_id)) {
    co_return ApiError(Unreachable{"the meeting session id is not valid"});
  }
  std::vector<ChunkRow> rows;
  for (std::uint32_t page = 1;; ++page) {
    ApiRequest request;
    request.path = chunks_path(session_id, page);
    auto answer = co_await send_request(api, std::move(request));
    if (auto* error = std::get_if<ApiError>(&answer)) co_return std::move(*error);
    auto read = read_chunk_page(std::get<std::string>(answer));
    if (!read) {
      co_return unreadable_answer("/chunks", read.error());
    }
    const auto on_page = read->chunks.size();
    std::move(read->chunks.begin(), read->chunks.end(), std::back_inserter(rows));
    if (!wants_next_page(page, on_page, rows.size(), read->total)) break;
  }
  co_return transcript_from_rows(std::move(rows));
}

namespace {

std::shared_ptr<spdlog::logger> live_logger() {
  static const auto instance = log::get("live");
  return instance;
}

// True when the task is asked to finish: the signal is true, or its sender
// is gone (the recorder dropped it without setting it).
bool stop_requested(const WatchReceiver<bool>& stop) {
  return stop.borrow() || stop.closed();
}

// Waits until the task is asked to finish; changes to false are waited past.
// The awaited value is kept in a local: GCC 12 miscompiles
// `if (!co_await ...) co_return;` in this loop (the first resume lands in
// the coroutine's rethrow path).
asio::awaitable<void> until_stop_requested(WatchReceiver<bool>& stop) {
  while (!stop_requested(stop)) {
    const bool open = co_await stop.changed();
    if (!open) break;
  }
}

// Waits for one change of the signal (or its sender going).
asio::awaitable<void> one_stop_change(WatchReceiver<bool>& stop) {
  co_await stop.changed();
}

// Runs the task `start()` makes until it ends or the task is asked to
// finish; none when the stop came first (the other task is cancelled and
// whatever it made is dropped).
template <class Start>
auto unless_stopped(Start start, WatchReceiver<bool>& stop)
    -> asio::awaitable<std::optional<typename decltype(start())::value_type>> {
  using T = typename decltype(start())::value_type;
  if (stop_requested(stop)) co_return std::nullopt;
  auto stopping = [&stop] { return until_stop_requested(stop); };
  auto raced = co_await race(std::move(start), stopping);
  if (raced.second || !raced.first) co_return std::nullopt;
  co_return std::optional<T>(std::move(*raced.first));
}

// An opened connection or the reason it did not open.
struct Opened {
  std::shared_ptr<WebSocket> socket;
  std::string error;
};

asio::awaitable<Opened> open_socket(std::string url, std::string token, const SocketPeer& peer) {
  auto connected = co_await connect_socket(std::move(url), std::move(token), peer);
  if (!connected) co_return Opened{nullptr, connected.error()};
  co_return Opened{std::make_shared<WebSocket>(std::move(connected.value())), {}};
}

// One followed connection: its reader runs beside the task, and the
// connection is dropped (no closing handshake) when this goes, which ends
// the reader too.
class Following {
 public:
  Following(asio::any_io_executor executor, std::shared_ptr<WebSocket> socket)
      : socket_(std::move(socket)) {
    auto [sender, receiver] = make_unbounded_channel<SocketItem>(executor);
    items_.emplace(std::move(receiver));
    auto deliver = [out = std::move(sender)](SocketItem item) mutable {
      return out.send(std::move(item));
    };
    asio::co_spawn(executor, read_until_end(socket_, std::move(deliver)), [](std::exception_ptr e) {
      if (!e) return;
      try {
        std::rethrow_exception(e);
      } catch (const std::exception& error) {
        live_logger()->info("live transcript socket: {}", error.what());
      }
    });
  }
  Following(const Following&) = delete;
  Following& operator=(const Following&) = delete;
  ~Following() { socket_->drop(); }

  UnboundedReceiver<SocketItem>& items() { return *items_; }

 private:
  std::shared_ptr<WebSocket> socket_;
  std::optional<UnboundedReceiver<SocketItem>> items_;
};

asio::awaitable<std::optional<SocketItem>> next_socket_item(UnboundedReceiver<SocketItem>& from) {
  co_return co_await from.receive();
}

// Lost: the connection ended, closed by the service (cleanly or with an
// error code), cut, or broken by a read error; the task connects again.
enum class Next { Follow, Lost, End };

// What one item read from the service means for the task.
Next on_socket_item(const SocketItem& item, UnboundedSender<LiveItem>& items) {
  if (const auto* text = std::get_if<SocketText>(&item)) {
    auto live = read_live_message(text->text);
    if (live && !items.send(std::move(*live))) return Next::End;
    return Next::Follow;
  }
  if (std::holds_alternative<SocketBinary>(item)) return Next::Follow;
  if (const auto* close = std::get_if<SocketClose>(&item)) {
    if (close->code && (*close->code == 4001 || *close->code == 4003)) {
      live_logger()->warn("the live transcript was refused ({})", *close->code);
      return Next::End;
    }
    return Next::Lost;
  }
  if (const auto* error = std::get_if<SocketReadError>(&item)) {
    live_logger()->info("live transcript socket: {}", error->text);
  }
  return Next::Lost;
}

// Follows one connection until it is lost or the task ends.
// Each wait first looks at the ready sources in a random order, then waits
// for both; every result the wait completed with is looked at, so no item
// is lost when both are ready together.
asio::awaitable<Next> follow(Following& connection, UnboundedSender<LiveItem>& items,
                             WatchReceiver<bool>& stop, const std::function<bool()>& stop_first) {
  auto& from = connection.items();
  while (true) {
    const bool stop_looked_first = stop_first();
    if (stop_looked_first && stop_requested(stop)) co_return Next::End;
    std::optional<SocketItem> item = from.try_receive();
    bool stopping = false;
    if (!item) {
      if (stop_requested(stop)) co_return Next::End;
      if (from.finished()) co_return Next::Lost;  // the reader ended without a word
      auto receiving = [&from] { return next_socket_item(from); };
      auto stop_wait = [&stop] { return until_stop_requested(stop); };
      auto raced = co_await race(receiving, stop_wait);
      stopping = raced.second.has_value();
      if (raced.first) {
        std::optional<SocketItem>& received = *raced.first;
        if (!received) {
          if (stopping) co_return Next::End;
          co_return Next::Lost;  // the reader ended without a word
        }
        item = std::move(received);
      }
      if (stopping && (!item || stop_looked_first)) co_return Next::End;
    }
    const auto next = on_socket_item(*item, items);
    if (next != Next::Follow) co_return next;
  }
}

// Waits `wait`, cut short by any change of the stop signal.
asio::awaitable<void> back_off(std::chrono::milliseconds wait, WatchReceiver<bool>& stop,
                               const std::function<bool()>& stop_first) {
  if (stop_first() && (stop.has_changed() || stop.closed())) {
    stop.borrow_and_update();  // this change is taken: the next wait waits again
    co_return;
  }
  asio::steady_timer timer(co_await asio::this_coro::executor, wait);
  auto changing = [&stop] { return one_stop_change(stop); };
  auto waiting = [&timer] { return timer.async_wait(asio::as_tuple(asio::use_awaitable)); };
  co_await race(changing, waiting);
}

// Whether the recording is ending, so that a lost connection is not made
// again (logged once, as the task ends).
bool ending_now(const LiveSocketOptions& options) {
  if (!options.ending || !options.ending->load()) return false;
  live_logger()->info("the recording is ending, so the live transcript socket is not opened again");
  return true;
}

asio::awaitable<void> live_transcript_task(std::string url, std::string token, Api api,
                                           std::string session_id, UnboundedSender<LiveItem> items,
                                           WatchReceiver<bool> stop, LiveSocketOptions options) {
  auto executor = co_await asio::this_coro::executor;
  const Clock& clock = options.clock != nullptr ? *options.clock : real_clock();
  std::uint32_t attempt = 0;
  while (true) {
    if (stop_requested(stop)) co_return;
    auto opening = [&] { return open_socket(url, token, options.peer); };
    auto opened = co_await unless_stopped(opening, stop);
    if (!opened) co_return;
    if (!opened->socket) {
      live_logger()->info("live transcript socket did not open: {}", opened->error);
    } else {
      const auto opened_at = clock.mono();
      Following connection(executor, std::move(opened->socket));
      auto loading = [&] { return load_transcript_so_far(api, session_id); };
      auto loaded = co_await unless_stopped(loading, stop);
      if (!loaded) co_return;
      if (auto* lines = std::get_if<std::vector<TranscriptLine>>(&*loaded)) {
        if (!items.send(LiveItem{LiveItem::Reset{std::move(*lines)}})) co_return;
      } else {
        live_logger()->info("live transcript so far not read: {}",
                            api_error_text(std::get<ApiError>(*loaded)));
      }
      const Next ended = co_await follow(connection, items, stop, options.stop_first);
      if (ended == Next::End) co_return;
      // Only a connection that held resets the waits. One that ends in its
      // first seconds (a message too large for it, or a service that closes
      // it cleanly as soon as it opens) would otherwise be made again, with a
      // fresh read of the transcript so far, every half second for as long
      // as the cause lasts.
      if (clock.mono() - opened_at >= kSteadyConnection) attempt = 0;
    }
    if (ending_now(options)) co_return;
    const auto wait = options.waits.at(attempt);
    if (attempt < UINT32_MAX) ++attempt;
    live_logger()->info("live transcript socket: the next attempt in {} ms", wait.count());
    co_await back_off(wait, stop, options.stop_first);
    if (!stop_requested(stop) && ending_now(options)) co_return;
  }
}

bool fair_coin() {
  thread_local std::minstd_rand engine{std::random_device{}()};
  return std::bernoulli_distribution(0.5)(engine);
}

}  // namespace

asio::awaitable<void> run_live_transcript(std::string url, std::string token, Api api,
                                          std::string session_id, UnboundedSender<LiveItem> items,
                                          WatchReceiver<bool> stop, LiveSocketOptions options) {
  if (!options.stop_first) options.stop_first = fair_coin;
  // The connection, its reader and the waits all run on one strand, whatever
  // executor the caller runs on.
  auto body = [&] {
    return live_transcript_task(std::move(url), std::move(token), std::move(api),
                                std::move(session_id), std::move(items), std::move(stop),
                                std::move(options));
  };
  co_await on_own_strand("live transcript", body);
}

}  // namespace tessavon
