#include "context/permissions.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "context/app_context.hpp"

namespace tessavon::context {
namespace {

constexpr const char* kOrigin = "http://127.0.0.1:45678";

std::set<std::string> commands(std::initializer_list<const char*> names) {
  return {names.begin(), names.end()};
}

const std::set<std::string> kRecorderPages = commands(
    {"bar_dismiss",     "bar_done",        "bar_expand",     "bar_seal",         "capture_screen",
     "desktop_info",    "download_update", "end_notetaker",  "get_settings",     "get_state",
     "get_theme",       "get_transcript",  "install_update", "list_microphones", "open_coach",
     "open_log_folder", "open_portal",     "open_update",    "probe_calls",      "set_muted",
     "set_panel",       "set_paused",      "set_settings",   "sign_out",         "start_recording",
     "stop_recording"});
const std::set<std::string> kPortal =
    commands({"companion_bar", "desktop_info", "get_auth_token", "open_recorder", "portal_ready",
              "record_now", "set_auth_token", "set_theme", "stop_recording", "update_now"});
const std::set<std::string> kCoach = commands({"desktop_info", "get_auth_token"});
const std::set<std::string> kCapture = commands({"capture_close", "capture_get", "capture_save"});
const std::set<std::string> kResume = commands(
    {"get_theme", "resume_bring_back", "resume_close", "resume_fit", "resume_get", "resume_open"});
const std::set<std::string> kOffline = commands({"retry_portal"});
const std::set<std::string> kNone;

PermissionTable table() {
  auto built = PermissionTable::build(app_capabilities(), kOrigin);
  EXPECT_TRUE(built) << (built ? "" : built.error());
  return std::move(built.value());
}

TEST(PermissionTable, EveryCommandForEveryCallerTheTableNames) {
  const std::string local = "tsv-app://localhost/status.html";
  struct Case {
    const char* what;
    Caller caller;
    const std::set<std::string>& allowed;
  };
  const Case cases[] = {
      {"bar window", {"bar", "bar", "tsv-app://localhost/bar.html"}, kRecorderPages},
      {"status strip by its view label alone", {"main", "status", local}, kRecorderPages},
      {"recorder panel", {"main", "panel", "tsv-app://localhost/panel.html"}, kRecorderPages},
      {"offline cover", {"main", "offline", "tsv-app://localhost/offline.html"}, kOffline},
      {"capture window", {"capture", "capture", "tsv-app://localhost/capture.html"}, kCapture},
      {"resume card", {"resume", "resume", "tsv-app://localhost/resume.html"}, kResume},
      {"portal at the default origin",
       {"main", "portal", std::string(kOrigin) + "/meetings/1"},
       kPortal},
      {"portal at the default origin's root",
       {"main", "portal", std::string(kOrigin) + "/"},
       kPortal},
      {"portal, origin written in capitals",
       {"main", "portal", "HTTP://127.0.0.1:45678/x"},
       kPortal},
      {"portal showing an embedded page", {"main", "portal", local}, kPortal},
      {"portal at another port", {"main", "portal", "http://127.0.0.1:45679/"}, kNone},
      {"portal at another host name", {"main", "portal", "http://localhost:45678/"}, kNone},
      {"portal over https on the same host", {"main", "portal", "https://127.0.0.1:45678/"}, kNone},
      {"portal at a sign-in provider", {"main", "portal", "https://accounts.example/"}, kNone},
      {"portal at about:blank", {"main", "portal", "about:blank"}, kNone},
      {"coach at the default origin", {"coach", "coach", std::string(kOrigin) + "/live/1"}, kCoach},
      {"coach elsewhere", {"coach", "coach", "https://evil.example/"}, kNone},
      {"status view showing a remote page", {"main", "status", std::string(kOrigin) + "/"}, kNone},
      {"a new web view in main", {"main", "extra", local}, kNone},
      {"window main itself", {"main", "main", local}, kNone},
      {"an unknown window", {"other", "other", local}, kNone},
      {"a lookalike scheme", {"main", "status", "tsv-app://localhost.evil/status.html"}, kNone},
  };
  const PermissionTable permissions = table();
  for (const auto& c : cases) {
    for (auto name : app_command_names()) {
      const std::string command(name);
      EXPECT_EQ(permissions.allows(command, c.caller), c.allowed.count(command) == 1)
          << c.what << ": " << command;
    }
  }
}

TEST(PermissionTable, EveryCommandIsGrantedAndNamesAreExact) {
  const PermissionTable permissions = table();
  EXPECT_EQ(app_command_names().size(), 43u);
  for (auto name : app_command_names()) EXPECT_FALSE(permissions.grants(name).empty()) << name;
  const Caller status{"main", "status", "tsv-app://localhost/status.html"};
  for (const char* name : {"Get_state", "get_state ", "get-state", "", "plugin:opener|open_url"}) {
    EXPECT_FALSE(permissions.allows(name, status)) << name;
  }
  // Grants stand local first, then the two remote patterns.
  auto grants = permissions.grants("get_auth_token");
  ASSERT_EQ(grants.size(), 6u);
  EXPECT_FALSE(grants[0].remote);
  EXPECT_EQ(grants[1].remote, std::string(kOrigin) + "/*");
  EXPECT_EQ(grants[2].remote, std::string(kOrigin));
}

TEST(PermissionTable, ShellCommands) {
  const PermissionTable permissions = table();
  const Caller bar{"bar", "bar", "tsv-app://localhost/bar.html"};
  const Caller panel{"main", "panel", "tsv-app://localhost/panel.html"};
  const Caller resume{"resume", "resume", "tsv-app://localhost/resume.html"};
  const Caller portal{"main", "portal", std::string(kOrigin) + "/"};
  EXPECT_TRUE(permissions.allows(kWindowSetPosition, bar));
  EXPECT_TRUE(permissions.allows(kEventEmit, panel));
  EXPECT_TRUE(permissions.allows(kEventListen, resume));
  EXPECT_TRUE(permissions.allows(kEventUnlisten, resume));
  EXPECT_FALSE(permissions.allows(kEventEmit, resume));
  EXPECT_FALSE(permissions.allows(kEventListen, portal));
  EXPECT_FALSE(permissions.allows("window:close", bar));
}

TEST(PermissionTable, BrokenCapabilitiesStopTheBuild) {
  const CapabilityText broken[][1] = {
      {{"a", "not json"}},
      {{"a", R"({"windows":["bar"],"permissions":["allow-nothing-such"]})"}},
      {{"a", R"({"windows":[],"webviews":[],"permissions":["allow-get-state"]})"}},
      {{"a", R"({"windows":["bar"],"permissions":["deny-get-state"]})"}},
      {{"a", R"({"webviews":["x"],"remote":{"urls":["not a url/*"]},"permissions":[]})"}},
  };
  for (const auto& files : broken) {
    EXPECT_FALSE(PermissionTable::build(files, kOrigin)) << files[0].json;
  }
}

TEST(UrlPattern, AnyPathOrTheRootOnly) {
  EXPECT_TRUE(url_pattern_matches("https://app.example/*", "https://app.example/a/b?c#d"));
  EXPECT_TRUE(url_pattern_matches("https://app.example", "https://APP.example:443/"));
  EXPECT_FALSE(url_pattern_matches("https://app.example", "https://app.example/a"));
  EXPECT_FALSE(url_pattern_matches("https://app.example/*", "https://app.example.evil/"));
  EXPECT_FALSE(url_pattern_matches("https://203.0.113.5/*", "https://203.0.113.5.evil/steal"));
  EXPECT_FALSE(url_pattern_matches("https://203.0.113.5", "https://203.0.113.5.evil"));
}

TEST(AppContext, ConstantsAndThePagePolicy) {
  auto context = build_app_context(kOrigin);
  ASSERT_TRUE(context) << context.error();
  EXPECT_EQ(context->config.product_name, "Tessavon");
  EXPECT_EQ(context->package.version, (SemanticVersion{0, 1, 24}));
  EXPECT_EQ(context->package.package_name, "tessavon-desktop");
  EXPECT_EQ(context->config.plugins.begin().key(), "deep-link");
  EXPECT_EQ(context->config.plugins["deep-link"]["desktop"]["schemes"][0], "tessavon");
  EXPECT_TRUE(context->config.plugins["updater"]["requireSignedVersion"].get<bool>());
  // Every page may run the program's four script files; the strip also its own script.
  const auto hashes = [&](std::string_view path) {
    const std::string policy = page_policy(*context, path);
    std::size_t count = 0;
    for (auto at = policy.find("'sha256-"); at != std::string::npos;
         at = policy.find("'sha256-", at + 1)) {
      ++count;
    }
    return count;
  };
  EXPECT_EQ(hashes("/none.css"), 4u);
  EXPECT_EQ(hashes("/offline.html"), 4u);
  EXPECT_EQ(hashes("/status.html"), 5u);
  EXPECT_NE(context->config.policy.find("connect-src 'none'"), std::string::npos);
  EXPECT_NE(context->config.policy.find("frame-ancestors 'none'"), std::string::npos);
  for (const char* bad : {"0.1", "9.8.7.1", "01.1.1", "a.b.c", "9.8.7 "}) {
    EXPECT_FALSE(parse_version(bad)) << bad;
  }
}

}  // namespace
}  // namespace tessavon::context
