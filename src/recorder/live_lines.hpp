#pragma once
// The live transcript's items: the tasks that hand them to the recorder
// (those of the live-transcript socket and those of the local speech engine,
// each as a `LiveLine` command of the recording's session), and the
// recorder's taking of them into the one live transcript the pages show.

#include <atomic>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "base/unbounded_channel.hpp"
#include "recorder_api/commands.hpp"
#include "service/live.hpp"

namespace tessavon {
namespace platform {
class PageEvents;
}
struct LiveShared;
struct Recorder;
struct RecordingContext;

// Emits "live-reset" with the transcript's JSON to every web page.
Status emit_live_reset(platform::PageEvents& events, const LiveTranscript& transcript);

// Whether a final line's text holds one of the phrases that point at the
// screen ("look at this", "on my screen", ...), word for word.
bool holds_cue_phrase(std::string_view text);

// Takes `item` of session `session_id` into `live`, under its lock: an item
// of another session is dropped; a reload replaces the lines after the mark
// unless it would shorten the transcript; a final line is dropped when the
// same speaker said the same among the newest three; at most 2,000 lines are
// kept, the mark lowered with those cut. Each change goes to the pages
// ("live-reset", "live-line", "live-interim") through `events` when given,
// which must only post them. A final line that holds a cue phrase sets
// `heard` when given. Gives whether the item was of the transcript's session.
bool apply_live_item(LiveShared& live, const std::string& session_id, const LiveItem& item,
                     platform::PageEvents* events, std::atomic<bool>* heard);

// The recorder's `LiveLine`: the item is taken (a cue phrase of the current
// recording reaches its slide watcher), and an item of the transcript's
// session turns a waiting live transcript ("waiting", "after_call") of that
// session "on" and publishes it.
void take_live_line(Recorder& recorder, const std::string& session_id, const LiveItem& item);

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
