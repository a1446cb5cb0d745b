#include "meeting_apps/tables.hpp"

#include <gtest/gtest.h>

namespace tessavon {
namespace {

using App = std::optional<CallApp>;

TEST(CallAppOfOwner, FollowsTheTableInOrder) {
  struct Case {
    const char* name;
    App app;
  } cases[] = {
      {"Microsoft Teams", CallApp::Teams},
      {"MSTeams", CallApp::Teams},
      {"Teams", CallApp::Teams},
      {"Teamspace", std::nullopt},
      {"teams-for-linux", std::nullopt},
      {"zoom.us", CallApp::Zoom},
      {"CptHost", CallApp::Zoom},
      {"Cisco Webex Meetings", CallApp::Webex},
      {"Slack", CallApp::Slack},
      {"Google Chrome", CallApp::Browser},
      {"Arc", CallApp::Browser},
      {"Research", CallApp::Browser},  // it contains "arc"
      {"Finder", std::nullopt},
      {"", std::nullopt},
      // The first rule that matches wins.
      {"Microsoft Teams (Edge)", CallApp::Teams},
      {"Zoom Slack Bridge", CallApp::Zoom},
      {"MICROSOFT TEAMS", CallApp::Teams},
  };
  for (const auto& c : cases) EXPECT_EQ(call_app_of_owner(c.name), c.app) << c.name;
}

// The process and window-class names these applications have on Linux.
TEST(CallAppOfOwner, NamesTheLinuxProgramsOfTheMeetingApps) {
  struct Case {
    const char* name;
    CallApp app;
  } cases[] = {
      {"zoom", CallApp::Zoom},
      {"ZoomWebviewHost", CallApp::Zoom},
      {"slack", CallApp::Slack},
      {"Slack", CallApp::Slack},
      {"webex", CallApp::Webex},
      {"CiscoCollabHost", CallApp::Webex},
      {"chrome", CallApp::Browser},
      {"google-chrome", CallApp::Browser},
      {"Google-chrome", CallApp::Browser},
      {"chromium", CallApp::Browser},
      {"firefox-esr", CallApp::Browser},
      {"Firefox-esr", CallApp::Browser},
      {"brave", CallApp::Browser},
      {"msedge", CallApp::Browser},
      {"vivaldi-bin", CallApp::Browser},
      {"opera", CallApp::Browser},
  };
  for (const auto& c : cases) EXPECT_EQ(call_app_of_owner(c.name), c.app) << c.name;
}

TEST(CallAppOfTitle, FollowsTheTableInOrder) {
  struct Case {
    const char* title;
    App app;
  } cases[] = {
      {"Zoom", CallApp::Zoom},
      {"Zoom Meeting", CallApp::Zoom},
      {"Zoom Workplace", CallApp::Zoom},
      {"Weekly sync - Zoom Meeting", CallApp::Zoom},
      {"Microsoft Teams meeting | Microsoft Teams", CallApp::Teams},
      {"Standup | Microsoft Teams - Google Chrome", CallApp::Teams},
      {"Webex", CallApp::Webex},
      {"Meet - abc-defg-hij", CallApp::Meet},
      {"Meet - abc-defg-hij - Google Chrome", CallApp::Meet},
      {"meet.google.com is sharing your screen", CallApp::Meet},
      {"Meet - Google Chrome", std::nullopt},
      {"abc-defg-hij", std::nullopt},
      {"Inbox - Mozilla Firefox", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(call_app_of_title(c.title), c.app) << c.title;
}

TEST(MeetCodeInTitle, FindsTheFirstCodeAmongTheWords) {
  struct Case {
    const char* title;
    std::optional<std::string> code;
  } cases[] = {
      {"Meet - abc-defg-hij", "abc-defg-hij"},
      {"Meet (abc-defg-hij).", "abc-defg-hij"},
      {"Meet \u2013 ABC-DEFG-HIJ", "abc-defg-hij"},
      {"https://meet.google.com/abc-defg-hij?authuser=0", "abc-defg-hij"},
      {"Meet|abc-defg-hij#x", "abc-defg-hij"},
      {"Meet\u00A0abc-defg-hij", "abc-defg-hij"},
      {"xyz-wxyz-xyz abc-defg-hij", "xyz-wxyz-xyz"},
      {"Meet - abc-defg-hijk", std::nullopt},
      {"Meet - abc-de1g-hij", std::nullopt},
      {"Meet - abc-defg", std::nullopt},
      {"Meet - abc-defg-hij-klm", std::nullopt},
      {"Meet - \u00E4bc-defg-hij", std::nullopt},
      {"Meet - -abc-defg-hij", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(meet_code_in_title(c.title), c.code) << c.title;
    EXPECT_EQ(has_meet_code(c.title), c.code.has_value()) << c.title;
  }
}

TEST(ContainsText, IsAByteSubstringTestWhoseEmptyNeedleAlwaysMatches) {
  EXPECT_TRUE(contains_text("google-chrome", "chrome"));
  EXPECT_FALSE(contains_text("chrome", "google-chrome"));
  EXPECT_FALSE(contains_text("Chrome", "chrome"));
  EXPECT_TRUE(contains_text("", ""));
  EXPECT_TRUE(contains_text("x", ""));
}

TEST(BrowserNameKey, GivesTheFirstBrowserWordOfTheName) {
  EXPECT_EQ(browser_name_key("Google-chrome"), "chrome");
  EXPECT_EQ(browser_name_key("chromium"), "chromium");
  EXPECT_EQ(browser_name_key("Microsoft Edge"), "edge");
  EXPECT_EQ(browser_name_key("msedge"), "msedge");
  EXPECT_EQ(browser_name_key("WebView2 host"), "webview");
  EXPECT_EQ(browser_name_key("zoom"), std::nullopt);
}

TEST(FrontWindowOfOtherApp, SkipsOwnLayeredTransparentAndSmallWindows) {
  auto window = [](std::uint32_t number, std::int32_t pid, std::int64_t layer, double alpha,
                   double w, double h) {
    platform::WindowInfo info;
    info.number = number;
    info.owner_pid = pid;
    info.layer = layer;
    info.alpha = alpha;
    info.width = w;
    info.height = h;
    return info;
  };
  const std::int32_t own = 100;
  const std::vector<platform::WindowInfo> windows = {
      window(1, own, 0, 1.0, 800, 600),  // this process
      window(2, 7, 25, 1.0, 800, 600),   // above ordinary windows
      window(3, 7, 0, 0.0, 800, 600),    // fully transparent
      window(4, 7, 0, 1.0, 99, 400),     // too narrow
      window(5, 7, 0, 1.0, 400, 99),     // too low
      window(6, 7, 0, 0.5, 100, 100),   window(7, 8, 0, 1.0, 800, 600),
  };
  auto front = front_window_of_other_app(windows, own);
  ASSERT_TRUE(front);
  EXPECT_EQ(front->number, 6u);
  EXPECT_FALSE(front_window_of_other_app({windows.begin(), windows.begin() + 5}, own));
}

}  // namespace
}  // namespace tessavon
