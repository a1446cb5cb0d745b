// The install's system steps: two folders exchanged in one step, and the
// watchdog of a new version's first start, with shell scripts standing in
// for the installed programs.

#include "platform/program_swap.hpp"

#include <cerrno>
#include <cstdio>

#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "support/temp_dir.hpp"

namespace tessavon::platform {
namespace {

using testing::read_file;
using testing::write_file;

// A copy at `root` whose program notes, when started, its version, its
// arguments and the version the watchdog says did not start, in `marker`.
void install_copy(const std::filesystem::path& root, const std::string& version,
                  const std::filesystem::path& marker) {
  write_file(root / "VERSION", version + "\n");
  write_file(root / "bin" / "tessavon",
             "#!/bin/sh\necho \"" + version +
                 " $* (after ${TESSAVON_UPDATE_PUT_BACK-nothing})\" >\"" + marker.string() +
                 "\"\n");
  std::filesystem::permissions(root / "bin" / "tessavon", std::filesystem::perms::owner_all);
}

class ProgramSwap : public ::testing::Test {
 protected:
  ProgramSwap() {
    install_copy(root(), "2.0.0", marker());
    install_copy(previous(), "1.0.0", marker());
  }
  std::filesystem::path root() const { return dir / "opt" / "tessavon"; }
  std::filesystem::path previous() const { return dir / "opt" / ".tessavon-staging-test"; }
  std::filesystem::path marker() const { return dir / "started"; }
  std::vector<std::string> watchdog(int fd) const {
    return {"watchdog",
            kWatchdogFlag,
            std::to_string(fd),
            std::to_string(::getpid()),
            root().string(),
            previous().string(),
            "--",
            "tessavon",
            "--minimized"};
  }
  testing::TempDir dir;
};

TEST_F(ProgramSwap, ExchangesTwoFoldersInOneStepOnOneFileSystemOnly) {
  ASSERT_EQ(exchange_folders(root(), previous()), 0);
  EXPECT_EQ(read_file(root() / "VERSION"), "1.0.0\n");
  EXPECT_EQ(read_file(previous() / "VERSION"), "2.0.0\n");
  const std::filesystem::path other = "/dev/shm/" + dir.path().filename().string();
  std::filesystem::create_directories(other);
  EXPECT_EQ(exchange_folders(root(), other), EXDEV);
  std::filesystem::remove_all(other);
  EXPECT_EQ(exchange_folders(root(), dir / "missing"), ENOENT);
  EXPECT_EQ(read_file(root() / "VERSION"), "1.0.0\n");
}

TEST_F(ProgramSwap, AConfirmedStartRemovesThePreviousCopy) {
  int line[2];
  ASSERT_EQ(::pipe(line), 0);
  const char confirmed = 1;
  ASSERT_EQ(::write(line[1], &confirmed, 1), 1);
  EXPECT_EQ(run_watchdog(watchdog(line[0])), 0);
  ::close(line[0]);
  ::close(line[1]);
  EXPECT_FALSE(std::filesystem::exists(previous()));
  EXPECT_EQ(read_file(root() / "VERSION"), "2.0.0\n");
  EXPECT_FALSE(std::filesystem::exists(marker()));
}

TEST_F(ProgramSwap, ANewVersionThatEndsUnconfirmedGivesWayToThePreviousOne) {
  int line[2];
  ASSERT_EQ(::pipe(line), 0);
  ::close(line[1]);  // the new version ended without a word
  std::fflush(nullptr);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Replaces itself with the previous program, or says why not.
    ::_exit(run_watchdog(watchdog(line[0])) == 0 ? 3 : 4);
  }
  ::close(line[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(read_file(marker()), "1.0.0 --minimized (after 2.0.0)\n");
  EXPECT_EQ(read_file(root() / "VERSION"), "1.0.0\n");
  EXPECT_FALSE(std::filesystem::exists(previous()));
}

TEST_F(ProgramSwap, NoRestartAskedForDoesNothing) {
  EXPECT_EQ(restart_if_requested({"tessavon"}), 0);
  EXPECT_FALSE(take_start_watch());
  EXPECT_FALSE(start_is_watched());
  EXPECT_EQ(take_put_back_version(), std::nullopt);
  confirm_start();
}

}  // namespace
}  // namespace tessavon::platform
