#pragma once
// The unit of audio on the audio upload socket, and the channel that carries
// it from the audio pump's thread to the socket task.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>

#include "base/channel_room.hpp"

namespace tessavon {

// 250 ms of both sides of the call at 16,000 Hz: 4,000 sample pairs in time
// order, each the microphone's sample then the call's, signed 16-bit
// little-endian.
inline constexpr std::size_t kFrameBytes = 16'000;

struct AudioFrame {
  std::vector<std::uint8_t> bytes;  // kFrameBytes
};

// Room for 30 s of audio. The pump and the stop fill it without waiting and
// drop a frame that finds it full; the socket task is its one reader, and
// its waits on the channel are cancelled whenever other news comes, so every
// send goes through `send_while_room` and every take is counted. Closing it
// tells the socket task that no frame will come, but (Asio) also drops the
// frames it still holds: the socket's stop signal is raised first, so that
// the task takes what is waiting before the channel is closed.
inline constexpr std::size_t kFrameChannelCapacity = 120;

class FrameChannel {
 public:
  using Channel =
      boost::asio::experimental::concurrent_channel<void(boost::system::error_code, AudioFrame)>;

  FrameChannel(const boost::asio::any_io_executor& executor, std::size_t capacity)
      : channel_(executor, capacity), room_(capacity) {}

  // Queues `frame` at once; false when the channel is full or closed (the
  // frame is dropped).
  bool try_send(AudioFrame frame) {
    return send_while_room(channel_, room_, boost::system::error_code{}, std::move(frame));
  }

  // The oldest frame, without waiting.
  std::optional<AudioFrame> try_receive() {
    std::optional<AudioFrame> out;
    channel_.try_receive([&out](boost::system::error_code ec, AudioFrame frame) {
      if (!ec) out.emplace(std::move(frame));
    });
    if (out) room_.taken();
    return out;
  }

  // For the reader's waits: a frame a wait's `async_receive` gave is told
  // with `taken()`.
  Channel& channel() { return channel_; }
  void taken() { room_.taken(); }

  bool is_open() const { return channel_.is_open(); }
  // A frame is there to take.
  bool ready() const { return channel_.ready(); }
  void close() { channel_.close(); }

 private:
  Channel channel_;
  ChannelRoom room_;
};

}  // namespace tessavon
