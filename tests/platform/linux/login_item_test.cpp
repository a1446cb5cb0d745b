#include "platform/login_item.hpp"

#include <cstdlib>

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace tessavon::platform
