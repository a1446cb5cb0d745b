#pragma once
// The slide watcher as the recorder reaches it: a recording of a Zoom or
// Google Meet call starts one, and its stop (or the end of the recording's
// resources) ends it. The screen part implements it; without it no watcher
// starts, which is said once in the log at debug level.

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "recorder_api/call_app.hpp"

namespace tessavon {

// What a recording hands its watcher.
struct SlideWatchAsk {
  std::string origin;  // the service's address, no trailing "/"
  std::string token;   // the sign-in token the recording started with
  std::string session_id;
  CallApp app = CallApp::Zoom;
  std::optional<std::string> meet_code;
  // Raised by the recorder when a final live line points at the screen.
  std::shared_ptr<std::atomic<bool>> heard;
  // None once the session is no longer the one recorded; else whether its
  // recording is paused. Callable from any thread.
  std::function<std::optional<bool>()> recording_state;
};

// A running watcher; dropping it raises the watcher's stop flag and then
// cancels its task.
class SlideWatch {
 public:
  explicit SlideWatch(std::function<void()> end) : end_(std::move(end)) {}
  ~SlideWatch() {
    if (end_) end_();
  }
  SlideWatch(const SlideWatch&) = delete;
  SlideWatch& operator=(const SlideWatch&) = delete;

 private:
  std::function<void()> end_;
};

class SlideWatching {
 public:
  virtual ~SlideWatching() = default;
  // Starts a watcher for `ask`; none when there is no watcher to start.
  virtual std::unique_ptr<SlideWatch> start(SlideWatchAsk ask) = 0;
};

// No watcher: nothing starts.
SlideWatching& no_slide_watching();

}  // namespace tessavon
