// The installed folder's replacement: the words of a failed step, where a
// copy is installed, the staging folder beside it (refusals leave nothing
// behind and the installed copy as it was), the new program's run before it
// is put in place, and the exchange in one step.

#include "update/install.hpp"

#include <cerrno>

#include <gtest/gtest.h>

#include "support/release.hpp"
#include "support/temp_dir.hpp"

namespace tessavon::update {
namespace {

using namespace std::chrono_literals;
using testing::read_file;
using testing::TarEntry;
using Kind = TarEntry::Kind;

const std::string kMove =
    "this copy of Tessavon cannot be replaced where it is. Install Tessavon in your home folder "
    "(~/.local/opt), open it from there, and update again.";
const std::string kNotAllowed = "your computer did not let Tessavon replace itself.";

TEST(InstallErrorWords, GoByTheSystemsErrorNumber) {
  struct Case {
    int error;
    std::string words;
  };
  const Case cases[] = {
      {EPERM, kNotAllowed},
      {EACCES, kNotAllowed},
      {EROFS, kMove},
      {EXDEV, kMove},
      {EBUSY, kMove},
      {ENOENT, "the step: No such file or directory (os error 2)"},
      {EEXIST, "the step: File exists (os error 17)"},
      {ENOSPC, "the step: No space left on device (os error 28)"},
  };
  for (const auto& c : cases) EXPECT_EQ(install_error_words(c.error, "the step"), c.words);
}

class Install : public ::testing::Test {
 protected:
  Install() { testing::install_release(root(), "1.0.0"); }
  std::filesystem::path root() const { return dir / "opt" / "tessavon"; }
  std::vector<std::string> beside() const { return testing::names_in(root().parent_path()); }
  testing::TempDir dir;
};

TEST_F(Install, FindsTheInstalledFolderByItsVersionFile) {
  auto found = install_root_of(root() / "bin" / "tessavon");
  ASSERT_TRUE(found) << found.error();
  EXPECT_EQ(*found, root());
  EXPECT_FALSE(install_root_of(dir / "elsewhere" / "bin" / "tessavon"));
  EXPECT_FALSE(install_root_of(root() / "tessavon"));
  EXPECT_EQ(cannot_replace(root()), std::nullopt);
}

TEST_F(Install, StagesBesideTheFolderAndExchangesTheTwoInOneStep) {
  const std::string archive = testing::tar_gz(testing::release_entries("1.0.1"));
  auto staging = stage_update(root(), archive, "1.0.1", UnpackLimits{});
  ASSERT_TRUE(staging) << staging.error();
  EXPECT_EQ(staging->parent_path(), root().parent_path());
  ASSERT_TRUE(swap_in(root(), *staging));
  EXPECT_EQ(read_file(root() / "VERSION"), "1.0.1\n");
  EXPECT_EQ(read_file(*staging / "VERSION"), "1.0.0\n");  // the old copy, until removed
  EXPECT_EQ(remove_leftovers(root()), 1u);
  EXPECT_EQ(beside(), std::vector<std::string>{"tessavon"});
}

TEST_F(Install, ARefusedArchiveLeavesNoStagingAndTheCopyAsItWas) {
  auto with = [](std::vector<TarEntry> extra, std::string version = "1.0.1") {
    auto entries = testing::release_entries(version);
    entries.insert(entries.end(), extra.begin(), extra.end());
    return testing::tar_gz(entries);
  };
  struct Case {
    const char* what;
    std::string archive;
    std::string reason;
  };
  const std::vector<Case> cases = {
      {"a climb out", with({{"../../escaped", Kind::File, "x", 0644, "", 0}}), "\"..\" step"},
      {"an absolute path", with({{"/escaped", Kind::File, "x", 0644, "", 0}}), "absolute path"},
      {"a symlink out", with({{"share/out", Kind::Symlink, "", 0777, "/", 0}}),
       "neither a file nor a folder"},
      {"another version inside", with({}, "1.0.2"), "the archive's VERSION is not 1.0.1"},
      {"no program", testing::tar_gz({{"VERSION", Kind::File, "1.0.1", 0644, "", 0}}),
       "holds no bin/tessavon"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto staging = stage_update(root(), c.archive, "1.0.1", UnpackLimits{});
    ASSERT_FALSE(staging);
    EXPECT_NE(staging.error().find(c.reason), std::string::npos) << staging.error();
    EXPECT_EQ(beside(), std::vector<std::string>{"tessavon"});
    EXPECT_EQ(read_file(root() / "VERSION"), "1.0.0\n");
  }
}

TEST_F(Install, TheStagedProgramMustRunAndAnswerTheOfferedVersionFirst) {
  auto with_program = [](std::string program) {
    auto entries = testing::release_entries("1.0.1");
    for (auto& entry : entries) {
      if (entry.path == "bin/tessavon") entry.data = std::move(program);
    }
    return testing::tar_gz(entries);
  };
  struct Case {
    const char* what;
    std::string program;
    std::chrono::milliseconds within;
    std::string reason;  // empty: put in place
  };
  const std::vector<Case> cases = {
      {"the version, with white space around it", "#!/bin/sh\necho '  Tessavon 1.0.1 '\n", 10s, ""},
      {"another version", "#!/bin/sh\necho 'Tessavon 1.0.2'\n", 10s,
       "says it is \"Tessavon 1.0.2\", not 1.0.1"},
      {"only the number", "#!/bin/sh\necho 1.0.1\n", 10s, "says it is \"1.0.1\""},
      {"a failure", "#!/bin/sh\necho 'Tessavon 1.0.1'\nexit 3\n", 10s, "ended with status 3"},
      {"a crash", "#!/bin/sh\nkill -KILL $$\n", 10s, "ended by signal 9"},
      {"no program for this computer",
       "\x7f"
       "ELF not really",
       10s, "could not be started: Exec format error (os error 8)"},
      {"no answer", "#!/bin/sh\nexec sleep 60\n", 300ms, "did not answer within 300 ms"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto staging = stage_update(root(), with_program(c.program), "1.0.1", UnpackLimits{}, c.within);
    if (c.reason.empty()) {
      ASSERT_TRUE(staging) << staging.error();
      std::filesystem::remove_all(*staging);
    } else {
      ASSERT_FALSE(staging);
      EXPECT_NE(staging.error().find("the new version's program"), std::string::npos);
      EXPECT_NE(staging.error().find(c.reason), std::string::npos) << staging.error();
    }
    EXPECT_EQ(beside(), std::vector<std::string>{"tessavon"});
    EXPECT_EQ(read_file(root() / "VERSION"), "1.0.0\n");
  }
}

TEST_F(Install, AFolderOnAnotherFileSystemGetsTheAdviceToInstallAtHome) {
  // /dev/shm is a file system of its own here.
  testing::TempDir elsewhere_parent;
  const auto staging = std::filesystem::path("/dev/shm") / elsewhere_parent.path().filename();
  std::filesystem::create_directories(staging);
  Status swapped = swap_in(root(), staging);
  std::filesystem::remove_all(staging);
  ASSERT_FALSE(swapped);
  EXPECT_EQ(swapped.error(), kMove);
  EXPECT_EQ(read_file(root() / "VERSION"), "1.0.0\n");
}

}  // namespace
}  // namespace tessavon::update
