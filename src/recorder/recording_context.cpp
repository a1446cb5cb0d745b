// The recording's context on the desktop: the program's TLS context and
// resolver for the sockets; and the desktop's notifications and exit.
#include "platform/desktop_app.hpp"
#include "platform/main_thread.hpp"
#include "recorder/recording.hpp"
#include "state/notify.hpp"

namespace tessavon {
namespace {

class DesktopNotices final : public Notices {
 public:
  void notify(const std::string& title, const std::string& body,
              const std::optional<std::string>& link) override {
    notify_with(title, body, link);
  }
  void exit_app(int code) override {
    platform::run_on_main([code] { platform::quit_app(code); });
  }
};

}  // namespace

std::shared_ptr<RecordingContext> desktop_recording_context(asio::any_io_executor executor,
                                                            asio::any_io_executor audio_executor,
                                                            asio::thread_pool& blocking) {
  auto context = std::make_shared<RecordingContext>();
  context->executor = std::move(executor);
  context->audio_executor = std::move(audio_executor);
  context->blocking = &blocking;
  // The sockets take the program's TLS context when they first connect:
  // reading the system's certificate authorities would hold up the start.
  const SocketPeer peer{nullptr, system_resolver(blocking), {}};
  context->socket_options.peer = peer;
  context->live_options.peer = peer;
  return context;
}

std::unique_ptr<Notices> desktop_notices() {
  return std::make_unique<DesktopNotices>();
}

}  // namespace tessavon
