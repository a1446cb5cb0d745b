#include "platform/login_item.hpp"

#include <gio/gdesktopappinfo.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>

#include <gtest/gtest.h>

#include "support/eventually.hpp"
#include "support/temp_dir.hpp"

namespace tessavon::platform {
namespace {

TEST(DesktopExecArgument, QuotesEveryCharacterThatCouldSplitOrExpand) {
  struct Case {
    std::string in;
    std::optional<std::string> out;
  };
  const std::vector<Case> cases = {
      {"/usr/bin/tessavon", "\"/usr/bin/tessavon\""},
      {"/opt/my apps/tessavon", "\"/opt/my apps/tessavon\""},
      {"/a\"b", "\"/a\\\\\"b\""},
      {"/a$HOME`id`", "\"/a\\\\$HOME\\\\`id\\\\`\""},
      {"/a\\b", "\"/a\\\\\\\\b\""},
      {"/a%u", "\"/a%%u\""},
      {"/a;rm -rf ~", "\"/a;rm -rf ~\""},
      {"/a\nExec=evil", std::nullopt},
      {"/a\tb", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(desktop_exec_argument(c.in), c.out) << c.in;
}

TEST(LoginItemEntry, StartsTheAbsoluteProgramMinimized) {
  auto entry = login_item_entry("/home/me/tessavon build/tessavon");
  ASSERT_TRUE(entry);
  EXPECT_NE(entry->find("\nExec=\"/home/me/tessavon build/tessavon\" --minimized\n"),
            std::string::npos);
  EXPECT_EQ(entry->rfind("[Desktop Entry]\n", 0), 0u);
  EXPECT_FALSE(login_item_entry("tessavon"));
  EXPECT_FALSE(login_item_entry(""));
}

TEST(SetLaunchAtLogin, WritesAndRemovesTheAutostartEntry) {
  testing::TempDir home;
  ::setenv("XDG_CONFIG_HOME", (home / "config").c_str(), 1);  // this test's process only
  ASSERT_TRUE(set_launch_at_login(true, "/usr/bin/tessavon"));
  EXPECT_TRUE(launch_at_login_enabled());
  const auto text = testing::read_file(home / "config/autostart/com.tessavon.Desktop.desktop");
  EXPECT_NE(text.find("Exec=\"/usr/bin/tessavon\" --minimized"), std::string::npos);
  ASSERT_TRUE(set_launch_at_login(false, "/usr/bin/tessavon"));
  EXPECT_FALSE(launch_at_login_enabled());
  EXPECT_TRUE(set_launch_at_login(false, "/usr/bin/tessavon"));  // already gone is fine
  EXPECT_FALSE(set_launch_at_login(true, "relative/tessavon"));
}

// The login item of a program in an odd folder, as the desktop takes it:
// loaded by GLib and started, the program must be run by its own path with
// "--minimized"; a path that no loadable entry can hold is refused with a
// sentence and nothing is written.
TEST(SetLaunchAtLogin, TheDesktopStartsTheProgramFromAnOddFolderOrTheItemIsRefused) {
  struct Case {
    std::string folder;
    std::string refused;  // a part of the refusal; "" when written
  };
  const std::vector<Case> cases = {
      {"plain", ""},         {"my apps", ""},      {"a\"b", ""},       {"a`id`", ""},
      {"a$HOME", ""},        {"a\\b", ""},         {"a;b&c|d", ""},    {"it's", ""},
      {"a=b", ""},           {"#~*?[x]", ""},      {"(a){b}<c>!", ""}, {"café ü", ""},
      {"100%", "\"%\""},     {"a%u", "\"%\""},     {"%%", "\"%\""},    {"caf\xe9", "UTF-8"},
      {"\xff\xfe", "UTF-8"}, {"caf\xc3", "UTF-8"},
  };
  testing::TempDir home;
  ::setenv("XDG_CONFIG_HOME", (home / "config").c_str(), 1);  // this test's process only
  const auto entry =
      std::filesystem::path(g_get_user_config_dir()) / "autostart" / "com.tessavon.Desktop.desktop";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.folder);
    const auto program = home / "programs" / c.folder / "tessavon";
    const auto ran = program.string() + ".ran";
    // The program notes its own path and its arguments, one a line.
    testing::write_file(program,
                        "#!/bin/sh\nprintf '%s\\n' \"$0\" \"$@\" >\"$0.part\" && mv \"$0.part\" "
                        "\"$0.ran\"\n");
    std::filesystem::permissions(program, std::filesystem::perms::owner_all);

    const Status set = set_launch_at_login(true, program);
    if (!c.refused.empty()) {
      ASSERT_FALSE(set);
      EXPECT_NE(set.error().find(c.refused), std::string::npos) << set.error();
      EXPECT_FALSE(login_item_entry(program.string()));
      EXPECT_FALSE(std::filesystem::exists(entry));
      continue;
    }
    ASSERT_TRUE(set) << set.error();
    GDesktopAppInfo* info = g_desktop_app_info_new_from_filename(entry.c_str());
    ASSERT_NE(info, nullptr) << testing::read_file(entry);
    GError* error = nullptr;
    const gboolean launched = g_app_info_launch(G_APP_INFO(info), nullptr, nullptr, &error);
    g_object_unref(info);
    ASSERT_TRUE(launched) << (error != nullptr ? error->message : "");
    ASSERT_TRUE(testing::eventually([&] { return std::filesystem::exists(ran); },
                                    std::chrono::seconds(30), "the started program's note"));
    EXPECT_EQ(testing::read_file(ran), program.string() + "\n--minimized\n");
    ASSERT_TRUE(set_launch_at_login(false, program));
  }
}

}  // namespace
}  // namespace tessavon::platform
