// The update archive unpacked into a staging folder: the path and mode
// rules as tables, and archives written entry by entry, hostile ones among
// them, each refused with nothing written outside the folder.

#include "update/unpack.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "support/release.hpp"
#include "support/temp_dir.hpp"

namespace tessavon::update {
namespace {

using testing::read_file;
using testing::tar_gz;
using testing::TarEntry;
using Kind = TarEntry::Kind;

TEST(EntryPath, KeepsRelativePathsInsideTheFolderOnly) {
  struct Case {
    const char* name;
    const char* path;  // nullptr: refused
  };
  const Case cases[] = {
      {"bin/tessavon", "bin/tessavon"},
      {"./bin/tessavon", "bin/tessavon"},
      {"bin//tessavon", "bin/tessavon"},
      {"share/tessavon/", "share/tessavon"},
      {"VERSION", "VERSION"},
      {"..data/file", "..data/file"},
      {"", nullptr},
      {"./", nullptr},
      {"/etc/passwd", nullptr},
      {"../outside", nullptr},
      {"bin/../../outside", nullptr},
      {"bin/..", nullptr},
      {"bin/./tessavon", nullptr},
      {"bin\\..\\x", nullptr},
      {"bin/te\nssavon", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto path = entry_path(c.name);
    if (c.path == nullptr) {
      EXPECT_FALSE(path);
    } else {
      ASSERT_TRUE(path) << path.error();
      EXPECT_EQ(*path, c.path);
    }
  }
}

TEST(EntryMode, DropsSetuidSetgidAndStickyAndKeepsTheOwnersExecute) {
  struct Case {
    unsigned archive;
    EntryKind kind;
    unsigned mode;
  };
  const Case cases[] = {
      {0644, EntryKind::File, 0644},    {0755, EntryKind::File, 0755},
      {04755, EntryKind::File, 0755},   {02755, EntryKind::File, 0755},
      {0777, EntryKind::File, 0755},    {0600, EntryKind::File, 0644},
      {01777, EntryKind::Folder, 0755}, {0700, EntryKind::Folder, 0755},
      {0011, EntryKind::File, 0644},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(entry_mode(c.archive, c.kind), c.mode) << std::oct << c.archive;
  }
}

class Unpack : public ::testing::Test {
 protected:
  Unpack() { std::filesystem::create_directories(into()); }
  std::filesystem::path into() const { return dir / "parent" / "staging"; }
  // Everything under the test's folder but the staging folder.
  std::vector<std::string> outside() const {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(dir.path())) {
      const auto relative = std::filesystem::relative(entry.path(), dir.path()).string();
      if (relative != "parent" && !relative.starts_with("parent/staging"))
        names.push_back(relative);
    }
    return names;
  }
  testing::TempDir dir;
};

TEST_F(Unpack, WritesAReleaseWithPlainModes) {
  auto entries = testing::release_entries("9.8.7");
  entries.push_back({"bin/helper", Kind::File, "x", 04755, "", 0});
  ASSERT_TRUE(unpack_archive(tar_gz(entries), into(), UnpackLimits{}));
  EXPECT_EQ(read_file(into() / "VERSION"), "9.8.7\n");
  struct stat info {};
  ASSERT_EQ(::stat((into() / "bin/helper").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0755u);
  ASSERT_EQ(::stat((into() / "share/tessavon/tessavon.desktop").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0644u);
}

TEST_F(Unpack, RefusesHostileArchivesAndWritesNothingOutside) {
  struct Case {
    const char* what;
    std::vector<TarEntry> entries;
    UnpackLimits limits;
    std::string reason;
  };
  const UnpackLimits plain;
  const std::vector<Case> cases = {
      {"a climb out", {{"../escaped", Kind::File, "x", 0644, "", 0}}, plain, "\"..\" step"},
      {"a climb inside a path",
       {{"bin/../../escaped", Kind::File, "x", 0644, "", 0}},
       plain,
       "\"..\" step"},
      {"an absolute path",
       {{"/tmp/escaped", Kind::File, "x", 0644, "", 0}},
       plain,
       "absolute path"},
      {"a symlink out",
       {{"bin/link", Kind::Symlink, "", 0777, "/etc", 0}},
       plain,
       "neither a file nor a folder"},
      {"a symlink then a write through it",
       {{"up", Kind::Symlink, "", 0777, "..", 0}, {"up/escaped", Kind::File, "x", 0644, "", 0}},
       plain,
       "neither a file nor a folder"},
      {"a hard link",
       {{"VERSION", Kind::File, "1", 0644, "", 0},
        {"copy", Kind::Hardlink, "", 0644, "VERSION", 0}},
       plain,
       "neither a file nor a folder"},
      {"a device",
       {{"dev/null", Kind::Device, "", 0666, "", 0}},
       plain,
       "neither a file nor a folder"},
      {"an entry twice",
       {{"VERSION", Kind::File, "1", 0644, "", 0}, {"./VERSION", Kind::File, "2", 0644, "", 0}},
       plain,
       "names an entry twice"},
      {"too many entries",
       {{"a", Kind::File, "", 0644, "", 0},
        {"b", Kind::File, "", 0644, "", 0},
        {"c", Kind::File, "", 0644, "", 0}},
       UnpackLimits{2, 1u << 20},
       "too many entries"},
      {"a size bomb",
       {{"bomb", Kind::File, "", 0644, "", 8u << 20}},
       UnpackLimits{100, 4u << 20},
       "more than its limit"},
      {"many files adding up",
       {{"a", Kind::File, std::string(3000, 'a'), 0644, "", 0},
        {"b", Kind::File, std::string(3000, 'b'), 0644, "", 0}},
       UnpackLimits{100, 5000},
       "more than its limit"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove_all(into());
    std::filesystem::create_directories(into());
    Status unpacked = unpack_archive(tar_gz(c.entries), into(), c.limits);
    ASSERT_FALSE(unpacked);
    EXPECT_NE(unpacked.error().find(c.reason), std::string::npos) << unpacked.error();
    EXPECT_EQ(outside(), std::vector<std::string>{});
  }
}

TEST_F(Unpack, RefusesWhatIsNotAGzipTar) {
  const std::string archive = tar_gz(testing::release_entries("1.2.3"));
  for (const std::string& bytes :
       {std::string("not an archive"), archive.substr(0, archive.size() / 2)}) {
    EXPECT_FALSE(unpack_archive(bytes, into(), UnpackLimits{}));
  }
}

}  // namespace
}  // namespace tessavon::update
