// The Recorder tab's "Check for a call" through the program's own wiring: a
// recording client of a sound server of the test's own, named like a meeting
// application, is the call `probe_calls` answers, and the recorder is asked
// to look at once.

#include <gtest/gtest.h>

#include <cstdlib>
#include <future>

#include "app/app.hpp"
#include "base/runtime.hpp"
#include "platform/audio_server.hpp"
#include "platform/window_list.hpp"
#include "shell/commands/settings_commands.hpp"
#include "state/app_state.hpp"
#include "support/eventually.hpp"
#include "support/one_reply.hpp"
#include "support/private_pulse.hpp"
#include "support/temp_dir.hpp"

namespace tessavon {
namespace {

using namespace std::chrono_literals;

using testing::OneReply;

class CallQuery : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::getenv("TESSAVON_DESKTOP_SESSION")) GTEST_SKIP() << "needs scripts/with-desktop";
    ASSERT_TRUE(pulse.ready()) << pulse.error();
    auto [sender, receiver] = make_command_channel(runtime.executor());
    shared->commands = std::move(sender);
    inbox.emplace(std::move(receiver));
    auto audio = platform::connect_audio_server(pulse.address());
    shell::SettingsChangeParts parts;
    parts.shared = shared.get();
    parts.blocking = &runtime.blocking();
    parts.calls =
        calls_query([audio] { return new_call_probe(audio, platform::open_window_list()); });
    shell::add_settings_commands(bodies, shared->settings, {}, std::move(parts));
  }
  void TearDown() override { runtime.shut_down(); }

  std::pair<bool, std::string> probe() {
    auto reply = std::make_shared<OneReply>();
    auto answer = reply->answer();
    EXPECT_TRUE(shell::dispatch_page_command(bodies, "probe_calls", "{}", reply));
    return answer.get();
  }
  int checks() {
    int n = 0;
    while (auto command = inbox->try_receive()) {
      n += std::holds_alternative<RecorderCommand::CheckCalls>(command->kind);
    }
    return n;
  }

  testing::PrivatePulse pulse;
  testing::TempDir dir;
  Runtime runtime;
  std::shared_ptr<AppState> shared =
      AppState::load(dir / "config", dir / "models", runtime.executor());
  std::optional<CommandReceiver> inbox;
  shell::CommandBodies bodies{runtime.executor()};
};

TEST_F(CallQuery, NoCallIsAnEmptyListAndTheRecorderStillLooks) {
  EXPECT_EQ(probe(), std::make_pair(true, std::string("[]")));
  EXPECT_EQ(checks(), 1);
}

TEST_F(CallQuery, AMeetingApplicationOnTheMicrophoneIsACallWithoutABrowserKey) {
  const pid_t zoom = pulse.record_as("zoom", "virtual_mic");
  ASSERT_GT(zoom, 0);
  std::pair<bool, std::string> answer;
  EXPECT_TRUE(testing::eventually(
      [&] {
        answer = probe();
        return answer.second != "[]";
      },
      20s, "the call to be seen", [&] { return answer.second; }));
  EXPECT_EQ(answer, std::make_pair(
                        true, std::string(R"([{"app":"zoom","via":"Zoom has the microphone"}])")));
  EXPECT_GE(checks(), 1);

  // Not watched: no call.
  (void)change_settings(*shared, [](Settings& s) { s.watch = {"teams"}; });
  EXPECT_EQ(probe(), std::make_pair(true, std::string("[]")));
  pulse.end_client(zoom);
}

}  // namespace
}  // namespace tessavon
