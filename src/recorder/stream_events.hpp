#pragma once
// Hands what the audio socket reports to the recorder, as recorder commands.

#include <string>

#include <boost/asio/awaitable.hpp>

#include "base/unbounded_channel.hpp"
#include "recorder_api/commands.hpp"
#include "service/stream.hpp"

namespace tessavon {

// Sends every event of `events` to the recorder as a `StreamEvent` for
// `session_id`, waiting for room in the command channel. Ends when the
// socket task has ended (the event channel is done) or the recorder's loop
// has ended.
asio::awaitable<void> forward_stream_events(std::string session_id,
                                            UnboundedReceiver<AudioSocketEvent> events,
                                            CommandSender commands);

}  // namespace tessavon
