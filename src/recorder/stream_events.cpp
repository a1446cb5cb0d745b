#include "recorder/stream_events.hpp"

#include <memory>
#include <optional>
#include <utility>

namespace tessavon {

asio::awaitable<void> forward_stream_events(std::string session_id,
                                            UnboundedReceiver<AudioSocketEvent> events,
                                            CommandSender commands) {
  while (true) {
    std::optional<AudioSocketEvent> event = co_await events.receive();
    if (!event) co_return;
    auto shared = std::make_shared<const AudioSocketEvent>(std::move(*event));
    RecorderCommand command(RecorderCommand::StreamEvent{session_id, std::move(shared)});
    const bool queued = co_await commands.send(std::move(command));
    if (!queued) co_return;
  }
}

}  // namespace tessavon
