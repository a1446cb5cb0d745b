#include "recorder/later_steps.hpp"

#include <atomic>

#include "recorder/recorder_loop.hpp"
#include "recorder_api/not_built.hpp"

namespace tessavon {

boost::asio::awaitable<void> offer_work_back(Recorder&, const ProbeResult&) {
  static std::atomic<bool> said{false};
  log_not_built(said, "the \"Back to your work\" card");
  co_return;
}

void request_screen_moment(Recorder&, RecordingContext&) {
  static std::atomic<bool> said{false};
  log_not_built(said, "the screen moment");
}

}  // namespace tessavon
