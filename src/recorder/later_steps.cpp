#include "recorder/later_steps.hpp"

#include <tuple>

#include "base/log.hpp"
#include "recorder/recorder_loop.hpp"
#include "state/app_state.hpp"

namespace tessavon {
namespace {

std::shared_ptr<spdlog::logger> later_steps_logger() {
  return log::get("recorder");
}

}  // namespace

void request_screen_moment(Recorder& r, RecordingContext&) {
  const auto [session, title, signed_in] = r.shared.status.change([](RecorderSnapshot& b) {
    std::optional<std::string> session;
    std::optional<std::string> title = b.title;
    switch (b.phase) {
      case RecorderPhase::Recording:
        session = b.session_id;
        break;
      case RecorderPhase::Starting:
      case RecorderPhase::Stopping:
        break;
      case RecorderPhase::Idle:
      case RecorderPhase::Detected:
      case RecorderPhase::Waiting:
        if (b.notetaker) session = b.notetaker->session;
        break;
    }
    if (!title && b.notetaker) title = b.notetaker->title;
    return std::make_tuple(session, title, b.signed_in);
  });
  if (!session) {
    later_steps_logger()->info("screen moment asked for while nothing records; left alone");
    return;
  }
  if (!signed_in) {
    r.ports.notices->notify("Screen not captured", "Sign in to Tessavon first.", std::nullopt);
    return;
  }
  later_steps_logger()->info("screen moment asked for in session {}", *session);
  r.ports.windows->take_screen_moment(*session, current_origin(r.shared), title);
}

}  // namespace tessavon
