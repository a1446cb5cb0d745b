#include "recorder/live_lines.hpp"

#include <memory>
#include <utility>

#include "platform/page_events.hpp"

namespace tessavon {

namespace {

asio::awaitable<void> forward_lines(std::string session_id, UnboundedReceiver<LiveItem> items,
                                    CommandSender recorder) {
  while (true) {
    auto item = co_await items.receive();
    if (!item) co_return;
    RecorderCommand command{
        RecorderCommand::LiveLine{session_id, std::make_shared<const LiveItem>(std::move(*item))}};
    if (!co_await recorder.send(std::move(command))) co_return;
  }
}

}  // namespace

asio::awaitable<void> forward_live_socket_lines(std::string session_id,
                                                UnboundedReceiver<LiveItem> items,
                                                CommandSender recorder) {
  co_await forward_lines(std::move(session_id), std::move(items), std::move(recorder));
}

asio::awaitable<void> forward_engine_lines(std::string session_id,
                                           UnboundedReceiver<LiveItem> items,
                                           CommandSender recorder) {
  co_await forward_lines(std::move(session_id), std::move(items), std::move(recorder));
}

}  // namespace tessavon

namespace tessavon {

Status emit_live_reset(platform::PageEvents& events, const LiveTranscript& transcript) {
  return events.emit("live-reset", live_transcript_json(transcript));
}

}  // namespace tessavon
