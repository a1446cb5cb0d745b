// The program as the user meets it, run in a session of its own.

#include "platform/desktop_app.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "private_bus.hpp"
#include "program_session.hpp"

namespace tessavon::platform {
namespace {

using namespace std::chrono_literals;
using testing::ProgramSession;

class DesktopAppTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testing::in_desktop_session()) GTEST_SKIP() << "needs scripts/with-desktop";
    bus_ = std::make_unique<testing::PrivateBus>();
  }
  std::unique_ptr<testing::PrivateBus> bus_;
};

constexpr const char* kMinimizedLine = "Tessavon 0.1.24 starting (minimized)";

TEST_F(DesktopAppTest, StartsMinimizedInTheTrayAndASecondLaunchShowsTheWindow) {
  ProgramSession session(bus_->address());
  const pid_t first = session.start({"--minimized"}, "first.txt");
  ASSERT_TRUE(session.wait_for_output("first.txt", kMinimizedLine)) << session.output("first.txt");
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(session.viewable_main_windows(first), 0);
  // No tray host runs here: the program says so and goes on.
  EXPECT_NE(session.output("first.txt").find("no system tray host is running"), std::string::npos);

  const pid_t second = session.start({}, "second.txt");
  EXPECT_EQ(session.wait_exit(second, 20s), 0);
  EXPECT_TRUE(ProgramSession::poll([&] { return session.viewable_main_windows(first) == 1; }, 10s));
  EXPECT_EQ(session.output("second.txt").find("starting"), std::string::npos);

  // Closing is a hide, not an end: SIGTERM takes the way of Quit.
  ASSERT_EQ(::kill(first, SIGTERM), 0);
  EXPECT_EQ(session.wait_exit(first, 20s), 0);
  const auto log_path = session.path("XDG_STATE_HOME", "tessavon/tessavon.log");
  EXPECT_NE(testing::read_file(log_path).find(kMinimizedLine), std::string::npos);
  struct stat st {};
  ASSERT_EQ(::stat(log_path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(DesktopAppTest, ALinkOpenedByTheDesktopReachesTheRunningInstance) {
  ProgramSession session(bus_->address());
  const auto installed =
      session.shell("bash '" TESSAVON_SOURCE_DIR "/scripts/install-desktop-entries' '" +
                    ProgramSession::program() + "'");
  ASSERT_NE(installed.find("links open"), std::string::npos) << installed;
  const pid_t first = session.start({"--minimized"}, "first.txt");
  ASSERT_TRUE(session.wait_for_output("first.txt", kMinimizedLine));

  session.shell("xdg-open 'tessavon://auth/finish#c=secretA.secretB.secretC'");
  ASSERT_TRUE(session.wait_for_output("first.txt", "a sign-in finishes in the app"))
      << session.output("first.txt");
  // Nothing records, so the link's page is shown and focused.
  EXPECT_TRUE(ProgramSession::poll([&] { return session.viewable_main_windows(first) == 1; }, 10s));
  EXPECT_EQ(session.output("first.txt").find("secretB"), std::string::npos);

  ASSERT_EQ(::kill(first, SIGTERM), 0);
  EXPECT_EQ(session.wait_exit(first, 20s), 0);
  const auto log = testing::read_file(session.path("XDG_STATE_HOME", "tessavon/tessavon.log"));
  EXPECT_NE(log.find("a sign-in finishes in the app"), std::string::npos);
  EXPECT_EQ(log.find("secretB"), std::string::npos);
}

TEST_F(DesktopAppTest, WithoutASessionBusTheLockKeepsASecondCopyFromRunning) {
  ProgramSession session("unix:path=/nonexistent/tessavon-test-bus");
  const pid_t first = session.start({"--minimized"}, "first.txt");
  ASSERT_TRUE(session.wait_for_output("first.txt", kMinimizedLine)) << session.output("first.txt");
  const pid_t second = session.start({"--minimized"}, "second.txt");
  EXPECT_EQ(session.wait_exit(second, 20s), 0);
  EXPECT_NE(session.output("second.txt").find("already running"), std::string::npos)
      << session.output("second.txt");
  EXPECT_EQ(session.output("second.txt").find("starting"), std::string::npos);
  EXPECT_EQ(::kill(first, 0), 0) << "the first copy keeps running";
  ASSERT_EQ(::kill(first, SIGINT), 0);
  EXPECT_EQ(session.wait_exit(first, 20s), 0);
}

TEST_F(DesktopAppTest, QuitInTheTrayEndsTheProgramWithStatusZero) {
  testing::StandInWatcher watcher(*bus_);
  ASSERT_TRUE(watcher.owned());
  ProgramSession session(bus_->address());
  const pid_t first = session.start({"--minimized"}, "first.txt");
  ASSERT_TRUE(session.wait_for_output("first.txt", kMinimizedLine));
  ASSERT_TRUE(testing::spin_until([&] { return !watcher.sender.empty(); }));
  const auto menu = testing::item_menu_path(bus_->connection(), watcher.sender, watcher.item_path);
  std::vector<testing::DbusMenuEntry> entries;
  ASSERT_TRUE(testing::spin_until([&] {
    entries = testing::read_dbus_menu(bus_->connection(), watcher.sender, menu);
    return entries.size() == 9;
  }));
  ASSERT_EQ(entries[8].label, "Quit Tessavon");
  ASSERT_TRUE(testing::click_dbus_menu(bus_->connection(), watcher.sender, menu, entries[8].id));
  EXPECT_EQ(session.wait_exit(first, 20s), 0);
}

}  // namespace
}  // namespace tessavon::platform
