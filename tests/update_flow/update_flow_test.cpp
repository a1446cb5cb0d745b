// The update's whole flow through the real program: a copy of this version,
// installed in the home folder, updates itself to the next version from the
// maker's site (the stand-in over https, reached through a tunnel) and goes
// on as the next version in the same process, also while its read of the
// keyring waits on the unlock prompt; a next version that crashes at start
// gives way to this one again through the watchdog, which tells the user
// once and offers that version no more in this run.

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "base/strict_json.hpp"
#include "build_config.hpp"
#include "platform/linux/notification_server.hpp"
#include "support/eventually.hpp"
#include "support/offered_update.hpp"

namespace tessavon {
namespace {

using namespace std::chrono_literals;

// A start of the program with its window and web process, a download, an
// unpack and a second start, on a loaded machine: the bound only catches a
// hang.
constexpr auto kFlowBound = 240s;

const std::string kCurrent = build::kVersion;

ino_t inode_of(const std::filesystem::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

// The running processes whose program is `program`.
std::vector<pid_t> running(const std::filesystem::path& program) {
  std::vector<pid_t> found;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", error)) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::error_code unreadable;
    const auto exe = std::filesystem::read_symlink(entry.path() / "exe", unreadable);
    if (!unreadable && exe == program) found.push_back(static_cast<pid_t>(std::stol(name)));
  }
  return found;
}

class UpdateFlow : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testing::in_desktop_session()) GTEST_SKIP() << "needs scripts/with-desktop";
    offered = std::make_unique<testing::OfferedUpdate>();
    // A sanitizer build's program is many times a release's, and packs to
    // more than an update may be: the flow runs in the plain build.
    if (!offered->packed && offered->refusal.find("more than 67108864") != std::string::npos) {
      GTEST_SKIP() << "this build's program is not packed: " << offered->refusal;
    }
    ASSERT_TRUE(offered->packed) << offered->pack_command << ": " << offered->refusal;
    next = offered->next;
    session = offered->session.get();
    root = offered->root;
  }

  void TearDown() override {
    if (!offered) return;
    for (pid_t pid : running(program())) ::kill(pid, SIGKILL);
  }

  std::filesystem::path program() const { return offered->program(); }
  std::string out() { return session->output("out.txt"); }

  // Waits for the lines to come in this order in the program's output (all
  // its images write there).
  ::testing::AssertionResult in_order(const std::vector<std::string>& lines) {
    auto found = [&] {
      const std::string text = out();
      std::size_t at = 0;
      for (const auto& line : lines) {
        at = text.find(line, at);
        if (at == std::string::npos) return false;
      }
      return true;
    };
    return testing::eventually(found, kFlowBound, "the lines in order", [&] { return out(); });
  }

  // Whether the kept state says no install is under way.
  bool no_update_from() {
    auto kept =
        parse_strict(testing::read_file(session->path("XDG_CONFIG_HOME", "tessavon/state.json")));
    return kept && kept->is_object() && kept->contains("update_from") &&
           (*kept)["update_from"].is_null();
  }

  std::unique_ptr<testing::OfferedUpdate> offered;
  std::string next;
  testing::ProgramSession* session = nullptr;
  std::filesystem::path root;
};

TEST_F(UpdateFlow, AnInstalledCopyUpdatesToTheNextVersionInTheSameProcess) {
  const pid_t pid = session->start_program(program(), {}, "out.txt");
  const std::string installing =
      "installing Tessavon " + next + ": the app closes and starts again with its window";
  ASSERT_TRUE(in_order({
      "Tessavon " + kCurrent + " starting",
      "Tessavon " + next + " downloaded and its signature checked",
      installing,
      "Tessavon " + next + " starting",
  }));
  ASSERT_TRUE(
      in_order({installing, "started by the update from " + kCurrent + "; the window opens"}));

  // The same process runs the new program, with its window open.
  EXPECT_EQ(::kill(pid, 0), 0);
  EXPECT_EQ(inode_of("/proc/" + std::to_string(pid) + "/exe"), inode_of(program()));
  EXPECT_TRUE(testing::eventually([&] { return session->viewable_main_windows(pid) == 1; },
                                  kFlowBound, "window \"main\" of the new version"));
  EXPECT_EQ(testing::read_file(root / "VERSION"), next + "\n");
  // Once the new version has confirmed its start, the previous copy goes.
  EXPECT_TRUE(testing::eventually(
      [&] { return testing::names_in(root.parent_path()) == std::vector<std::string>{"tessavon"}; },
      kFlowBound, "only the installed folder beside it"));
  EXPECT_TRUE(
      testing::eventually([&] { return no_update_from(); }, kFlowBound, "update_from forgotten"));
  EXPECT_EQ(running(program()), std::vector<pid_t>{pid});

  ASSERT_EQ(::kill(pid, SIGTERM), 0);
  EXPECT_EQ(session->wait_exit(pid, 60s), 0);
}

// The keyring's unlock prompt waits for the user as long as they take; the
// new version runs meanwhile, so it stays, and its start goes on once the
// keyring answers.
TEST_F(UpdateFlow, ANewVersionWaitingOnALockedKeyringStays) {
  const auto unlock = session->path("HOME", "unlock");
  ASSERT_EQ(::mkfifo(unlock.c_str(), 0600), 0) << std::strerror(errno);
  session->set_env("TESSAVON_TEST_KEYRING_LOCKED_AS", next);
  session->set_env("TESSAVON_TEST_KEYRING_UNLOCK", unlock.string());
  const pid_t pid = session->start_program(program(), {}, "out.txt");
  ASSERT_TRUE(in_order({"installing Tessavon " + next,
                        "started by the update from " + kCurrent + "; the window opens"}));

  // Its start is confirmed while the keyring has not answered: the
  // previous copy goes, and the new one is the installed copy.
  ASSERT_TRUE(testing::eventually(
      [&] { return testing::names_in(root.parent_path()) == std::vector<std::string>{"tessavon"}; },
      kFlowBound, "only the installed folder beside it"));
  ASSERT_EQ(testing::read_file(root / "VERSION"), next + "\n");
  EXPECT_EQ(out().find("Tessavon " + next + " starting"), std::string::npos);

  // The keyring answers (the pipe has a writer): the start goes on.
  ASSERT_TRUE(testing::eventually(
      [&] {
        const int fd = ::open(unlock.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) return false;
        ::close(fd);
        return true;
      },
      kFlowBound, "the keyring's read to wait"));
  ASSERT_TRUE(in_order({"Tessavon " + next + " starting"}));
  EXPECT_EQ(running(program()), std::vector<pid_t>{pid});
  EXPECT_TRUE(testing::eventually([&] { return session->viewable_main_windows(pid) == 1; },
                                  kFlowBound, "window \"main\" of the new version"));
  ASSERT_EQ(::kill(pid, SIGTERM), 0);
  EXPECT_EQ(session->wait_exit(pid, 60s), 0);
}

TEST_F(UpdateFlow, ANextVersionThatCrashesAtStartGivesWayToThisOneAgain) {
  testing::StandInServer notices(*offered->bus, false, true);
  ASSERT_TRUE(notices.owned());
  session->set_env("TESSAVON_TEST_CRASH_AS", next);
  // This version checks the manifest as soon as it starts, also when it is
  // back.
  session->set_env("TESSAVON_TEST_CHECK_AT_ONCE", "1");
  const pid_t pid = session->start_program(program(), {}, "out.txt");
  // The crashed image is this process; the watchdog puts this version back
  // and starts it in a process of its own.
  EXPECT_EQ(session->wait_exit(pid, kFlowBound), 128 + SIGABRT);
  const std::string put_back = "the previous version is back in " + root.string();
  ASSERT_TRUE(in_order({
      "installing Tessavon " + next,
      "the new version ended before it confirmed its start",
      put_back,
      "Tessavon " + kCurrent + " starting",
  }));
  ASSERT_TRUE(in_order({put_back, "the update from " + kCurrent +
                                      " did not install; this start is like any other"}));
  // Its check finds the version that did not start, and does not offer it.
  const std::string not_offered = "Tessavon " + next + " is not offered";
  const std::string offered_again = "Tessavon " + next + " is available";
  auto after_put_back = [&] {
    const std::string text = out();
    return text.substr(text.find(put_back));
  };
  ASSERT_TRUE(testing::eventually(
      [&] {
        const std::string text = after_put_back();
        return text.find(not_offered) != std::string::npos ||
               text.find(offered_again) != std::string::npos;
      },
      kFlowBound, "the check of the version that is back", [&] { return out(); }));
  EXPECT_NE(after_put_back().find(not_offered), std::string::npos);
  EXPECT_EQ(after_put_back().find(offered_again), std::string::npos);
  // The user is told.
  auto told = [&] {
    return std::count_if(
        notices.notices.begin(), notices.notices.end(),
        [](const testing::Notice& n) { return n.title == "Tessavon was not updated"; });
  };
  ASSERT_TRUE(testing::eventually_on_main_loop([&] { return told() > 0; }, kFlowBound,
                                               "the notice that the update was put back"));
  EXPECT_EQ(testing::read_file(root / "VERSION"), kCurrent + "\n");
  EXPECT_EQ(testing::names_in(root.parent_path()), std::vector<std::string>{"tessavon"});
  EXPECT_TRUE(
      testing::eventually([&] { return no_update_from(); }, kFlowBound, "update_from forgotten"));

  std::vector<pid_t> back;
  ASSERT_TRUE(testing::eventually(
      [&] {
        back = running(program());
        return back.size() == 1;
      },
      kFlowBound, "this version running again"));
  EXPECT_NE(back.front(), pid);
  EXPECT_TRUE(testing::eventually([&] { return session->viewable_main_windows(back.front()) == 1; },
                                  kFlowBound, "window \"main\" of this version"));
  EXPECT_EQ(told(), 1);
  for (const auto& notice : notices.notices) {
    if (notice.title != "Tessavon was not updated") continue;
    EXPECT_EQ(notice.body, "Tessavon " + next + " did not start, so Tessavon " + kCurrent +
                               " is running again. The update is not offered again until "
                               "Tessavon restarts.");
  }
  ASSERT_EQ(::kill(back.front(), SIGTERM), 0);
  EXPECT_TRUE(
      testing::eventually([&] { return running(program()).empty(); }, 60s, "this version to end"));
}

}  // namespace
}  // namespace tessavon
