#include "recorder/later_steps.hpp"

#include <atomic>

#include "recorder/recorder_loop.hpp"
#include "recorder_api/not_built.hpp"

namespace tessavon {

void request_screen_moment(Recorder&, RecordingContext&) {
  static std::atomic<bool> said{false};
  log_not_built(said, "the screen moment");
}

}  // namespace tessavon
