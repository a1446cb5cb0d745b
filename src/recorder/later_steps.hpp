#pragma once
// The recorder's steps that hand over to a part outside the recorder. A
// step whose part is not built yet does nothing but say so once in the log
// at debug level; the part that comes fills in its one body here.

#include <boost/asio/awaitable.hpp>

namespace tessavon {

struct Recorder;
struct RecordingContext;

// `ScreenMoment`: a picture of the screen into the meeting being recorded.
void request_screen_moment(Recorder& recorder, RecordingContext& context);

}  // namespace tessavon
