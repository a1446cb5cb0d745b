#pragma once
// The audio upload socket: what it sends, what it keeps while the connection
// is down, and what the service's messages and closes mean for the recording.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "audio/frame.hpp"
#include "base/clock.hpp"
#include "base/stream_state.hpp"
#include "base/unbounded_channel.hpp"
#include "base/watch.hpp"
#include "service/websocket.hpp"

namespace tessavon {

// Frames kept while no connection stands (120 frames of 250 ms are 30 s).
inline constexpr std::size_t kHeldFrames = 120;

// The stop message, sent last on a connection that delivered everything.
inline constexpr std::string_view kStopMessage = R"({"type":"stop"})";

// Appends `frame` at the newest end of `held` and drops frames at the oldest
// end until at most `capacity` remain.
template <class Frame>
void push_held_frame(std::deque<Frame>& held, Frame frame, std::size_t capacity) {
  held.push_back(std::move(frame));
  while (held.size() > capacity) held.pop_front();
}

// What the audio socket tells the recorder about the session it streams.
struct AudioSocketEvent {
  struct SocketState {
    StreamState state = StreamState::Connecting;
  };
  // The service closed the socket for good.
  struct Closed {
    std::string message;
    std::uint16_t code = 0;
  };
  // The service reported an error (its message cut to `kServiceMessageChars`).
  struct Warning {
    std::string message;
  };
  // The transcript will be written after the call.
  struct AfterCall {};
  // The live transcript is on, with the account's remaining seconds of it.
  struct LiveMinutes {
    std::uint64_t remaining_seconds = 0;
  };
  // The account's minutes of live transcript are used up.
  struct MinutesUsedUp {};
  // One finished line of the service's live text (cut to `kServiceLineChars`).
  struct FinalText {
    std::string text;
  };
  // The service's notetaker records the rest of the meeting.
  struct NotetakerTookOver {
    std::string message;
    std::optional<std::string> notetaker_session_id;
    bool kept = true;
  };

  using Kind = std::variant<SocketState, Closed, Warning, AfterCall, LiveMinutes, MinutesUsedUp,
                            FinalText, NotetakerTookOver>;
  Kind kind;
};

// What the socket task does after one item read from the service.
enum class SocketVerdict { Continue, Reconnect, End };

// Reads one item from the service, hands at most one event to `send` and
// says whether the connection goes on, is lost, or ends the socket for good.
SocketVerdict on_audio_socket_event(const SocketItem& item,
                                    const std::function<void(AudioSocketEvent)>& send);

// The socket address of a recording: "{base}/ws/{id}/audio-stream?channels=2",
// the trimmed language setting when there is one, and "&live=1" when the
// service writes the live transcript.
std::string audio_socket_url(std::string_view socket_base, std::string_view session_id,
                             std::string_view language, bool service_live);

// The address of one attempt that announces `frames` held frames (250 ms each).
std::string with_held_ms(std::string_view url, std::size_t frames);

// A language choice: one code, or a list of codes (empty: any language).
using TranscriptionLanguage = std::variant<std::string, std::vector<std::string>>;

// Reads a language setting: "" gives none, "multi" any language, "ar-en"
// Arabic and English, otherwise the 2- or 3-letter code before the first "-".
std::optional<TranscriptionLanguage> parse_transcription_language(std::string_view text);

// What the audio socket task borrows and which waits it keeps; the defaults
// are the running program's, tests scale them down.
struct AudioSocketOptions {
  SocketPeer peer;
  ReconnectWaits waits;
  // The one last connection at the end of a recording, as a whole.
  std::chrono::milliseconds final_connect{4'000};
  // How long a connection may hold frames the service's side does not take
  // while it takes nothing else before it counts as lost. Under the stop's
  // 10-s wait, so that a stalled last connection still leaves time for one
  // more.
  std::chrono::milliseconds stall{4'000};
  // Where the random first look of a wait starts; empty: a generator seeded
  // from the system's random device.
  std::function<std::uint32_t()> random;
  // How long a connection has lasted; none: the real clock.
  const Clock* clock = nullptr;
};

// Owns the audio socket of one recording: connects, sends every frame of
// `frames` as one binary message, keeps up to 120 frames (plus the `held`
// frames handed in) while no connection stands, reconnects with growing
// waits, and at the end makes one last connection to ship what is held and
// says goodbye with the stop message once the service's side has taken
// every frame. `stop` true (or its sender gone) asks it to finish. A frame
// written counts as sent only once the service's side has taken it: `sent`,
// shared with the recorder, counts those. A connection that keeps frames
// untaken for the stall limit counts as lost, and every frame a lost
// connection may not have delivered is held for the next one. The service's
// messages and closes go to `events`.
asio::awaitable<void> run_audio_socket(std::string url, std::string token,
                                       std::deque<AudioFrame> held,
                                       std::shared_ptr<FrameChannel> frames,
                                       UnboundedSender<AudioSocketEvent> events,
                                       WatchReceiver<bool> stop,
                                       std::shared_ptr<std::atomic<std::uint64_t>> sent,
                                       AudioSocketOptions options);

// Says goodbye on a connection that delivered everything: the stop message,
// then a close frame without a code. Failures are ignored; the answer is not
// awaited.
asio::awaitable<void> stop_audio_socket(WebSocket& socket);

}  // namespace tessavon
