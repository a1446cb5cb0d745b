#pragma once
// The recorder is an actor: every other part changes a recording only by
// sending it a `RecorderCommand` on one bounded channel of 64 commands. The
// loop takes them one at a time in the order they were queued, and ends when
// every sending end is gone; once it has ended, every send fails.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>

#include "base/counted_sender.hpp"
#include "base/result.hpp"
#include "recorder_api/reply_slot.hpp"
#include "recorder_api/snapshot.hpp"

namespace tessavon {

// Payloads whose records belong to the service client, the live transcript
// and the notetaker coordination; the recorder only carries them.
struct AudioSocketEvent;
struct LiveItem;
struct NotetakerAnswer;
enum class EndVerdict;

// The commands the tray sends the recorder.
enum class TrayCommand { Start, Stop, SettingsChanged, Quit };

// The presses of the global shortcuts.
enum class ShortcutCommand { RecordPressed, ScreenMoment };

// The answers of `update_now`, each its own reply text.
enum class UpdateNowOutcome : std::uint8_t { Installing, AfterCall, Downloading, Newest, Website };
const char* update_now_text(UpdateNowOutcome outcome);

using StatusReply = ReplySlot<Status>;

struct RecorderCommand {
  struct Start {
    std::optional<StatusReply> reply;
    std::optional<std::string> title;
  };
  struct Stop {
    std::optional<StatusReply> reply;
  };
  struct CheckCalls {};
  struct SettingsChanged {};
  struct SignInChanged {};
  struct StreamEvent {
    std::string session_id;
    std::shared_ptr<const AudioSocketEvent> event;
  };
  struct LiveLine {
    std::string session_id;
    std::shared_ptr<const LiveItem> item;
  };
  struct Quit {};
  struct SetPaused {
    std::optional<StatusReply> reply;
    bool paused = false;
  };
  struct SetMuted {
    std::optional<StatusReply> reply;
    bool muted = false;
  };
  struct MeetingEnded {
    EndVerdict verdict;
  };
  struct UpdateFound {
    Latest latest;
  };
  struct NotetakerLink {
    std::string expected;
    std::string link;
  };
  struct NotetakerConfirmed {
    std::string session_id;
    std::uint64_t ask_id = 0;
  };
  struct NotetakerAnswer {
    std::shared_ptr<const ::tessavon::NotetakerAnswer> answer;
  };
  struct ResumeNotetakerAnswer {
    std::string answer;
    std::uint64_t generation = 0;
    std::uint64_t request = 0;
  };
  struct EndNotetaker {
    std::string session_id;
    StatusReply reply;
  };
  struct ReportReady {
    std::string session_id;
    std::uint64_t generation = 0;
  };
  struct RecordPressed {};
  struct ShortcutStatus {
    ShortcutState state = ShortcutState::Off;
  };
  struct ScreenMoment {};
  struct CaptureShortcutStatus {
    ShortcutState state = ShortcutState::Off;
  };
  struct UpdateProgress {
    DownloadState state;
  };
  struct InstallUpdate {
    StatusReply reply;
  };
  struct UpdateFailed {
    std::string reason;
  };
  struct UpdateNow {
    std::optional<Latest> latest;
    ReplySlot<UpdateNowOutcome> reply;
  };

  // The 26 kinds in their declared order.
  using Kind =
      std::variant<Start, Stop, CheckCalls, SettingsChanged, SignInChanged, StreamEvent, LiveLine,
                   Quit, SetPaused, SetMuted, MeetingEnded, UpdateFound, NotetakerLink,
                   NotetakerConfirmed, NotetakerAnswer, ResumeNotetakerAnswer, EndNotetaker,
                   ReportReady, RecordPressed, ShortcutStatus, ScreenMoment, CaptureShortcutStatus,
                   UpdateProgress, InstallUpdate, UpdateFailed, UpdateNow>;

  template <class T>
  requires(!std::is_same_v<std::remove_cvref_t<T>, RecorderCommand> &&
           std::is_constructible_v<Kind, T&&>) RecorderCommand(T&& kind)
      : kind(std::forward<T>(kind)) {}

  Kind kind;
};

// What a sender says when its command cannot be queued or its slot is
// dropped unanswered.
inline constexpr const char* kRecorderNotRunning = "The recorder is not running.";
// What `update_now` says when its slot is dropped unanswered.
inline constexpr const char* kRecorderDidNotAnswer = "The recorder did not answer.";

namespace detail {
struct CommandQueue;
}

// A sending end. Copies share the channel; when the last copy is dropped the
// loop ends after it has taken what is queued.
class CommandSender {
 public:
  explicit CommandSender(std::shared_ptr<detail::CommandQueue> queue);
  CommandSender(const CommandSender&);
  CommandSender& operator=(const CommandSender&);
  CommandSender(CommandSender&&) noexcept;
  CommandSender& operator=(CommandSender&&) noexcept;
  ~CommandSender();

  // Waits for room, then queues; false when the loop has ended (the command
  // is dropped, so its reply slot reports no answer).
  asio::awaitable<bool> send(RecorderCommand command);

  // Queues at once or fails at once (full or ended); on failure the command
  // is handed back untouched.
  std::optional<RecorderCommand> try_send(RecorderCommand command);

  // The awaited send run to completion on the calling thread. Only for
  // threads of the blocking pool: on a run-time worker or the main thread it
  // can wait forever.
  bool send_blocking(RecorderCommand command);

 private:
  CountedSender<detail::CommandQueue> queue_;
};

// The recorder loop's receiving end.
class CommandReceiver {
 public:
  explicit CommandReceiver(std::shared_ptr<detail::CommandQueue> queue);
  CommandReceiver(CommandReceiver&&) noexcept = default;
  CommandReceiver& operator=(CommandReceiver&&) noexcept = default;
  // Closes the channel: every later send fails and waiting sends give up.
  ~CommandReceiver();

  // A command that is already queued, without waiting.
  std::optional<RecorderCommand> try_receive();

  // True once every sender is gone and nothing is left to take.
  bool finished() const;

  // True once a Quit has been sent, whether it has been taken yet or not.
  bool quit_sent() const;

  // The next command; none once every sender is gone and the queue is empty.
  asio::awaitable<std::optional<RecorderCommand>> receive();

  // For a wait on several sources at once (`recorder_loop`). Items of the
  // raw channel are none for the note that the last sender has gone.
  using Channel = asio::experimental::concurrent_channel<void(boost::system::error_code,
                                                              std::optional<RecorderCommand>)>;
  Channel& channel();
  // Tells of a command taken through the raw channel.
  void taken();
  // Marks the end seen through the raw channel.
  void note_finished();

 private:
  std::shared_ptr<detail::CommandQueue> queue_;
};

inline constexpr std::size_t kCommandCapacity = 64;

// A channel of 64 commands on `executor`, with its first sender.
std::pair<CommandSender, CommandReceiver> make_command_channel(asio::any_io_executor executor);

// ---- senders that never wait ---------------------------------------------------

// The tray's commands and the global shortcuts' presses, queued at once;
// false when the channel is full or the loop has ended: the command is
// dropped and that is logged (the tray then ends the program at once for Quit).
bool try_send_tray(CommandSender& sender, TrayCommand command);
bool try_send_shortcut(CommandSender& sender, ShortcutCommand command);

// ---- senders that wait for an answer ------------------------------------------

// Queues `make(slot)` and waits for the answer: "The recorder is not running."
// when it cannot be queued or the slot is dropped.
template <class Make>
asio::awaitable<Status> send_and_wait(CommandSender& sender, Make make) {
  auto reply = make_reply<Status>();
  RecorderCommand command = make(std::move(reply.first));
  if (!co_await sender.send(std::move(command))) co_return fail(kRecorderNotRunning);
  auto answer = co_await reply.second.wait();
  if (!answer) co_return fail(kRecorderNotRunning);
  co_return std::move(*answer);
}

// `start_recording` and `record_now`.
asio::awaitable<Status> request_start(CommandSender& sender, std::optional<std::string> title);
// `stop_recording`.
asio::awaitable<Status> request_stop(CommandSender& sender);
// `update_now`: the outcome's reply text, "The recorder is not running." when
// the command cannot be queued, "The recorder did not answer." when the
// slot is dropped.
asio::awaitable<Result<std::string>> request_update_now(CommandSender& sender,
                                                        std::optional<Latest> latest);

}  // namespace tessavon
