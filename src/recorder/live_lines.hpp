#pragma once
// The tasks that hand the live transcript's items to the recorder: those of
// the live-transcript socket and those of the local speech engine, each as a
// `LiveLine` command of the recording's session.

#include <string>

#include <boost/asio/awaitable.hpp>

#include "base/unbounded_channel.hpp"
#include "recorder_api/commands.hpp"
#include "service/live.hpp"

namespace tessavon {
namespace platform {
class PageEvents;
}

// Emits "live-reset" with the transcript's JSON to every web page.
Status emit_live_reset(platform::PageEvents& events, const LiveTranscript& transcript);

// Sends every item of `items` to the recorder as `LiveLine{session_id, item}`,
// in order, waiting for room in the command channel. Ends when `items` has
// ended or the recorder's channel is closed.
boost::asio::awaitable<void> forward_live_socket_lines(std::string session_id,
                                                       UnboundedReceiver<LiveItem> items,
                                                       CommandSender recorder);

// The same for the items of the local speech engine.
boost::asio::awaitable<void> forward_engine_lines(std::string session_id,
                                                  UnboundedReceiver<LiveItem> items,
                                                  CommandSender recorder);

}  // namespace tessavon
