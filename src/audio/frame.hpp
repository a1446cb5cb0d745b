#pragma once
// The unit of audio on the audio upload socket, and the channel that carries
// it from the audio pump's thread to the socket task.

#include <cstddef>
#include <cstdint>
#include <vector>

#include <boost/asio/experimental/concurrent_channel.hpp>

namespace tessavon {

// 250 ms of both sides of the call at 16,000 Hz: 4,000 sample pairs in time
// order, each the microphone's sample then the call's, signed 16-bit
// little-endian.
inline constexpr std::size_t kFrameBytes = 16'000;

struct AudioFrame {
  std::vector<std::uint8_t> bytes;  // kFrameBytes
};

// Room for 30 s of audio. The pump fills it with `try_send` and drops a frame
// that finds it full; the socket task is its one reader. Closing it tells the
// socket task that no frame will come, but (Asio) also drops the frames it
// still holds: the socket's stop signal is raised first, so that the task
// takes what is waiting before the channel is closed.
inline constexpr std::size_t kFrameChannelCapacity = 120;
using FrameChannel =
    boost::asio::experimental::concurrent_channel<void(boost::system::error_code, AudioFrame)>;

}  // namespace tessavon
