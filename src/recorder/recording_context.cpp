// The recording's context on the desktop: the program's TLS context and
// resolver for the sockets, its notifications, its exit and its sign-out.
#include "core/app_shared.hpp"
#include "core/notify.hpp"
#include "platform/desktop_app.hpp"
#include "platform/main_thread.hpp"
#include "recorder/recording.hpp"
#include "service/http_client.hpp"
#include "service/token_store.hpp"

namespace tessavon {

std::shared_ptr<RecordingContext> desktop_recording_context(AppShared& shared,
                                                            asio::any_io_executor executor,
                                                            asio::thread_pool& blocking) {
  auto context = std::make_shared<RecordingContext>();
  context->executor = std::move(executor);
  context->blocking = &blocking;
  const SocketPeer peer{&net::tls_context(), system_resolver(blocking), {}};
  context->socket_options.peer = peer;
  context->live_options.peer = peer;
  context->notify = [](const std::string& title, const std::string& body,
                       const std::optional<std::string>& link) { notify_with(title, body, link); };
  context->exit_app = [](int code) { platform::run_on_main([code] { platform::quit_app(code); }); };
  context->sign_out = [&shared, &blocking] { sign_out(shared.token, blocking); };
  return context;
}

}  // namespace tessavon
