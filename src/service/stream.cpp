#include "service/stream.hpp"

#include <exception>
#include <limits>
#include <mutex>
#include <random>
#include <span>
#include <tuple>

#include <fmt/format.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/channel_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>
#include <nlohmann/json.hpp>

#include "base/log.hpp"
#include "base/pause.hpp"
#include "base/strict_json.hpp"
#include "base/task.hpp"
#include "base/unicode.hpp"
#include "service/api.hpp"

namespace tessavon {

namespace {

constexpr std::string_view kNotetakerTookOver =
    "Your notetaker joined, so it records the rest of this meeting. You can join the two "
    "afterwards.";

const nlohmann::json* json_member(const nlohmann::json& object, const char* name) {
  auto it = object.find(name);
  return it == object.end() ? nullptr : &*it;
}

std::optional<AudioSocketEvent> event_of_close(const SocketClose& close) {
  using E = AudioSocketEvent;
  if (!close.code) return std::nullopt;
  const auto code = *close.code;
  auto closed = [code](std::string_view text) { return E{E::Closed{std::string(text), code}}; };
  switch (code) {
    case 4001:
      return closed("The server rejected the audio connection: please sign in to Tessavon again.");
    case 4003:
      if (close.reason == "meeting_deleted") {
        return closed("This meeting was deleted, so the recording stopped.");
      }
      return closed("This meeting belongs to another account.");
    case 4009:
      if (close.reason == "notetaker_took_over") {
        return E{E::NotetakerTookOver{std::string(kNotetakerTookOver), std::nullopt, true}};
      }
      return closed(
          "This meeting has already ended. Start a new recording to capture another call.");
    case 4402:
      return closed("Recording stopped: this month's free hours of meetings are used up.");
    default:
      return std::nullopt;
  }
}

std::optional<AudioSocketEvent> event_of_text(std::string_view text) {
  using E = AudioSocketEvent;
  const auto object = nlohmann::json::parse(text, nullptr, false);
  if (!object.is_object()) return std::nullopt;
  const auto* event = json_member(object, "event");
  if (!event || !event->is_string()) return std::nullopt;
  const auto& name = event->get_ref<const std::string&>();

  if (name == "transcript_after_call") return E{E::AfterCall{}};
  if (name == "cloud_minutes_used_up") return E{E::MinutesUsedUp{}};
  if (name == "live_text") {
    std::uint64_t seconds = 0;
    if (const auto* value = json_member(object, "remaining_seconds");
        value && (value->is_number_unsigned() || value->is_number_integer())) {
      seconds = json_u64(*value).value_or(0);
    }
    return E{E::LiveMinutes{seconds}};
  }
  if (name == "transcript_final") {
    const auto* value = json_member(object, "text");
    if (!value || !value->is_string()) return std::nullopt;
    auto trimmed = trim_unicode(value->get_ref<const std::string&>());
    if (trimmed.empty()) return std::nullopt;
    return E{E::FinalText{cut_text(trimmed, kServiceLineChars)}};
  }
  if (name == "notetaker_took_over") {
    E::NotetakerTookOver out{std::string(kNotetakerTookOver), std::nullopt, true};
    if (const auto* message = json_member(object, "message"); message && message->is_string()) {
      auto trimmed = trim_unicode(message->get_ref<const std::string&>());
      if (!trimmed.empty()) out.message = cut_text(trimmed, kServiceMessageChars);
    }
    if (const auto* id = json_member(object, "notetaker_session_id"); id && id->is_string()) {
      out.notetaker_session_id = id->get<std::string>();
    }
    if (const auto* not_kept = json_member(object, "not_kept"); not_kept && not_kept->is_string()) {
      out.kept = trim_unicode(not_kept->get_ref<const std::string&>()).empty();
    }
    return E{std::move(out)};
  }
  if (name == "error") {
    const auto* message = json_member(object, "message");
    if (!message || !message->is_string()) return std::nullopt;
    return E{E::Warning{cut_text(message->get_ref<const std::string&>(), kServiceMessageChars)}};
  }
  return std::nullopt;
}

}  // namespace

SocketVerdict on_audio_socket_event(const SocketItem& item,
                                    const std::function<void(AudioSocketEvent)>& send) {
  if (std::holds_alternative<SocketEnd>(item)) return SocketVerdict::Reconnect;
  if (const auto* error = std::get_if<SocketReadError>(&item)) {
    log::get("stream")->warn("audio socket error: {}", error->text);
    return SocketVerdict::Reconnect;
  }
  if (const auto* close = std::get_if<SocketClose>(&item)) {
    auto event = event_of_close(*close);
    if (!event) return SocketVerdict::Reconnect;
    send(std::move(*event));
    return SocketVerdict::End;
  }
  if (const auto* text = std::get_if<SocketText>(&item)) {
    if (auto event = event_of_text(text->text)) send(std::move(*event));
  }
  return SocketVerdict::Continue;
}

std::string audio_socket_url(std::string_view socket_base, std::string_view session_id,
                             std::string_view language, bool service_live) {
  auto url = fmt::format("{}/ws/{}/audio-stream?channels=2", socket_base, session_id);
  if (auto trimmed = trim_unicode(language); !trimmed.empty()) {
    url += "&" + form_encode({{"language", std::string(trimmed)}});
  }
  if (service_live) url += "&live=1";
  return url;
}

std::string with_held_ms(std::string_view url, std::size_t frames) {
  return fmt::format("{}&held_ms={}", url, static_cast<std::uint64_t>(frames) * 250);
}

std::optional<TranscriptionLanguage> parse_transcription_language(std::string_view text) {
  std::string lower(trim_unicode(text));
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  if (lower.empty()) return std::nullopt;
  if (lower == "multi") return TranscriptionLanguage{std::vector<std::string>{}};
  if (lower == "ar-en") return TranscriptionLanguage{std::vector<std::string>{"ar", "en"}};
  auto code = lower.substr(0, lower.find('-'));
  if (code.size() < 2 || code.size() > 3) return std::nullopt;
  for (char c : code) {
    if (c < 'a' || c > 'z') return std::nullopt;
  }
  return TranscriptionLanguage{std::move(code)};
}

// ---- the socket task ---------------------------------------------------------

namespace {

using TimerClock = asio::steady_timer::clock_type;

// How often the end of a recording looks whether the service's side has
// taken the last frames.
constexpr std::chrono::milliseconds kTakenPoll{20};

// Wakes the socket task when one of its sources other than the frames may
// have news. The task waits on the frame channel alone, and a wake-up
// cancels that one receive (a frame it already took is still delivered); a
// wake-up while the task is busy is kept for its next wait. Touched only on
// the task's strand. (A race of the three waits cost several hand-offs
// between threads for every frame.)
struct TaskWakeUp {
  void wake() {
    if (waiting) {
      waiting = false;
      signal.emit(asio::cancellation_type::partial);
    } else {
      pending = true;
    }
  }
  asio::cancellation_signal signal;
  bool waiting = false;
  bool pending = false;
};

// What one connection's reader has read and the task has not yet taken.
struct ReadItems {
  explicit ReadItems(std::shared_ptr<TaskWakeUp> wake_up) : wake_up(std::move(wake_up)) {}

  void push(SocketItem item) {
    {
      std::lock_guard guard(lock);
      items.push_back(std::move(item));
    }
    wake_up->wake();
  }

  std::optional<SocketItem> take() {
    std::lock_guard guard(lock);
    if (items.empty()) return std::nullopt;
    SocketItem item = std::move(items.front());
    items.pop_front();
    return item;
  }

  std::mutex lock;
  std::deque<SocketItem> items;
  std::shared_ptr<TaskWakeUp> wake_up;
};

// Wakes the task at every change of the stop signal and once more when its
// sender is gone. It is never cancelled: it ends with the signal, and only
// looks at its own copy of the receiver, so the task still sees the change.
// (The copy is shared rather than a by-value parameter: GCC 12 broke the
// receiver copied into this coroutine's frame.)
asio::awaitable<void> watch_stop(std::shared_ptr<WatchReceiver<bool>> stop,
                                 std::shared_ptr<TaskWakeUp> wake_up) {
  while (true) {
    const bool changed = co_await stop->changed();
    wake_up->wake();
    if (!changed) co_return;
  }
}

// A frame written to a connection whose service's side has not yet taken
// it, with the count of frame bytes written to the connection up to its end.
struct UntakenFrame {
  AudioFrame frame;
  std::uint64_t end = 0;
};

// One standing connection and its reader; leaving its scope drops the
// connection without a closing handshake, which also ends the reader.
struct Connection {
  std::shared_ptr<WebSocket> socket;
  std::shared_ptr<ReadItems> read;
  // What the connection was given: the bytes of its frames, and the frames
  // not yet known taken, oldest first.
  std::uint64_t written = 0;
  std::deque<UntakenFrame> untaken;
  // Since when the oldest untaken frame waits with nothing taken.
  TimerClock::time_point waiting_since{};

  Connection(WebSocket ws, std::shared_ptr<TaskWakeUp> wake_up,
             const asio::any_io_executor& executor)
      : socket(std::make_shared<WebSocket>(std::move(ws))),
        read(std::make_shared<ReadItems>(std::move(wake_up))) {
    auto deliver = [read = read](SocketItem item) {
      read->push(std::move(item));
      return true;
    };
    asio::co_spawn(executor, read_until_end(socket, std::move(deliver)), asio::detached);
  }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection() { socket->drop(); }
};

// The frames channel, read by this task alone. A frame that a wait received
// is kept here and comes out before any frame still in the channel.
class FrameSource {
 public:
  explicit FrameSource(std::shared_ptr<FrameChannel> channel) : channel_(std::move(channel)) {}

  // The oldest frame that is ready now, without waiting.
  std::optional<AudioFrame> try_take() {
    if (kept_) {
      std::optional<AudioFrame> out = std::move(kept_);
      kept_.reset();
      return out;
    }
    if (closed_) return std::nullopt;
    // Looked at before the receive: a channel closed before an empty
    // receive can no longer get a frame.
    const bool was_open = channel_->is_open();
    std::optional<AudioFrame> out = channel_->try_receive();
    if (!out && !was_open) closed_ = true;
    return out;
  }

  // The pump has ended and every frame has been taken.
  bool closed() const { return !kept_ && closed_; }

  FrameChannel::Channel& channel() { return channel_->channel(); }

  // Takes what a wait's receive gave.
  void keep(boost::system::error_code ec, AudioFrame frame) {
    if (!ec) {
      channel_->taken();
      kept_.emplace(std::move(frame));
    } else if (ec == asio::experimental::error::channel_closed) {
      closed_ = true;
    }
  }

 private:
  std::shared_ptr<FrameChannel> channel_;
  std::optional<AudioFrame> kept_;
  bool closed_ = false;
};

// What one look at the task's sources found.
struct NextEvent {
  enum class Kind { Frame, FramesClosed, Item, Stop, Timer } kind = Kind::Timer;
  std::optional<AudioFrame> frame;
  std::optional<SocketItem> item;
  bool stop_now = false;
};

// A connection attempt that may outlive the task that gave up waiting for
// it: the task wakes when `deadline` fires or is cancelled by the attempt.
struct ConnectRace {
  explicit ConnectRace(const asio::any_io_executor& executor) : deadline(executor) {}
  std::optional<Result<WebSocket>> result;
  asio::steady_timer deadline;
};

asio::awaitable<void> connect_into(std::shared_ptr<ConnectRace> attempt, std::string url,
                                   std::string token, std::shared_ptr<const SocketPeer> peer) {
  Result<WebSocket> result = co_await connect_socket(std::move(url), std::move(token), *peer);
  attempt->result.emplace(std::move(result));
  attempt->deadline.cancel();
}

asio::awaitable<void> throw_if_cancelled() {
  auto state = co_await asio::this_coro::cancellation_state;
  if (state.cancelled() != asio::cancellation_type::none) {
    throw boost::system::system_error(asio::error::operation_aborted);
  }
}

class AudioSocketTask {
 public:
  AudioSocketTask(std::string url, std::string token, std::deque<AudioFrame> held,
                  std::shared_ptr<FrameChannel> frames, UnboundedSender<AudioSocketEvent> events,
                  WatchReceiver<bool> stop, std::shared_ptr<std::atomic<std::uint64_t>> sent,
                  AudioSocketOptions options, asio::any_io_executor executor)
      : url_(std::move(url)),
        token_(std::move(token)),
        held_(std::move(held)),
        frames_(std::move(frames)),
        events_(std::move(events)),
        stop_(std::move(stop)),
        sent_(std::move(sent)),
        options_(std::move(options)),
        clock_(options_.clock != nullptr ? *options_.clock : real_clock()),
        executor_(executor),
        timer_(executor),
        wake_up_(std::make_shared<TaskWakeUp>()),
        idle_(std::make_shared<ReadItems>(wake_up_)),
        capacity_(held_.size() + kHeldFrames),
        announce_(!held_.empty()) {
    if (!options_.random) {
      options_.random = [generator = std::mt19937(std::random_device{}())]() mutable {
        return static_cast<std::uint32_t>(generator());
      };
    }
  }

  asio::awaitable<void> run() {
    auto watched = std::make_shared<WatchReceiver<bool>>(stop_);
    auto watcher = watch_stop(std::move(watched), wake_up_);
    asio::co_spawn(executor_, std::move(watcher), asio::detached);
    emit(AudioSocketEvent{AudioSocketEvent::SocketState{StreamState::Connecting}});
    while (true) {
      // The top of the loop: at the end of a recording, one last connection
      // ships what is held.
      if (stop_.borrow() || stop_.closed()) stopping_ = true;
      if (stopping_) {
        while (auto frame = frames_.try_take()) hold(std::move(*frame));
        if (held_.empty()) co_return;
        if (final_tried_) {
          log_->warn("{} audio frames could not be sent before the recording ended", held_.size());
          co_return;
        }
        final_tried_ = true;
        log_->info("the recording ended with {} audio frames held; one last connection ships them",
                   held_.size());
      }

      std::string address = url_;
      if (announce_) {
        std::deque<AudioFrame> waiting;
        while (auto frame = frames_.try_take()) waiting.push_back(std::move(*frame));
        const std::size_t n = held_.size() + waiting.size();
        for (auto& frame : waiting) hold(std::move(frame));
        if (n > 0) address = with_held_ms(url_, n);
      }

      std::optional<Result<WebSocket>> connected;
      if (stopping_) {
        Result<WebSocket> result = co_await connect_bounded(std::move(address));
        connected.emplace(std::move(result));
      } else {
        Result<WebSocket> result = co_await connect_socket(address, token_, options_.peer);
        connected.emplace(std::move(result));
      }

      if (!*connected) {
        log_->warn("audio socket connect failed: {}", connected->error());
      } else {
        const auto opened_at = clock_.mono();
        emit(AudioSocketEvent{AudioSocketEvent::SocketState{StreamState::Live}});
        Connection connection(std::move(connected->value()), wake_up_, executor_);
        connected.reset();
        Next next = co_await deliver_held(connection);
        if (next == Next::Delivered) {
          next = stopping_ ? co_await say_goodbye(connection) : co_await connected_loop(connection);
        }
        if (next == Next::End) {
          take_count(connection);
          co_return;
        }
        // Lost: what it may not have delivered is held, and the connection is
        // dropped as it leaves this scope. Only one that held starts the
        // waits again; one the service ended at once counts as a failed
        // attempt.
        hold_untaken(connection);
        if (clock_.mono() - opened_at >= kSteadyConnection) attempt_ = 0;
      }

      if (stopping_) continue;
      emit(AudioSocketEvent{AudioSocketEvent::SocketState{StreamState::Reconnecting}});
      co_await reconnect_wait();
    }
  }

 private:
  enum class Next { Delivered, Lost, End };

  void emit(AudioSocketEvent event) { (void)events_.send(std::move(event)); }

  void hold(AudioFrame frame) { push_held_frame(held_, std::move(frame), capacity_); }

  void count_sent() {
    if (sent_) sent_->fetch_add(1, std::memory_order_relaxed);
  }

  // A frame written whole to `connection`: it counts as sent once the
  // service's side has taken it.
  void written(Connection& connection, AudioFrame frame) {
    connection.written += frame.bytes.size();
    if (connection.untaken.empty()) connection.waiting_since = TimerClock::now();
    connection.untaken.push_back(UntakenFrame{std::move(frame), connection.written});
    take_count(connection);
  }

  // Counts the frames the service's side has taken: a frame is taken once
  // what the system still holds of the connection fits in the frame bytes
  // written after it. What it holds also counts the protocol's own bytes,
  // so a frame is never counted before its last byte is acknowledged.
  void take_count(Connection& connection) {
    if (connection.untaken.empty()) return;
    const auto outstanding = connection.socket->outstanding_bytes();
    if (!outstanding) return;
    bool taken = false;
    while (!connection.untaken.empty() &&
           *outstanding <= connection.written - connection.untaken.front().end) {
      connection.untaken.pop_front();
      count_sent();
      taken = true;
    }
    if (taken) connection.waiting_since = TimerClock::now();
  }

  // Whether the service's side has taken nothing for the stall limit while
  // frames wait, as last counted.
  bool stalled(const Connection& connection) {
    if (connection.untaken.empty()) return false;
    if (TimerClock::now() - connection.waiting_since < options_.stall) return false;
    log_->warn(
        "the service took no audio for {} ms with {} frames not taken; the connection counts "
        "as lost",
        options_.stall.count(), connection.untaken.size());
    return true;
  }

  // The frames a lost connection may not have delivered go back to the
  // oldest end of `held`, before every frame held since.
  void hold_untaken(Connection& connection) {
    take_count(connection);
    if (connection.untaken.empty()) return;
    log_->info("{} audio frames the service had not taken are held for the next connection",
               connection.untaken.size());
    while (!connection.untaken.empty()) {
      held_.push_front(std::move(connection.untaken.back().frame));
      connection.untaken.pop_back();
    }
    while (held_.size() > capacity_) held_.pop_front();
  }

  // The stall limit's wake-up: set while frames wait untaken, else none.
  void watch_untaken(const Connection& connection) {
    timer_.expires_at(connection.untaken.empty() ? TimerClock::time_point::max()
                                                 : connection.waiting_since + options_.stall);
  }

  // The end of the last connection: once the service's side has taken every
  // frame, the stop message. A connection that stalls first is lost.
  asio::awaitable<Next> say_goodbye(Connection& connection) {
    while (true) {
      take_count(connection);
      if (connection.untaken.empty()) break;
      if (stalled(connection)) co_return Next::Lost;
      const auto verdict = take_read_items(connection);
      if (verdict != SocketVerdict::Continue) co_return next_of(verdict);
      co_await pause_for(kTakenPoll);
    }
    co_await stop_audio_socket(*connection.socket);
    co_return Next::End;
  }

  asio::awaitable<Status> send_frame(Connection& connection, const AudioFrame& frame) {
    const std::span<const std::uint8_t> bytes(frame.bytes);
    Status status = co_await connection.socket->send_binary(bytes);
    co_return status;
  }

  // The last connection at the end gets a limit as a whole; the attempt is
  // left to finish on its own when the limit passes.
  asio::awaitable<Result<WebSocket>> connect_bounded(std::string address) {
    auto attempt = std::make_shared<ConnectRace>(executor_);
    attempt->deadline.expires_after(options_.final_connect);
    auto peer = std::make_shared<const SocketPeer>(options_.peer);
    asio::co_spawn(executor_, connect_into(attempt, std::move(address), token_, std::move(peer)),
                   asio::detached);
    const auto waited = co_await attempt->deadline.async_wait(asio::as_tuple(asio::use_awaitable));
    (void)waited;
    if (attempt->result) {
      Result<WebSocket> result = std::move(*attempt->result);
      attempt->result.reset();
      co_return result;
    }
    co_await throw_if_cancelled();
    co_return internal("no answer in time");
  }

  // Hands every item the service has already sent to the event reading.
  SocketVerdict take_read_items(Connection& connection) {
    while (auto item = connection.read->take()) {
      const auto verdict =
          on_audio_socket_event(*item, [this](AudioSocketEvent event) { emit(std::move(event)); });
      if (verdict != SocketVerdict::Continue) return verdict;
    }
    return SocketVerdict::Continue;
  }

  static Next next_of(SocketVerdict verdict) {
    return verdict == SocketVerdict::End ? Next::End : Next::Lost;
  }

  // Sends the held frames, oldest first; newer frames join them at the back.
  asio::awaitable<Next> deliver_held(Connection& connection) {
    while (!held_.empty()) {
      AudioFrame frame = std::move(held_.front());
      held_.pop_front();
      Status sent = co_await send_frame(connection, frame);
      if (!sent) {
        held_.push_front(std::move(frame));
        co_return Next::Lost;
      }
      written(connection, std::move(frame));
      if (stalled(connection)) co_return Next::Lost;
      while (auto more = frames_.try_take()) hold(std::move(*more));
      const auto verdict = take_read_items(connection);
      if (verdict != SocketVerdict::Continue) co_return next_of(verdict);
    }
    announce_ = false;
    capacity_ = kHeldFrames;
    co_return Next::Delivered;
  }

  asio::awaitable<Next> connected_loop(Connection& connection) {
    watch_untaken(connection);
    while (true) {
      NextEvent next_event = co_await pick(connection.read);
      switch (next_event.kind) {
        case NextEvent::Kind::Frame: {
          Status sent = co_await send_frame(connection, *next_event.frame);
          if (!sent) {
            hold(std::move(*next_event.frame));
            co_return Next::Lost;
          }
          const bool waited = !connection.untaken.empty();
          written(connection, std::move(*next_event.frame));
          if (!waited) watch_untaken(connection);
          break;
        }
        case NextEvent::Kind::FramesClosed: {
          const Next next = co_await say_goodbye(connection);
          if (next == Next::Lost) stopping_ = true;
          co_return next;
        }
        case NextEvent::Kind::Item: {
          const auto verdict = on_audio_socket_event(
              *next_event.item, [this](AudioSocketEvent event) { emit(std::move(event)); });
          if (verdict != SocketVerdict::Continue) co_return next_of(verdict);
          break;
        }
        case NextEvent::Kind::Stop: {
          if (!next_event.stop_now) break;
          // The frames still waiting go out; after a failed send the rest
          // are held for one last connection.
          bool failed = false;
          while (auto frame = frames_.try_take()) {
            if (!failed) {
              Status sent = co_await send_frame(connection, *frame);
              if (sent) {
                written(connection, std::move(*frame));
                continue;
              }
              failed = true;
            }
            hold(std::move(*frame));
          }
          stopping_ = true;
          if (failed) co_return Next::Lost;
          co_return co_await say_goodbye(connection);
        }
        case NextEvent::Kind::Timer:
          take_count(connection);
          if (stalled(connection)) co_return Next::Lost;
          watch_untaken(connection);
          break;
      }
    }
  }

  // Waits out one entry of the reconnect table; frames that come meanwhile
  // are held, and a stop or the pump's end cuts the wait short.
  asio::awaitable<void> reconnect_wait() {
    const auto wait = options_.waits.at(attempt_);
    log_->info("audio socket reconnects in {} ms", wait.count());
    timer_.expires_after(wait);
    if (attempt_ < std::numeric_limits<std::uint32_t>::max()) ++attempt_;
    while (true) {
      NextEvent next_event = co_await pick(idle_);
      switch (next_event.kind) {
        case NextEvent::Kind::Timer:
          co_return;
        case NextEvent::Kind::Frame:
          hold(std::move(*next_event.frame));
          break;
        case NextEvent::Kind::FramesClosed:
          stopping_ = true;
          co_return;
        case NextEvent::Kind::Stop:
          if (next_event.stop_now) {
            stopping_ = true;
            co_return;
          }
          break;
        case NextEvent::Kind::Item:
          break;
      }
    }
  }

  // Looks at the ready sources in an order that starts at random, so that a
  // busy source never starves the others; when none is ready, waits for
  // news of any of them and looks again. Nothing a wait received is lost: a
  // frame is kept in the frame source, items stay with the connection's reader, and the
  // stop signal's change is only looked at, not taken, by the wait.
  asio::awaitable<NextEvent> pick(const std::shared_ptr<ReadItems>& read) {
    constexpr int kSources = 4;
    while (true) {
      const int start = static_cast<int>(options_.random() % kSources);
      for (int i = 0; i < kSources; ++i) {
        NextEvent found;
        switch ((start + i) % kSources) {
          case 0:
            if (auto frame = frames_.try_take()) {
              found.kind = NextEvent::Kind::Frame;
              found.frame = std::move(frame);
              co_return found;
            }
            if (frames_.closed()) {
              found.kind = NextEvent::Kind::FramesClosed;
              co_return found;
            }
            break;
          case 1:
            if (auto item = read->take()) {
              found.kind = NextEvent::Kind::Item;
              found.item = std::move(item);
              co_return found;
            }
            break;
          case 2:
            if (stop_.has_changed() || stop_.closed()) {
              const bool value = stop_.borrow_and_update();
              // A sender gone while the value is false counts as a stop.
              found.kind = NextEvent::Kind::Stop;
              found.stop_now = value || stop_.closed();
              co_return found;
            }
            break;
          default:
            if (timer_.expiry() <= TimerClock::now()) {
              found.kind = NextEvent::Kind::Timer;
              co_return found;
            }
            break;
        }
      }
      co_await wait_for_news();
      co_await throw_if_cancelled();
    }
  }

  // Returns once a frame, an item, a stop change or the timer may be ready.
  // A frame the wait's receive took is kept, never dropped with the wait.
  asio::awaitable<void> wait_for_news() {
    if (std::exchange(wake_up_->pending, false)) co_return;
    arm_timer();
    // The task's own cancellation (its abort) ends the receive too.
    auto cancellation = co_await asio::this_coro::cancellation_state;
    auto slot = cancellation.slot();
    if (slot.is_connected()) {
      slot.assign([wake_up = wake_up_](asio::cancellation_type type) {
        wake_up->waiting = false;
        wake_up->signal.emit(type);
      });
    }
    wake_up_->waiting = true;
    auto receive = frames_.channel().async_receive(
        asio::bind_cancellation_slot(wake_up_->signal.slot(), asio::as_tuple(asio::use_awaitable)));
    auto received = co_await std::move(receive);
    wake_up_->waiting = false;
    if (slot.is_connected()) slot.clear();
    frames_.keep(std::get<0>(received), std::move(std::get<1>(received)));
  }

  // The timer wakes the task once for each expiry it is set to.
  void arm_timer() {
    const auto expiry = timer_.expiry();
    if (expiry == TimerClock::time_point::max() || expiry == armed_for_) return;
    armed_for_ = expiry;
    timer_.async_wait([wake_up = wake_up_](boost::system::error_code ec) {
      if (!ec) wake_up->wake();
    });
  }

  std::string url_;
  std::string token_;
  std::deque<AudioFrame> held_;
  FrameSource frames_;
  UnboundedSender<AudioSocketEvent> events_;
  WatchReceiver<bool> stop_;
  std::shared_ptr<std::atomic<std::uint64_t>> sent_;
  AudioSocketOptions options_;
  const Clock& clock_;
  asio::any_io_executor executor_;
  asio::steady_timer timer_;
  TimerClock::time_point armed_for_{};  // the expiry the timer's wait was started for
  std::shared_ptr<TaskWakeUp> wake_up_;
  std::shared_ptr<ReadItems> idle_;  // no connection: nothing is read
  std::shared_ptr<spdlog::logger> log_ = log::get("stream");

  std::size_t capacity_;
  bool announce_;
  std::uint32_t attempt_ = 0;
  bool stopping_ = false;
  bool final_tried_ = false;
};

}  // namespace

asio::awaitable<void> run_audio_socket(std::string url, std::string token,
                                       std::deque<AudioFrame> held,
                                       std::shared_ptr<FrameChannel> frames,
                                       UnboundedSender<AudioSocketEvent> events,
                                       WatchReceiver<bool> stop,
                                       std::shared_ptr<std::atomic<std::uint64_t>> sent,
                                       AudioSocketOptions options) {
  // The task, its connection's reader and its waits run on a strand of
  // their own, whatever executor starts it (on the audio loop, whose one
  // thread keeps them apart, the loop itself): a wait's completion must never
  // resume the task on another thread while the wait is still being started.
  auto body = [&]() -> asio::awaitable<void> {
    auto executor = co_await asio::this_coro::executor;
    AudioSocketTask task(std::move(url), std::move(token), std::move(held), std::move(frames),
                         std::move(events), std::move(stop), std::move(sent), std::move(options),
                         executor);
    co_await task.run();
  };
  co_await on_own_strand("audio socket", body);
}

asio::awaitable<void> stop_audio_socket(WebSocket& socket) {
  Status sent = co_await socket.send_text(kStopMessage);
  (void)sent;
  co_await socket.close();
}

}  // namespace tessavon
