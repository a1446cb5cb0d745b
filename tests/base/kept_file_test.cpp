#include "base/kept_file.hpp"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

namespace tessavon {
namespace {

using testing::read_file;
using testing::TempDir;

mode_t mode_of(const std::filesystem::path& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st.st_mode & 0777;
}

// The two writers of a whole file: a kept file, flushed to disk, and a
// session file, which is not; to a reader they are the same.
struct Writer {
  const char* name;
  Status (*write)(const std::filesystem::path&, std::string_view);
};
const Writer kWriters[] = {{"kept file", &write_kept_file}, {"session file", &write_session_file}};

TEST(WriteKeptFile, WritesTheWholeFilePrivately) {
  for (const Writer& writer : kWriters) {
    SCOPED_TRACE(writer.name);
    TempDir dir;
    auto path = dir / "a/b/settings.json";
    ASSERT_TRUE(writer.write(path, "first, and longer"));
    ASSERT_TRUE(writer.write(path, "second"));
    EXPECT_EQ(read_file(path), "second");
    EXPECT_EQ(mode_of(path), 0600u);
    EXPECT_EQ(mode_of(dir / "a"), 0700u);
    EXPECT_EQ(mode_of(dir / "a/b"), 0700u);
    // No temporary file is left behind.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir / "a/b"), {}), 1);
  }
}

TEST(WriteKeptFile, GivesTheSystemErrorWhenTheFolderCannotBeMade) {
  TempDir dir;
  testing::write_file(dir / "taken", "a file where the folder should be");
  auto written = write_kept_file(dir / "taken/state.json", "{}");
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error(), "Not a directory");
}

TEST(WriteKeptFile, AWriterKilledMidWriteLeavesThePreviousFileWhole) {
  for (const Writer& writer : kWriters) {
    SCOPED_TRACE(writer.name);
    TempDir dir;
    auto path = dir / "state.json";
    const std::string old_text(4096, 'o');
    ASSERT_TRUE(writer.write(path, old_text));
    const std::string big(64 << 20, 'n');
    for (int attempt = 0; attempt < 5; ++attempt) {
      pid_t child = ::fork();
      if (child == 0) {
        (void)writer.write(path, big);
        ::_exit(0);
      }
      // Kill the writer at some point of its work.
      ::usleep(2000 + attempt * 3000);
      ::kill(child, SIGKILL);
      ::waitpid(child, nullptr, 0);
      auto now = read_file(path);
      EXPECT_TRUE(now == old_text || now == big) << "torn file of " << now.size() << " bytes";
      if (now == big) {
        ASSERT_TRUE(writer.write(path, old_text));
      }
    }
  }
}

TEST(KeptFileTemporaries, OnlyTheProgramsOwnLeftoversGoAndEachIsLogged) {
  // A kept file in place, and one linked into a dotfiles folder: the clean-up
  // looks beside the link's target, where the user keeps files of their own.
  for (bool linked : {false, true}) {
    SCOPED_TRACE(linked ? "linked" : "in place");
    TempDir dir;
    const auto config = dir / "config";
    const auto home = linked ? dir / "dotfiles" : config;
    std::filesystem::create_directories(config);
    std::filesystem::create_directories(home);
    testing::write_file(home / "settings.json", "{}");
    if (linked) std::filesystem::create_symlink(home / "settings.json", config / "settings.json");
    const std::vector<std::string> users = {"settings.json.backup", "settings.json.before"};
    for (const auto& name : users) testing::write_file(home / name, "mine");
    // What a save cut short leaves: a write whose rename never came.
    const std::string leftover = ".settings.json.tessavon-save-Q7xk2P";
    testing::write_file(home / leftover, "{\"half\":");

    testing::LogCapture log;
    EXPECT_EQ(remove_kept_file_temporaries(config / "settings.json"), 1u);
    EXPECT_FALSE(std::filesystem::exists(home / leftover));
    for (const auto& name : users) EXPECT_EQ(read_file(home / name), "mine") << name;
    EXPECT_EQ(read_file(config / "settings.json"), "{}");
    EXPECT_TRUE(log.contains("removed " + (home / leftover).string() +
                             ", left by a save that was cut short"));

    // A save makes its temporary under that name, beside the file it replaces.
    ASSERT_TRUE(write_kept_file(config / "settings.json", "{\"saved\":1}"));
    EXPECT_EQ(read_file(home / "settings.json"), "{\"saved\":1}");
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(home)) {
      names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"settings.json", "settings.json.backup",
                                               "settings.json.before"}));
  }
}

TEST(KeptFile, ConcurrentWritersLeaveTheFileEqualToMemory) {
  TempDir dir;
  KeptFile<std::vector<int>> kept(dir / "list.json", {});
  auto write = [&](const std::vector<int>& v) {
    std::string text;
    for (int i : v) text += std::to_string(i) + ",";
    ASSERT_TRUE(write_kept_file(kept.path(), text));
  };
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) {
        kept.change([&](std::vector<int>& v) { v.push_back(t * 1000 + i); });
        kept.save(write);
      }
    });
  }
  for (auto& t : threads) t.join();
  std::string expected;
  for (int i : kept.snapshot()) expected += std::to_string(i) + ",";
  EXPECT_EQ(kept.snapshot().size(), 1600u);
  EXPECT_EQ(read_file(kept.path()), expected);
}

TEST(KeptFile, SaveWithoutAChangeWritesNothing) {
  TempDir dir;
  KeptFile<int> kept(dir / "n", 1);
  int writes = 0;
  kept.save([&](int) { ++writes; });
  EXPECT_EQ(writes, 0);
  kept.change([](int& v) { v = 2; });
  kept.save([&](int) { ++writes; });
  kept.save([&](int) { ++writes; });
  EXPECT_EQ(writes, 1);
}

}  // namespace
}  // namespace tessavon
