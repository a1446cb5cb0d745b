#pragma once
// The recorder's steps whose parts are not built yet. Each does nothing but
// say so once in the log at debug level; the part that comes fills in its
// one body here.

#include <boost/asio/awaitable.hpp>

#include "meeting_apps/call_probe.hpp"

namespace tessavon {

struct Recorder;
struct RecordingContext;

// The "Back to your work" card's step after each probe of the call watch.
boost::asio::awaitable<void> offer_work_back(Recorder& recorder, const ProbeResult& probe);

// `ScreenMoment`: a picture of the screen into the meeting being recorded.
void request_screen_moment(Recorder& recorder, RecordingContext& context);

}  // namespace tessavon
