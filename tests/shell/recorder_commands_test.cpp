// The page commands that send the recorder a command, against a recorder
// the test plays: it takes each command from the channel and answers it,
// drops it, or is gone.

#include "shell/commands/recorder_commands.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <optional>
#include <vector>

#include <boost/asio/post.hpp>

#include "base/runtime.hpp"
#include "support/eventually.hpp"
#include "support/run_task.hpp"
#include "support/temp_dir.hpp"

namespace tessavon::shell {
namespace {

using namespace std::chrono_literals;

class Reply final : public platform::PageReply {
 public:
  void resolve(std::string json) override { record(true, std::move(json)); }
  void reject(std::string json) override { record(false, std::move(json)); }
  std::future<std::pair<bool, std::string>> answer() { return answer_.get_future(); }
  bool answered() const { return answers_.load() > 0; }
  int answers() const { return answers_.load(); }

 private:
  void record(bool ok, std::string json) {
    if (answers_.fetch_add(1) == 0) answer_.set_value({ok, std::move(json)});
  }
  std::atomic<int> answers_{0};
  std::promise<std::pair<bool, std::string>> answer_;
};

using Outcome = std::pair<bool, std::string>;

const Outcome kNotRunning{false, R"("The recorder is not running.")"};

// The reply slot a command carries, when it has one.
std::optional<StatusReply> slot_of(RecorderCommand& command) {
  return std::visit(
      [](auto& kind) -> std::optional<StatusReply> {
        using K = std::decay_t<decltype(kind)>;
        if constexpr (std::is_same_v<K, RecorderCommand::EndNotetaker>) {
          return std::move(kind.reply);
        } else if constexpr (requires { kind.reply; }) {
          if constexpr (std::is_same_v<decltype(kind.reply), std::optional<StatusReply>>) {
            return std::move(kind.reply);
          }
        }
        return std::nullopt;
      },
      command.kind);
}

class RecorderCommands : public ::testing::Test {
 protected:
  RecorderCommands() {
    auto [sender, receiver] = make_command_channel(runtime.executor());
    commands.emplace(std::move(sender));
    inbox.emplace(std::move(receiver));
    RecordingCommandParts parts{shared->status, *commands,
                                [this]() -> asio::awaitable<bool> {
                                  ++asked_in_front;
                                  co_return in_front.load();
                                },
                                [this] { ++panel_opened; }};
    add_recording_commands(bodies, std::move(parts));
  }
  ~RecorderCommands() override {
    inbox.reset();
    runtime.stop();
  }

  std::shared_ptr<Reply> dispatch(const std::string& name, const std::string& args = "{}") {
    auto reply = std::make_shared<Reply>();
    EXPECT_TRUE(dispatch_page_command(bodies, name, args, reply)) << name;
    return reply;
  }
  Outcome call(const std::string& name, const std::string& args = "{}") {
    return dispatch(name, args)->answer().get();
  }
  // The recorder takes the next command.
  RecorderCommand take() {
    auto taken = testing::run_task(runtime, [this] { return inbox->receive(); });
    EXPECT_TRUE(taken.has_value());
    return std::move(*taken);
  }
  // Every task posted so far has run (one worker runs them in order).
  void settle() {
    for (int i = 0; i < 2; ++i) {
      std::promise<void> ran;
      asio::post(runtime.executor(), [&ran] { ran.set_value(); });
      ran.get_future().get();
    }
  }

  Runtime runtime{1, 1};
  testing::TempDir dir;
  std::shared_ptr<AppState> shared =
      AppState::load(dir.path(), dir.path() / "models", runtime.executor());
  std::optional<CommandSender> commands;
  std::optional<CommandReceiver> inbox;
  CommandBodies bodies{runtime.executor()};
  std::atomic<bool> in_front{true};
  std::atomic<int> asked_in_front{0};
  std::atomic<int> panel_opened{0};
};

struct Sending {
  const char* name;
  const char* args;
  std::size_t kind;  // the index of the command's kind
};
const Sending kSending[] = {
    {"start_recording", R"({"title":"Weekly"})", 0}, {"stop_recording", "{}", 1},
    {"set_paused", R"({"paused":true})", 8},         {"set_muted", R"({"muted":false})", 9},
    {"end_notetaker", R"({"session":"s-1"})", 16},
};

TEST_F(RecorderCommands, EachSendingCommandPassesOnTheAnswerTheTextOrTheRecordersAbsence) {
  for (const auto& c : kSending) {
    SCOPED_TRACE(c.name);
    // Answered: null.
    auto reply = dispatch(c.name, c.args);
    RecorderCommand command = take();
    EXPECT_EQ(command.kind.index(), c.kind);
    auto slot = slot_of(command);
    ASSERT_TRUE(slot.has_value());
    std::move(*slot).answer(Status{});
    EXPECT_EQ(reply->answer().get(), (Outcome{true, "null"}));

    // The recorder's sentence, as it is.
    reply = dispatch(c.name, c.args);
    command = take();
    slot = slot_of(command);
    std::move(*slot).answer(fail("A recording is already running."));
    EXPECT_EQ(reply->answer().get(), (Outcome{false, R"("A recording is already running.")"}));

    // Taken and dropped unanswered.
    reply = dispatch(c.name, c.args);
    { RecorderCommand dropped = take(); }
    EXPECT_EQ(reply->answer().get(), kNotRunning);
    EXPECT_EQ(reply->answers(), 1);
  }

  // The screen moment is answered once queued; nothing waits on the recorder.
  EXPECT_EQ(call("capture_screen"), (Outcome{true, "null"}));
  EXPECT_EQ(take().kind.index(), 20u);

  // The recorder is gone: every one of them says so.
  inbox.reset();
  for (const auto& c : kSending) EXPECT_EQ(call(c.name, c.args), kNotRunning) << c.name;
  EXPECT_EQ(call("capture_screen"), kNotRunning);
  // Record from the website's page: the panel opens and shows what went wrong.
  EXPECT_EQ(call("record_now"), (Outcome{true, R"("panel")"}));
  EXPECT_EQ(panel_opened, 1);
}

TEST_F(RecorderCommands, TheTitleIsPassedAsGivenAndNullOrAbsentIsNone) {
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {R"({"title":" x "})", " x "}, {R"({"title":null})", std::nullopt}, {"{}", std::nullopt}};
  for (const auto& [args, title] : cases) {
    auto reply = dispatch("start_recording", args);
    RecorderCommand command = take();
    auto& start = std::get<RecorderCommand::Start>(command.kind);
    EXPECT_EQ(start.title, title) << args;
    std::move(*start.reply).answer(Status{});
    EXPECT_EQ(reply->answer().get(), (Outcome{true, "null"}));
  }
}

TEST_F(RecorderCommands, ASixtyFifthCallWaitsForRoomAndAnswersComeBackInOrder) {
  // 64 screen moments fill the channel; the 65th waits for room.
  std::vector<std::shared_ptr<Reply>> moments;
  for (int i = 0; i < 65; ++i) moments.push_back(dispatch("capture_screen"));
  auto answered = [&] {
    int n = 0;
    for (auto& m : moments) n += m->answered();
    return n;
  };
  ASSERT_TRUE(testing::eventually([&] { return answered() == 64; }, 30s, "64 queued moments"));
  settle();
  EXPECT_EQ(answered(), 64);
  EXPECT_FALSE(moments.back()->answered());
  (void)take();
  EXPECT_EQ(moments.back()->answer().get(), (Outcome{true, "null"}));
  for (int i = 0; i < 64; ++i) (void)take();

  // Records queued in turn reach the recorder in that order, and each
  // caller hears its own answer.
  std::vector<std::shared_ptr<Reply>> starts;
  for (int i = 0; i < 65; ++i) {
    starts.push_back(dispatch("start_recording", R"({"title":")" + std::to_string(i) + R"("})"));
  }
  for (int i = 0; i < 65; ++i) {
    RecorderCommand command = take();
    auto& start = std::get<RecorderCommand::Start>(command.kind);
    EXPECT_EQ(start.title, std::to_string(i));
    std::move(*start.reply).answer(fail("Answer " + std::to_string(i) + "."));
  }
  for (int i = 0; i < 65; ++i) {
    EXPECT_EQ(starts[i]->answer().get(), (Outcome{false, "\"Answer " + std::to_string(i) + ".\""}));
  }
}

TEST_F(RecorderCommands, RecordNowIsRefusedOutsideItsWindowAndElseSaysWhereTheRecordWent) {
  // Not in front: the refusal, and nothing reaches the recorder.
  in_front = false;
  EXPECT_EQ(
      call("record_now"),
      (Outcome{false, R"("Tessavon starts a recording only from a press in its own window.")"}));
  EXPECT_FALSE(inbox->try_receive().has_value());
  EXPECT_EQ(panel_opened, 0);
  in_front = true;

  struct Case {
    const char* what;
    RecorderPhase phase_after;
    Status answer;
    const char* expected;
    int panel_opened;
  };
  const Case cases[] = {
      {"a first press the panel shows", RecorderPhase::Idle, Status{}, R"("panel")", 1},
      {"a failure, whose sentence the panel shows", RecorderPhase::Idle,
       fail("You are signed out."), R"("panel")", 1},
      {"a start through", RecorderPhase::Recording, Status{}, R"("recording")", 0},
      {"a start under way", RecorderPhase::Starting, Status{}, R"("recording")", 0},
      {"the service asked to wait", RecorderPhase::Waiting, Status{}, R"("panel")", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    panel_opened = 0;
    shared->status.change([](RecorderSnapshot& s) { s.phase = RecorderPhase::Idle; });
    auto reply = dispatch("record_now");
    RecorderCommand command = take();
    auto& start = std::get<RecorderCommand::Start>(command.kind);
    EXPECT_FALSE(start.title.has_value());
    shared->status.change([&c](RecorderSnapshot& s) { s.phase = c.phase_after; });
    std::move(*start.reply).answer(c.answer);
    EXPECT_EQ(reply->answer().get(), (Outcome{true, c.expected}));
    EXPECT_EQ(panel_opened, c.panel_opened);
  }
}

}  // namespace
}  // namespace tessavon::shell
