#include "recorder_api/commands.hpp"

#include <atomic>
#include <exception>
#include <future>

#include <fmt/format.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include "base/channel_room.hpp"
#include "base/log.hpp"
#include "base/wake_up.hpp"

namespace tessavon {

namespace detail {

// The channel with a count of its senders. Asio's channel has no such count,
// and closing it would throw away what is still queued, so the last sender
// marks the end and leaves a note (an empty item) in the channel when there
// is room; when the channel is full the receiver finds the mark once it has
// taken the queued commands.
struct CommandQueue {
  explicit CommandQueue(asio::any_io_executor executor)
      : channel(executor, kCommandCapacity), room(kCommandCapacity) {}

  CommandReceiver::Channel channel;
  std::atomic<std::size_t> senders{0};
  // Commands sent and not yet taken (the channel does not say).
  ChannelRoom room;
  std::atomic<bool> senders_gone{false};
  std::atomic<bool> finished{false};
  // A Quit has been sent (queued or not): the quit has begun, though the
  // Quit may still wait behind other commands.
  std::atomic<bool> quit_sent{false};

  void note_sent(const RecorderCommand& command) {
    if (std::holds_alternative<RecorderCommand::Quit>(command.kind)) quit_sent = true;
  }

  void last_sender_gone() {
    senders_gone = true;
    // Wakes a receiver that waits on an empty channel; a channel that holds
    // commands needs no note, the receiver looks at the mark once it is empty.
    send_wake_up(channel, boost::system::error_code{}, std::optional<RecorderCommand>());
  }
};

}  // namespace detail

const char* update_now_text(UpdateNowOutcome outcome) {
  switch (outcome) {
    case UpdateNowOutcome::Installing:
      return "installing";
    case UpdateNowOutcome::AfterCall:
      return "after_call";
    case UpdateNowOutcome::Downloading:
      return "downloading";
    case UpdateNowOutcome::Newest:
      return "newest";
    case UpdateNowOutcome::Website:
      return "website";
  }
  return "newest";
}

// ---- sender -------------------------------------------------------------------

CommandSender::CommandSender(std::shared_ptr<detail::CommandQueue> queue)
    : queue_(std::move(queue)) {}
CommandSender::CommandSender(const CommandSender&) = default;
CommandSender& CommandSender::operator=(const CommandSender&) = default;
CommandSender::CommandSender(CommandSender&&) noexcept = default;
CommandSender& CommandSender::operator=(CommandSender&&) noexcept = default;
CommandSender::~CommandSender() = default;

asio::awaitable<bool> CommandSender::send(RecorderCommand command) {
  if (!queue_) co_return false;
  // (No structured bindings in coroutines: GCC 12 mishandles their lifetime.)
  std::optional<RecorderCommand> item(std::move(command));
  auto queue = queue_.shared();
  queue->note_sent(*item);
  queue->room.added();
  const auto sent = co_await queue->channel.async_send(boost::system::error_code{}, std::move(item),
                                                       asio::as_tuple(asio::use_awaitable));
  if (std::get<0>(sent)) queue->room.taken();
  co_return !std::get<0>(sent);
}

std::optional<RecorderCommand> CommandSender::try_send(RecorderCommand command) {
  std::optional<RecorderCommand> item(std::move(command));
  auto* queue = queue_.get();
  if (!queue || queue->finished) return item;
  queue->note_sent(*item);
  // The recorder's waits race the inbox against a timer, so its receive is
  // often cancelled: the send copes with the channel's refusals then.
  if (send_while_room(queue->channel, queue->room, boost::system::error_code{}, std::move(item))) {
    return std::nullopt;
  }
  return item;
}

bool CommandSender::send_blocking(RecorderCommand command) {
  auto* queue = queue_.get();
  if (!queue) return false;
  queue->note_sent(command);
  queue->room.added();
  try {
    queue->channel
        .async_send(boost::system::error_code{}, std::optional<RecorderCommand>(std::move(command)),
                    asio::use_future)
        .get();
    return true;
  } catch (const std::exception&) {
    queue->room.taken();
    return false;
  }
}

// ---- receiver -----------------------------------------------------------------

CommandReceiver::CommandReceiver(std::shared_ptr<detail::CommandQueue> queue)
    : queue_(std::move(queue)) {}

CommandReceiver::~CommandReceiver() {
  if (!queue_) return;
  // Senders waiting for room give up first, then every later send fails.
  queue_->channel.cancel();
  queue_->channel.close();
  queue_->finished = true;
}

std::optional<RecorderCommand> CommandReceiver::try_receive() {
  if (!queue_ || queue_->finished) return std::nullopt;
  std::optional<RecorderCommand> out;
  bool got = false;
  const bool gone = queue_->senders_gone;
  queue_->channel.try_receive(
      [&](boost::system::error_code ec, std::optional<RecorderCommand> item) {
        got = true;
        if (ec || !item) {
          queue_->finished = true;
        } else {
          queue_->room.taken();
          out = std::move(item);
        }
      });
  // Nothing queued after the last sender had gone: nothing more can come.
  if (!got && gone) queue_->finished = true;
  return out;
}

bool CommandReceiver::finished() const {
  return !queue_ || queue_->finished;
}

bool CommandReceiver::quit_sent() const {
  return queue_ && queue_->quit_sent;
}

asio::awaitable<std::optional<RecorderCommand>> CommandReceiver::receive() {
  while (!finished()) {
    if (auto command = try_receive()) co_return command;
    if (finished()) break;
    auto received = co_await queue_->channel.async_receive(asio::as_tuple(asio::use_awaitable));
    if (std::get<0>(received) || !std::get<1>(received)) {
      queue_->finished = true;
      break;
    }
    queue_->room.taken();
    co_return std::move(std::get<1>(received));
  }
  co_return std::nullopt;
}

CommandReceiver::Channel& CommandReceiver::channel() {
  return queue_->channel;
}

void CommandReceiver::taken() {
  if (queue_) queue_->room.taken();
}

void CommandReceiver::note_finished() {
  if (queue_) queue_->finished = true;
}

std::pair<CommandSender, CommandReceiver> make_command_channel(asio::any_io_executor executor) {
  auto queue = std::make_shared<detail::CommandQueue>(std::move(executor));
  return {CommandSender(queue), CommandReceiver(queue)};
}

// ---- senders that never wait ---------------------------------------------------

namespace {

const char* tray_command_name(TrayCommand command) {
  switch (command) {
    case TrayCommand::Start:
      return "start";
    case TrayCommand::Stop:
      return "stop";
    case TrayCommand::SettingsChanged:
      return "settings change";
    case TrayCommand::Quit:
      return "quit";
  }
  return "command";
}

RecorderCommand tray_command(TrayCommand command) {
  switch (command) {
    case TrayCommand::Start:
      return RecorderCommand::Start{};
    case TrayCommand::Stop:
      return RecorderCommand::Stop{};
    case TrayCommand::SettingsChanged:
      return RecorderCommand::SettingsChanged{};
    case TrayCommand::Quit:
      break;
  }
  return RecorderCommand::Quit{};
}

// Queues at once; a refusal (the inbox is full, or the loop has ended) is
// logged with what was refused.
bool send_now_or_log(CommandSender& sender, RecorderCommand command, const char* what) {
  if (!sender.try_send(std::move(command))) return true;
  log::get("recorder_api::commands")
      ->warn("the recorder did not take the {}: its inbox is full or it has ended", what);
  return false;
}

}  // namespace

bool try_send_tray(CommandSender& sender, TrayCommand command) {
  const std::string what = fmt::format("tray's {}", tray_command_name(command));
  return send_now_or_log(sender, tray_command(command), what.c_str());
}

bool try_send_shortcut(CommandSender& sender, ShortcutCommand command) {
  if (command == ShortcutCommand::ScreenMoment) {
    return send_now_or_log(sender, RecorderCommand::ScreenMoment{}, "screen moment shortcut");
  }
  return send_now_or_log(sender, RecorderCommand::RecordPressed{}, "record shortcut");
}

// ---- senders that wait ---------------------------------------------------------

asio::awaitable<Status> request_start(CommandSender& sender, std::optional<std::string> title) {
  auto make = [&title](StatusReply slot) {
    return RecorderCommand(RecorderCommand::Start{std::move(slot), std::move(title)});
  };
  Status answer = co_await send_and_wait(sender, make);
  co_return answer;
}

asio::awaitable<Status> request_stop(CommandSender& sender) {
  auto make = [](StatusReply slot) {
    return RecorderCommand(RecorderCommand::Stop{std::move(slot)});
  };
  Status answer = co_await send_and_wait(sender, make);
  co_return answer;
}

asio::awaitable<Result<std::string>> request_update_now(CommandSender& sender,
                                                        std::optional<Latest> latest) {
  auto reply = make_reply<UpdateNowOutcome>();
  RecorderCommand command(RecorderCommand::UpdateNow{std::move(latest), std::move(reply.first)});
  if (!co_await sender.send(std::move(command))) co_return fail(kRecorderNotRunning);
  auto answer = co_await reply.second.wait();
  if (!answer) co_return fail(kRecorderDidNotAnswer);
  co_return std::string(update_now_text(*answer));
}

}  // namespace tessavon
