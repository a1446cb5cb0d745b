#pragma once
// How the audio socket of a recording stands: the socket task reports it,
// the recorder's snapshot shows it.

#include <cstdint>

namespace tessavon {

enum class StreamState : std::uint8_t { Connecting, Live, Reconnecting };

}  // namespace tessavon
