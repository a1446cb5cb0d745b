// The settings' page commands against the real shared state, settings.json,
// the XDG autostart entry, the keyring of the private desktop session and a
// recorder channel that the test reads: what is stored is what is answered,
// saved and announced; a refusal leaves everything as it was; a change that
// held only in part says so.

#include "shell/commands/settings_commands.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <future>
#include <mutex>

#include <glib.h>
#include <nlohmann/json.hpp>

#include "audio/route.hpp"
#include "base/read_file.hpp"
#include "base/runtime.hpp"
#include "platform/credential_store.hpp"
#include "platform/login_item.hpp"
#include "recorder_api/commands.hpp"
#include "shell/commands/auth_commands.hpp"
#include "support/eventually.hpp"
#include "support/keyring.hpp"
#include "support/one_reply.hpp"
#include "support/private_pulse.hpp"
#include "support/recorded_events.hpp"
#include "support/temp_dir.hpp"

namespace tessavon::shell {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

bool in_desktop() {
  return std::getenv("TESSAVON_DESKTOP_SESSION") != nullptr;
}

using testing::OneReply;

std::filesystem::path autostart_entry() {
  return std::filesystem::path(g_get_user_config_dir()) / "autostart" /
         "com.tessavon.Desktop.desktop";
}

// The names of the commands queued for the recorder, in order.
std::vector<std::string> kinds(CommandReceiver& inbox) {
  std::vector<std::string> out;
  while (auto command = inbox.try_receive()) {
    if (std::holds_alternative<RecorderCommand::SettingsChanged>(command->kind)) {
      out.push_back("SettingsChanged");
    } else if (std::holds_alternative<RecorderCommand::SignInChanged>(command->kind)) {
      out.push_back("SignInChanged");
    } else if (std::holds_alternative<RecorderCommand::CheckCalls>(command->kind)) {
      out.push_back("CheckCalls");
    } else {
      out.push_back("other");
    }
  }
  return out;
}

class SettingsCommands : public ::testing::Test {
 protected:
  SettingsCommands() {
    // The autostart folder of this test's process only: tests run side by
    // side in one desktop session (GLib reads this once per process).
    ::setenv("XDG_CONFIG_HOME", (dir / "xdg-config").c_str(), 1);
    auto [sender, receiver] = make_command_channel(runtime.executor());
    shared->commands = std::move(sender);
    inbox.emplace(std::move(receiver));

    SettingsChangeParts parts;
    parts.shared = shared.get();
    parts.blocking = &runtime.blocking();
    parts.events = &events;
    parts.launch_at_login = [this](bool on) { return platform::set_launch_at_login(on, program); };
    parts.register_record_shortcut = [this] { ++shortcut_registrations; };
    parts.skip_unsent_log = [this] { ++log_skips; };
    parts.clear_portal_data = [this]() -> asio::awaitable<void> {
      ++portal_clears;
      co_return;
    };
    parts.layout = &layout;
    parts.cover = &cover;
    parts.main.exists = [this]() -> asio::awaitable<bool> { co_return main_exists.load(); };
    parts.main.destroy = [this]() -> asio::awaitable<void> {
      ++main_destroys;
      main_exists = false;
      co_return;
    };
    parts.main.show_portal = [this](std::optional<std::string> path) {
      std::lock_guard guard(lock);
      shown.push_back(path.value_or("(none)"));
    };
    parts.main.poll = 1ms;
    add_settings_commands(bodies, shared->settings, {}, std::move(parts));
  }

  ~SettingsCommands() override {
    // The pool's jobs end while the state they hold is still here.
    runtime.shut_down();
    std::error_code ignored;
    std::filesystem::remove(autostart_entry(), ignored);
  }

  std::pair<bool, std::string> call(const std::string& name, const std::string& args) {
    auto reply = std::make_shared<OneReply>();
    auto answer = reply->answer();
    EXPECT_TRUE(dispatch_page_command(bodies, name, args, reply));
    return answer.get();
  }
  std::pair<bool, std::string> set(const json& settings) {
    return call("set_settings", json{{"settings", settings}}.dump());
  }
  std::string settings_file() const {
    return read_whole_file(shared->settings.path()).value_or("(none)");
  }

  testing::TempDir dir;
  Runtime runtime;
  std::shared_ptr<AppState> shared =
      AppState::load(dir / "config", dir / "models", runtime.executor());
  std::optional<CommandReceiver> inbox;
  testing::RecordedEvents events;
  // A path as a user's may be: spaces and a quote (a percent sign is refused,
  // as the launch-at-login tests show).
  std::filesystem::path program = dir / "Tessavon \"App\" 2" / "tessavon";
  std::atomic<int> shortcut_registrations{0}, log_skips{0}, portal_clears{0}, main_destroys{0};
  std::atomic<bool> main_exists{true};
  std::mutex lock;
  std::vector<std::string> shown;
  LayoutState layout;
  LoadingCover cover{LoadingCover::Options{[](std::function<void()>) {}}};
  CommandBodies bodies{runtime.executor()};
};

TEST_F(SettingsCommands, WhatIsStoredIsAnsweredSavedAnnouncedAndApplied) {
  if (!in_desktop()) GTEST_SKIP() << "needs scripts/with-desktop (its own XDG folders)";
  json sent = json::parse(*settings_to_json(default_settings()));
  sent["auto_record"] = false;
  sent["live_transcript"] = false;
  sent["resume_work"] = true;
  sent["launch_at_login"] = true;
  sent["start_after_seconds"] = 500;
  sent["end_after_seconds"] = 0;
  sent["quiet_end_minutes"] = 121;
  sent["watch"] = {"zoom", "skype", "zoom"};
  sent["microphone"] = "USB \"Mic\" \u00e9";
  sent["exceptions"] = {"  https://www.Standup.example/room/1 ", "standup", "ab"};
  const auto [ok, answer] = set(sent);
  ASSERT_TRUE(ok) << answer;

  Settings expected = default_settings();
  expected.auto_record = false;
  expected.live_transcript = false;
  expected.resume_work = true;
  expected.launch_at_login = true;
  expected.start_after_seconds = 120;
  expected.end_after_seconds = 3;
  expected.quiet_end_minutes = 120;
  expected.watch = {"zoom", "zoom"};
  expected.microphone = "USB \"Mic\" \u00e9";
  expected.exceptions = {"https://www.Standup.example/room/1"};
  EXPECT_EQ(answer, *settings_to_json(expected));
  EXPECT_EQ(shared->settings.snapshot(), expected);
  EXPECT_EQ(read_settings(shared->settings.path()), expected);
  EXPECT_EQ(events.all(), std::vector<std::string>{"settings-changed " + answer});
  EXPECT_EQ(kinds(*inbox), std::vector<std::string>{"SettingsChanged"});
  EXPECT_EQ(shortcut_registrations, 1);
  EXPECT_EQ(main_destroys, 0) << "the address did not change";
  EXPECT_EQ(*read_whole_file(autostart_entry()), *platform::login_item_entry(program.string()));

  // Off again: the entry goes; numbers at their edges stay.
  sent["launch_at_login"] = false;
  sent["start_after_seconds"] = 0;
  sent["end_after_seconds"] = 600;
  sent["quiet_end_minutes"] = 0;
  const auto [again, second] = set(sent);
  ASSERT_TRUE(again) << second;
  const json stored = json::parse(second);
  EXPECT_EQ(stored["start_after_seconds"], 0);
  EXPECT_EQ(stored["end_after_seconds"], 600);
  EXPECT_EQ(stored["quiet_end_minutes"], 0);
  EXPECT_FALSE(std::filesystem::exists(autostart_entry()));
  EXPECT_FALSE(platform::launch_at_login_enabled());
}

TEST_F(SettingsCommands, MissingKeysTakeTheirDefaultsAndUnknownOnesAreIgnored) {
  ASSERT_TRUE(set({{"auto_record", false}, {"resume_work", true}}).first);
  const auto [ok, answer] = set({{"auto_record", false}, {"colour", "red"}});
  ASSERT_TRUE(ok) << answer;
  Settings expected = default_settings();
  expected.auto_record = false;
  EXPECT_EQ(answer, *settings_to_json(expected));
}

TEST_F(SettingsCommands, ExceptionsAreTrimmedKeyedBoundedAndCountedInCharacters) {
  const std::string e80 = std::string(78, 'x') + "\u00e9\u00e9";  // 80 characters, 82 bytes
  std::vector<std::string> many;
  for (int i = 0; i < 21; ++i) many.push_back("team" + std::string(1, static_cast<char>('a' + i)));
  EXPECT_EQ(clean_exceptions({e80, e80 + "x", " ab ", "Team-A", "teama"}),
            (std::vector<std::string>{e80, "Team-A"}));
  auto kept = clean_exceptions(many);
  ASSERT_EQ(kept.size(), 20u);
  EXPECT_EQ(kept.back(), "teamt");
}

TEST_F(SettingsCommands, RefusalsLeaveSettingsJsonByteForByteAndTellNoOne) {
  ASSERT_TRUE(set({{"app_origin", "https://notes.example"}, {"auto_record", false}}).first);
  kinds(*inbox);
  const std::string before = settings_file();
  const auto events_before = events.all().size();
  const std::string https = "The Tessavon address must start with https://";
  const std::string plain = "Plain http is only allowed for localhost; use https://";
  const std::string site =
      std::string("The Tessavon address is just the site, such as ") + build::kDefaultOrigin;
  struct Case {
    std::string args;
    std::string sentence;
  };
  const std::vector<Case> cases = {
      {R"({"settings":{"app_origin":"example.com"}})", https},
      {R"({"settings":{"app_origin":"ftp://x"}})", https},
      {R"({"settings":{"app_origin":"localhost:8080"}})", https},
      {R"({"settings":{"app_origin":"https://b\u00fccher example"}})",
       "The site in the Tessavon address may hold only letters, digits, hyphens and dots."},
      {R"({"settings":{"app_origin":"http://192.168.1.5"}})", plain},
      {R"({"settings":{"app_origin":"http://127.1"}})", plain},
      {R"({"settings":{"app_origin":"https://example.com/a"}})", site},
      {R"({"settings":{"app_origin":"https://example.com?q=1"}})", site},
      {R"({"settings":{"app_origin":"https://example.com#f"}})", site},
      {R"({"settings":{"app_origin":"https://user@example.com"}})", site},
      {R"({"settings":{"auto_record":true,"auto_record":false}})",
       "The call to set_settings gives a key twice."},
      {R"({"settings":{"start_after_seconds":3.5}})",
       "The settings were not changed: one of them has a value of the wrong kind."},
      {R"({"settings":{"quiet_end_minutes":-1}})",
       "The settings were not changed: one of them has a value of the wrong kind."},
      {R"({"settings":{"watch":"zoom"}})",
       "The settings were not changed: one of them has a value of the wrong kind."},
      {R"({"settings":{"microphone":null}})",
       "The settings were not changed: one of them has a value of the wrong kind."},
      {R"({"settings":[]})", "The call to set_settings needs settings as an object."},
  };
  for (const auto& c : cases) {
    const auto [ok, answer] = call("set_settings", c.args);
    EXPECT_FALSE(ok) << c.args;
    EXPECT_EQ(answer, json(c.sentence).dump()) << c.args;
  }
  EXPECT_EQ(settings_file(), before);
  EXPECT_EQ(events.all().size(), events_before);
  EXPECT_TRUE(kinds(*inbox).empty());
  EXPECT_EQ(current_origin(*shared), "https://notes.example");
}

TEST_F(SettingsCommands, AddressesAreStoredAsTheirAsciiOrigin) {
  struct Case {
    std::string in;
    std::string stored;
  };
  const std::vector<Case> cases = {
      {" HTTPS://Example.COM/ ", "https://example.com"},
      {"https://example.com:443", "https://example.com"},
      {"https://example.com:8443/", "https://example.com:8443"},
      {"http://localhost:3000", "http://localhost:3000"},
      {"http://[::1]:8080", "http://[::1]:8080"},
      {"https://B\u00fccher.example", "https://xn--bcher-kva.example"},
      {"", build::kDefaultOrigin},
      {"///", build::kDefaultOrigin},
  };
  for (const auto& c : cases) {
    const auto [ok, answer] = set({{"app_origin", c.in}});
    ASSERT_TRUE(ok) << c.in << ": " << answer;
    EXPECT_EQ(json::parse(answer)["app_origin"], c.stored) << c.in;
    EXPECT_EQ(current_origin(*shared), c.stored) << c.in;
  }
}

// settings.json may keep the address in another spelling of the same site;
// a save from the panel (which sends it back as kept, or as typed anew) is no
// change of address and signs nobody out.
TEST_F(SettingsCommands, AnAddressKeptInAnotherSpellingOfTheSameSiteIsNoNewAddress) {
  for (const std::string kept :
       {"https://Notes.Example", "https://notes.example:443", " HTTPS://NOTES.example:443/ "}) {
    for (const std::string& sent : {kept, std::string("https://notes.example")}) {
      SCOPED_TRACE(kept + " saved as " + sent);
      shared->settings.change([&](Settings& s) { s.app_origin = kept; });
      refresh_origin(*shared);
      (void)kinds(*inbox);
      const auto [ok, answer] = set({{"app_origin", sent}, {"auto_record", false}});
      ASSERT_TRUE(ok) << answer;
      EXPECT_EQ(json::parse(answer)["app_origin"], "https://notes.example");
      EXPECT_EQ(kinds(*inbox), std::vector<std::string>{"SettingsChanged"});
      EXPECT_EQ(portal_clears, 0);
      EXPECT_EQ(main_destroys, 0);
    }
  }
  // Another site still is a new address.
  ASSERT_TRUE(set({{"app_origin", "https://other.example"}}).first);
  EXPECT_EQ(kinds(*inbox), (std::vector<std::string>{"SettingsChanged", "SignInChanged"}));
}

TEST_F(SettingsCommands, ANewAddressWhileRecordingIsRefusedAndOtherChangesAreNot) {
  shared->status.change([](RecorderSnapshot& s) { s.phase = RecorderPhase::Recording; });
  const std::string before = settings_file();
  const auto [ok, answer] = set({{"app_origin", "https://notes.example"}});
  EXPECT_FALSE(ok);
  EXPECT_EQ(answer, json("Stop the recording before changing the Tessavon address.").dump());
  EXPECT_EQ(settings_file(), before);
  EXPECT_TRUE(kinds(*inbox).empty());

  const auto [changed, stored] = set({{"auto_record", false}});
  ASSERT_TRUE(changed) << stored;
  EXPECT_EQ(json::parse(stored)["auto_record"], false);
  EXPECT_EQ(main_destroys, 0);
}

TEST_F(SettingsCommands, ANewAddressWhileIdleSignsOutAndBuildsWindowMainAtItsSignIn) {
  if (!in_desktop()) GTEST_SKIP() << "needs the private desktop session's keyring";
  // A keyring account of this test only: tests run side by side in one keyring.
  const std::string account = "portal-token-settings-" + std::to_string(::getpid());
  auto entry = platform::open_credential_entry("Tessavon", account);
  ASSERT_TRUE(entry) << entry.error();
  shared->token.adopt(std::move(entry.value()), std::nullopt);
  ASSERT_TRUE(shared->token.set_token("tok-" + std::to_string(::getpid())));
  ASSERT_NE(testing::secret_tool_lookup(account), "");
  layout.panel_open = true;
  shared->status.change([](RecorderSnapshot& s) { s.phase = RecorderPhase::Detected; });

  const auto [ok, answer] = set({{"app_origin", "https://Notes.example/"}});
  ASSERT_TRUE(ok) << answer;
  EXPECT_EQ(json::parse(answer)["app_origin"], "https://notes.example");
  EXPECT_EQ(current_origin(*shared), "https://notes.example");
  EXPECT_EQ(shared->token.current_token(), std::nullopt);
  EXPECT_TRUE(testing::eventually([&] { return testing::secret_tool_lookup(account).empty(); }, 20s,
                                  "the keyring entry to go"));
  EXPECT_EQ(kinds(*inbox), (std::vector<std::string>{"SettingsChanged", "SignInChanged"}));
  EXPECT_EQ(portal_clears, 1);
  EXPECT_FALSE(layout.panel_open);
  EXPECT_EQ(main_destroys, 1);
  {
    std::lock_guard guard(lock);
    EXPECT_EQ(shown, std::vector<std::string>{"/login"});
  }

  // The same address again (written otherwise): nothing is signed out.
  ASSERT_TRUE(set({{"app_origin", " https://notes.example "}}).first);
  EXPECT_EQ(kinds(*inbox), std::vector<std::string>{"SettingsChanged"});
  EXPECT_EQ(portal_clears, 1);
}

TEST_F(SettingsCommands, ASettingsFileThatCannotBeReplacedSaysSoAndTheChangeStillApplies) {
  // A folder where settings.json goes: not even root can rename a file over it.
  std::filesystem::create_directories(shared->settings.path());
  const auto [ok, answer] = set({{"auto_record", false}});
  EXPECT_FALSE(ok);
  EXPECT_EQ(answer, json(kSettingsNotSaved).dump());
  EXPECT_FALSE(shared->settings.snapshot().auto_record);
  ASSERT_EQ(events.all().size(), 1u);
  EXPECT_EQ(kinds(*inbox), std::vector<std::string>{"SettingsChanged"});
  EXPECT_TRUE(std::filesystem::is_directory(shared->settings.path()));
}

TEST_F(SettingsCommands, ALoginItemThatCannotBeWrittenSaysSoAndTheRestIsSaved) {
  if (!in_desktop()) GTEST_SKIP() << "needs scripts/with-desktop (its own XDG folders)";
  const auto autostart = autostart_entry().parent_path();
  std::error_code ignored;
  std::filesystem::remove_all(autostart, ignored);
  testing::write_file(autostart, "a file where the folder goes");
  const auto [ok, answer] = set({{"launch_at_login", true}, {"auto_record", false}});
  std::filesystem::remove(autostart, ignored);
  EXPECT_FALSE(ok);
  EXPECT_NE(json::parse(answer).get<std::string>().find(
                "Tessavon could not be set to start when you log in: its login item could not be "
                "written"),
            std::string::npos)
      << answer;
  EXPECT_FALSE(read_settings(shared->settings.path()).auto_record);
  // The switch is kept off, as the login item is.
  EXPECT_FALSE(read_settings(shared->settings.path()).launch_at_login);
  EXPECT_FALSE(shared->settings.snapshot().launch_at_login);
}

// A program whose path no login item can name: the switch is refused with
// the reason, stored and announced off, and nothing is written.
TEST_F(SettingsCommands, AProgramPathNoLoginItemCanNameLeavesTheSwitchOffWithTheReason) {
  if (!in_desktop()) GTEST_SKIP() << "needs scripts/with-desktop (its own XDG folders)";
  struct Case {
    std::string folder;
    std::string reason;
  };
  const std::vector<Case> cases = {
      {"100%", "a folder whose path holds a \"%\""},
      {"a%u", "a folder whose path holds a \"%\""},
      {"caf\xe9", "a folder whose name is not UTF-8 text"},
      {"\xff", "a folder whose name is not UTF-8 text"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.folder);
    program = dir / c.folder / "tessavon";
    const auto before = events.all().size();
    const auto [ok, answer] = set({{"launch_at_login", true}, {"auto_record", false}});
    EXPECT_FALSE(ok);
    EXPECT_NE(json::parse(answer).get<std::string>().find(c.reason), std::string::npos) << answer;
    EXPECT_FALSE(shared->settings.snapshot().launch_at_login);
    EXPECT_FALSE(read_settings(shared->settings.path()).launch_at_login);
    EXPECT_FALSE(read_settings(shared->settings.path()).auto_record) << "the rest is kept";
    const auto said = events.all();
    ASSERT_EQ(said.size(), before + 1);
    EXPECT_NE(said.back().find("\"launch_at_login\":false"), std::string::npos) << said.back();
    EXPECT_FALSE(std::filesystem::exists(autostart_entry()));
  }
}

TEST_F(SettingsCommands, SendingLogsAgainSkipsWhatWasWrittenWhileItWasOff) {
  ASSERT_TRUE(set({{"send_logs", true}}).first);
  EXPECT_EQ(log_skips, 0) << "on to on";
  ASSERT_TRUE(set({{"send_logs", false}}).first);
  EXPECT_EQ(log_skips, 0) << "on to off";
  ASSERT_TRUE(set({{"send_logs", true}}).first);
  EXPECT_EQ(log_skips, 1) << "off to on";
}

TEST(MicrophoneOrder, ByLowerCaseFormThenAsWrittenOnceEach) {
  EXPECT_EQ(microphones_in_order({"Zed", "mic", "alpha", "MIC", "Mic", "mic", "\u00c9cho", "eko"}),
            (std::vector<std::string>{"alpha", "eko", "MIC", "Mic", "mic", "Zed", "\u00c9cho"}));
}

TEST_F(SettingsCommands, MicrophonesOfTheSoundServerInTheTabsOrder) {
  if (!in_desktop()) GTEST_SKIP() << "needs scripts/with-desktop";
  testing::PrivatePulse pulse(
      "load-module module-remap-source master=mic_feed.monitor source_name=a "
      "source_properties=device.description=zed\n"
      "load-module module-remap-source master=mic_feed.monitor source_name=b "
      "source_properties=device.description=Alpha\n"
      "load-module module-remap-source master=mic_feed.monitor source_name=c "
      "source_properties=device.description=alpha\n");
  ASSERT_TRUE(pulse.ready()) << pulse.error();
  auto server = platform::connect_audio_server(pulse.address());
  SettingsChangeParts parts;
  parts.blocking = &runtime.blocking();
  parts.microphones = [server] { return audio::microphone_names(*server); };
  CommandBodies own{runtime.executor()};
  add_settings_commands(own, shared->settings, {}, std::move(parts));
  auto reply = std::make_shared<OneReply>();
  auto answer = reply->answer();
  ASSERT_TRUE(dispatch_page_command(own, "list_microphones", "{}", reply));
  const auto [ok, names] = answer.get();
  ASSERT_TRUE(ok) << names;
  EXPECT_EQ(names, R"(["Alpha","alpha","Virtual-Microphone","zed"])");

  // A sound server that is gone: an empty list.
  pulse.kill_server();
  auto gone = std::make_shared<OneReply>();
  auto none = gone->answer();
  ASSERT_TRUE(dispatch_page_command(own, "list_microphones", "{}", gone));
  EXPECT_EQ(none.get(), std::make_pair(true, std::string("[]")));
}

// What the App hands a change of address, owned as the App owns it: its run
// time is shut down before the rest goes.
struct ChangeOwner {
  explicit ChangeOwner(const std::filesystem::path& dir)
      : shared(AppState::load(dir / "config", dir / "models", runtime.executor())) {
    auto [sender, receiver] = make_command_channel(runtime.executor());
    shared->commands = std::move(sender);
    inbox.emplace(std::move(receiver));
  }
  ~ChangeOwner() { runtime.shut_down(); }

  Runtime runtime;
  std::shared_ptr<AppState> shared;
  std::optional<CommandReceiver> inbox;
  LayoutState layout;
  LoadingCover cover{LoadingCover::Options{[](std::function<void()>) {}}};
  CommandBodies bodies{runtime.executor()};
};

// The portal's clean-up as the App starts it: the site is held by the task.
asio::awaitable<void> clear_held_site(PortalSite portal) {
  co_await clear_portal_data(portal);
}

// A new address waits on WebKit's clearing of the portal's website data, and
// the program ends before WebKit answers. The end lets go of the change's
// task, and the answer, coming after the App and its run time are gone,
// resumes nothing: the task reaches the App's parts.
TEST(SettingsChangeOfAGoneApp, AClearAnsweredAfterItsAppIsGoneResumesNothing) {
  testing::TempDir dir;
  std::mutex lock;
  std::function<void(Status)> answer_clear;  // under lock
  auto resumed = std::make_shared<std::atomic<int>>(0);
  auto held = std::make_shared<int>(0);
  const std::weak_ptr<int> held_by_the_task = held;

  auto owner = std::make_unique<ChangeOwner>(dir.path());
  // WebKit's answer, kept for later as the main loop keeps it.
  PortalSite portal;
  portal.clear_data = [&](std::function<void(Status)> done) {
    std::lock_guard guard(lock);
    answer_clear = std::move(done);
  };
  portal.close_coach = [resumed] { ++*resumed; };
  SettingsChangeParts parts;
  parts.shared = owner->shared.get();
  parts.blocking = &owner->runtime.blocking();
  parts.clear_portal_data = [portal, held] { return clear_held_site(portal); };
  parts.layout = &owner->layout;
  parts.cover = &owner->cover;
  parts.main.show_portal = [resumed](std::optional<std::string>) { ++*resumed; };
  add_settings_commands(owner->bodies, owner->shared->settings, {}, std::move(parts));
  held.reset();
  ASSERT_TRUE(
      dispatch_page_command(owner->bodies, "set_settings",
                            json{{"settings", {{"app_origin", "https://other.example"}}}}.dump(),
                            std::make_shared<OneReply>()));
  ASSERT_TRUE(testing::eventually(
      [&] {
        std::lock_guard guard(lock);
        return static_cast<bool>(answer_clear);
      },
      20s, "the clear to be asked"));

  owner.reset();
  EXPECT_TRUE(held_by_the_task.expired()) << "the change's task outlived its App";
  std::function<void(Status)> answer;
  {
    std::lock_guard guard(lock);
    answer = std::move(answer_clear);
  }
  answer(Status{});
  EXPECT_EQ(resumed->load(), 0);
}

}  // namespace
}  // namespace tessavon::shell
