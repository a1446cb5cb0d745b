#include "state/settings.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/page_events.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

namespace tessavon {
namespace {

using testing::LogCapture;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

Settings changed_settings() {
  Settings s = default_settings();
  s.auto_record = false;
  s.watch = {"zoom", "browser"};
  s.app_origin = "https://notes.example/";
  s.start_after_seconds = 0;
  s.end_after_seconds = 18446744073709551615u;
  s.language = "de";
  s.microphone = "Mikrofon (Büro) \xe2\x80\x94 \"USB\"";
  s.exceptions = {};
  s.resume_work = true;
  return s;
}

TEST(Settings, DefaultsHoldTheTwentyKeysInOrder) {
  auto json = settings_to_json(default_settings());
  ASSERT_TRUE(json);
  EXPECT_EQ(*json, std::string(R"({"auto_record":true,"watch":["teams","zoom","meet","webex"],)") +
                       R"("app_origin":")" + build::kDefaultOrigin +
                       R"(","launch_at_login":false,)" +
                       R"("start_after_seconds":3,"end_after_seconds":15,"quiet_end_minutes":5,)" +
                       R"("language":"","live_transcript":true,"notify_recording_started":true,)" +
                       R"("notify_report_ready":true,"shortcut_enabled":true,"microphone":"",)" +
                       R"("exceptions":[],"send_logs":true,"auto_update":true,)" +
                       R"("notetaker_bar":true,"lobby_audio":true,"live_coaching":true,)" +
                       R"("resume_work":false})");
}

TEST(Settings, PrettyFileAndCompactPayloadAreGolden) {
  const Settings s = changed_settings();
  auto pretty = settings_to_pretty_json(s);
  ASSERT_TRUE(pretty);
  EXPECT_EQ(*pretty, R"({
  "auto_record": false,
  "watch": [
    "zoom",
    "browser"
  ],
  "app_origin": "https://notes.example/",
  "launch_at_login": false,
  "start_after_seconds": 0,
  "end_after_seconds": 18446744073709551615,
  "quiet_end_minutes": 5,
  "language": "de",
  "live_transcript": true,
  "notify_recording_started": true,
  "notify_report_ready": true,
  "shortcut_enabled": true,
  "microphone": "Mikrofon (Büro) — \"USB\"",
  "exceptions": [],
  "send_logs": true,
  "auto_update": true,
  "notetaker_bar": true,
  "lobby_audio": true,
  "live_coaching": true,
  "resume_work": true
})");
  auto compact = settings_to_json(s);
  ASSERT_TRUE(compact);
  EXPECT_EQ(
      *compact,
      R"({"auto_record":false,"watch":["zoom","browser"],"app_origin":"https://notes.example/",)"
      R"("launch_at_login":false,"start_after_seconds":0,)"
      R"("end_after_seconds":18446744073709551615,"quiet_end_minutes":5,"language":"de",)"
      R"("live_transcript":true,"notify_recording_started":true,"notify_report_ready":true,)"
      R"("shortcut_enabled":true,"microphone":"Mikrofon (Büro) — \"USB\"","exceptions":[],)"
      R"("send_logs":true,"auto_update":true,"notetaker_bar":true,"lobby_audio":true,)"
      R"("live_coaching":true,"resume_work":true})");
}

TEST(Settings, SavedFileReadsBackAndInvalidUtf8IsReplacedNotThrown) {
  TempDir dir;
  const auto path = dir / "config/tessavon/settings.json";
  Settings s = changed_settings();
  (void)save_settings(path, s);
  EXPECT_EQ(read_settings(path), s);

  s.microphone = "bad \xff byte";
  (void)save_settings(path, s);
  EXPECT_EQ(read_settings(path).microphone, "bad \xef\xbf\xbd byte");
}

TEST(Settings, ReadingFollowsTheFileRules) {
  Settings only_auto = default_settings();
  only_auto.auto_record = false;
  Settings end_one = default_settings();
  end_one.end_after_seconds = 1;
  Settings big = default_settings();
  big.quiet_end_minutes = 18446744073709551615u;

  struct Case {
    const char* name;
    std::string text;
    Settings expected;
  };
  const Settings d = default_settings();
  const std::vector<Case> cases = {
      {"empty", "", d},
      {"blank", "  \n", d},
      {"empty object", "{}", d},
      {"one key", R"({"auto_record":false})", only_auto},
      {"unknown deep key", R"({"auto_record":false,"x":{"a":[1,{"b":null}]},"y":null})", only_auto},
      {"negative count", R"({"auto_record":false,"start_after_seconds":-1})", d},
      {"fraction", R"({"auto_record":false,"start_after_seconds":2.5})", d},
      {"exponent", R"({"auto_record":false,"start_after_seconds":1e3})", d},
      {"text count", R"({"auto_record":false,"start_after_seconds":"3"})", d},
      {"null count", R"({"auto_record":false,"start_after_seconds":null})", d},
      {"count past 64 bits", R"({"auto_record":false,"start_after_seconds":18446744073709551616})",
       d},
      {"largest count", R"({"quiet_end_minutes":18446744073709551615})", big},
      {"duplicate key", R"({"auto_record":false,"auto_record":false})", d},
      {"trailing text", R"({"auto_record":false} x)", d},
      {"trailing white space", "{\"auto_record\":false}\r\n\t ", only_auto},
      {"invalid utf-8", "{\"auto_record\":false,\"language\":\"\xc3\x28\"}", d},
      {"list with a number", R"({"auto_record":false,"watch":["zoom",1]})", d},
      {"null list", R"({"auto_record":false,"exceptions":null})", d},
      {"not an object", R"([{"auto_record":false}])", d},
      {"out of range kept", R"({"end_after_seconds":1})", end_one},
  };
  TempDir dir;
  for (const auto& c : cases) {
    const auto path = dir / "settings.json";
    write_file(path, c.text);
    EXPECT_EQ(read_settings(path), c.expected) << c.name;
    EXPECT_EQ(read_file(path), c.text) << c.name << ": the file is never rewritten";
  }
}

TEST(Settings, AMissingFileGivesDefaultsAndStaysMissing) {
  TempDir dir;
  EXPECT_EQ(read_settings(dir / "settings.json"), default_settings());
  EXPECT_FALSE(std::filesystem::exists(dir / "settings.json"));
  EXPECT_EQ(read_settings(dir.path()), default_settings()) << "a folder in its place";
}

TEST(Settings, ASaveThatFailsIsLoggedAndLeavesTheValue) {
  TempDir dir;
  write_file(dir / "taken", "a file where the folder should be");
  LogCapture logs;
  EXPECT_FALSE(save_settings(dir / "taken/settings.json", changed_settings()));
  EXPECT_TRUE(logs.contains("settings not saved to " + (dir / "taken/settings.json").string() +
                            ": Not a directory"));
}

TEST(PortalOrigin, NormalisesAndFallsBackToTheDefault) {
  const std::string d = build::kDefaultOrigin;
  struct Case {
    std::string in;
    std::string out;
  };
  const std::vector<Case> cases = {
      {"  https://h.example///  ", "https://h.example"},
      {"\xe3\x80\x80https://h.example:8443/\xc2\xa0", "https://h.example:8443"},
      {"", d},
      {"   ", d},
      {"/", d},
      {"\xe3\x80\x80", d},
      {"http://localhost:3000/", "http://localhost:3000"},
      {"http://127.0.0.1", "http://127.0.0.1"},
      {"http://[::1]:8080", "http://[::1]:8080"},
      {"http://[0:0:0:0:0:0:0:1]:8080", "http://[::1]:8080"},
      // A hand-edited file may not send the token elsewhere in the clear, or
      // to something that is not a site.
      {"http://h.example", d},
      {"http://192.168.1.1", d},
      {"ftp://h.example", d},
      {"h.example", d},
      {"https://h.example/path", d},
      {"https://h.example?x=1", d},
      {"https://user@h.example", d},
      {"https://h%2fexample", d},
      {"https://b\u00fccher.example/", "https://xn--bcher-kva.example"},
      {"https://h.example:99999", d},
      // One site, one spelling, whatever the file holds: every user of the
      // origin (the sockets, the links, the account key) compares it as text.
      {"HTTP://localhost:3000", "http://localhost:3000"},
      {"HTTPS://H.Example", "https://h.example"},
      {"https://h.example:048210", "https://h.example:48210"},
      {"https://h.example:0443/", "https://h.example"},
      {"Http://127.0.0.1:80", "http://127.0.0.1"},
  };
  for (const auto& c : cases) EXPECT_EQ(portal_origin(c.in), c.out) << c.in;
}

TEST(PortalOrigin, WarnsOnceForARefusedOrigin) {
  LogCapture logs;
  for (int i = 0; i < 3; ++i)
    EXPECT_EQ(portal_origin("http://evil.example"), build::kDefaultOrigin);
  int warnings = 0;
  for (const auto& line : logs.lines()) {
    if (line.find("http://evil.example") != std::string::npos) ++warnings;
  }
  EXPECT_EQ(warnings, 1);
}

// A host name of `bytes` bytes: labels of 63 letters and a short last one.
std::string long_name(std::size_t bytes) {
  std::string name;
  while (name.size() + 64 < bytes) name += std::string(63, 'a') + ".";
  name += std::string(bytes - name.size(), 'b');
  return name;
}

TEST(CheckedServiceAddress, GivesTheOriginOrTheUserSentence) {
  const std::string https = "The Tessavon address must start with https://";
  const std::string plain = "Plain http is only allowed for localhost; use https://";
  const std::string site =
      std::string("The Tessavon address is just the site, such as ") + build::kDefaultOrigin;
  const std::string port = "The port in the Tessavon address must be a number from 1 to 65535.";
  const std::string empty_part =
      "The site in the Tessavon address has an empty part: two dots in a row, or a dot at its "
      "start or end.";
  const std::string too_long =
      "The site in the Tessavon address is too long: a site name has at most 253 characters.";
  const std::string letters =
      "The site in the Tessavon address may hold only letters, digits, hyphens and dots.";
  struct Case {
    std::string in;
    std::string origin;
    std::string error;
  };
  const std::vector<Case> cases = {
      {" HTTPS://Notes.Example:443/ ", "https://notes.example", ""},
      {"https://notes.example:8443", "https://notes.example:8443", ""},
      {"http://LOCALHOST:3000", "http://localhost:3000", ""},
      {"////", build::kDefaultOrigin, ""},
      {"http://10.0.0.2", "", plain},
      // A name that starts with an address is a name, not that address.
      {"http://127.0.0.1.nip.io:48202", "", plain},
      {"https://127.0.0.1.nip.io:48202", "https://127.0.0.1.nip.io:48202", ""},
      {"wss://notes.example", "", https},
      {"notes.example", "", https},
      {"https://", "", https},
      {"https://:8443", "", https},
      {"https://notes.example/a", "", site},
      {"https://notes.example#top", "", site},
      {"https://:pw@notes.example", "", site},
      // A host in another script takes its ASCII form, as a browser reads it.
      {"https://B\u00fccher.Example/", "https://xn--bcher-kva.example", ""},
      {"https://b\u00fccher.example:8443", "https://xn--bcher-kva.example:8443", ""},
      {"https://b\u00fccher.example/\u00e4", "", site},
      {"https://\u00e4@notes.example", "", site},
      {"http://b\u00fccher.example", "", plain},
      {"https://b\u00fccher example", "", letters},
      {"https://\u200b", "", letters},
      {"https://x%y\u00e4", "", letters},
      {"b\u00fccher.example", "", https},
      // Only an address something can answer at, each refusal with its
      // reason: a port above 0, no empty label, a name of at most 253 bytes
      // of letters, digits, "-" and dots.
      {"https://notes.example:0", "", port},
      {"https://notes.example:00", "", port},
      {"http://localhost:0", "", port},
      {"https://notes.example:1", "https://notes.example:1", ""},
      {"https://notes.example:65535", "https://notes.example:65535", ""},
      {"https://notes.example:65536", "", port},
      {"https://notes.example:048210", "https://notes.example:48210", ""},
      {"https://a..b", "", empty_part},
      {"https://.notes.example", "", empty_part},
      {"https://notes.example.", "", empty_part},
      {"https://notes..example:8443/", "", empty_part},
      {"https://" + long_name(253), "https://" + long_name(253), ""},
      {"https://" + long_name(254), "", too_long},
      {"https://notes_1.example", "", letters},
      {"https://h%2fexample", "", letters},
      // The scheme is looked at before the site's name.
      {"ftp://a..b", "", https},
      {"http://a..b", "", plain},
      // A character no address holds is refused for the part it stands in.
      {"https://exa mple.com", "", letters},
      {"https://exa\"mple.com:8443", "", letters},
      {"https://exa%mple.com", "", letters},
      {"http://exa mple.com", "", plain},
      {"exa mple.com", "", https},
      {"https://notes.example/a b", "", site},
      {"https://notes.example?q=a b", "", site},
      {"https://a b@notes.example", "", site},
      {"https://notes.example/[x]", "", site},
      {"https://[::zz]", "", letters},
      {"https://[::1", "", letters},
      // The loopback written out is the loopback; an IPv6 address takes the
      // one spelling a browser gives it.
      {"http://[0:0:0:0:0:0:0:1]:8080", "http://[::1]:8080", ""},
      {"http://[0000::0001]", "http://[::1]", ""},
      {"https://[2001:DB8:0:0:1:0:0:1]:8443", "https://[2001:db8::1:0:0:1]:8443", ""},
      {"http://[::ffff:127.0.0.1]", "", plain},
      {"http://[::2]", "", plain},
  };
  for (const auto& c : cases) {
    auto checked = checked_service_address(c.in);
    if (c.error.empty()) {
      ASSERT_TRUE(checked) << c.in << ": " << checked.error();
      EXPECT_EQ(*checked, c.origin) << c.in;
    } else {
      ASSERT_FALSE(checked) << c.in;
      EXPECT_EQ(checked.error(), c.error) << c.in;
    }
  }
}

class RecordingEvents final : public platform::PageEvents {
 public:
  Status emit(std::string_view name, std::string_view payload) override {
    events.emplace_back(name, payload);
    return {};
  }
  std::vector<std::pair<std::string, std::string>> events;
};

TEST(EmitSettingsChanged, SendsTheCompactFormUnderItsEventName) {
  RecordingEvents events;
  const Settings s = changed_settings();
  ASSERT_TRUE(emit_settings_changed(events, s));
  ASSERT_EQ(events.events.size(), 1u);
  EXPECT_EQ(events.events[0].first, "settings-changed");
  EXPECT_EQ(events.events[0].second, *settings_to_json(s));
}

TEST(Settings, AnUnreadableFileIsKeptBesideItAndALinkedFileIsWrittenThrough) {
  TempDir dir;
  const auto path = dir / "settings.json";
  const auto kept = dir / "settings.json.unreadable";
  const std::string broken =
      R"({"app_origin": "https://notes.example.com", "auto_record": false,})";
  write_file(path, broken);
  write_file(kept, "an older unreadable file");
  KeptFile<Settings> settings(path, read_settings(path));
  EXPECT_EQ(settings.snapshot(), default_settings()) << "a trailing comma reads as no file";

  LogCapture logs;
  settings.change([](Settings& s) { s.language = "fr"; });
  ASSERT_TRUE(save_settings(settings));
  EXPECT_EQ(testing::read_file(kept), broken) << "kept before it was replaced";
  EXPECT_EQ(read_settings(path).language, "fr");
  EXPECT_TRUE(logs.contains("the settings file could not be read, so it is kept as " +
                            kept.string() + " before it is replaced"));
  // A later save replaces a file that reads: nothing more is kept.
  settings.change([](Settings& s) { s.language = "de"; });
  ASSERT_TRUE(save_settings(settings));
  EXPECT_EQ(testing::read_file(kept), broken);

  // settings.json as a link into a dotfiles folder stays a link.
  const auto target = dir / "dotfiles/tessavon.json";
  std::filesystem::create_directories(target.parent_path());
  write_file(target, R"({"language": "en"})");
  std::filesystem::remove(path);
  std::filesystem::create_symlink(target, path);
  ASSERT_TRUE(save_settings(path, changed_settings()));
  EXPECT_TRUE(std::filesystem::is_symlink(path));
  EXPECT_EQ(read_settings(target), changed_settings());
  EXPECT_EQ(read_settings(path), changed_settings());
  for (const auto& entry : std::filesystem::directory_iterator(target.parent_path())) {
    EXPECT_EQ(entry.path(), target) << "no temporary is left behind";
  }
}

}  // namespace
}  // namespace tessavon
