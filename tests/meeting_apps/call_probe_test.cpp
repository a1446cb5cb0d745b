#include "meeting_apps/call_probe.hpp"

#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "platform/audio_server.hpp"
#include "platform/window_list.hpp"
#include "support/eventually.hpp"
#include "support/log_capture.hpp"
#include "support/private_pulse.hpp"
#include "support/private_x.hpp"
#include "support/run_task.hpp"

namespace tessavon {
namespace {

using namespace std::chrono_literals;

class FakeProbe final : public CallProbe {
 public:
  std::vector<MicHolder> holders;
  std::vector<ProbeWindow> window_list;
  std::vector<std::string> others;
  // The holders as known without asking (none: the probe must ask).
  std::optional<std::vector<MicHolder>> known;
  int window_reads = 0;
  bool throws = false;
  // The threads that asked for the holders and listed the windows, last.
  std::thread::id asked_on;
  std::thread::id windows_on;

  std::vector<MicHolder> microphone_holders() override {
    asked_on = std::this_thread::get_id();
    if (throws) throw std::runtime_error("the process list broke");
    return holders;
  }
  std::vector<ProbeWindow> windows() override {
    windows_on = std::this_thread::get_id();
    ++window_reads;
    return window_list;
  }
  std::vector<std::string> other_holders() override { return others; }
  std::optional<std::vector<MicHolder>> known_microphone_holders() override { return known; }
};

const std::vector<std::string> kAllApps = {"teams", "zoom", "meet", "webex", "slack", "browser"};

std::vector<std::string> vias(const ProbeResult& r) {
  std::vector<std::string> out;
  for (const auto& f : r.facts) out.push_back(f.via);
  return out;
}

TEST(ProbeMicrophoneUsers, MeetingAppsAndBrowsersHoldingTheMicrophone) {
  FakeProbe probe;
  probe.holders = {{"zoom", 7}};
  auto r = probe_microphone_users(probe, {"zoom"}, {});
  EXPECT_EQ(vias(r), std::vector<std::string>{"Zoom has the microphone"});
  EXPECT_EQ(r.apps, std::vector<CallApp>{CallApp::Zoom});
  EXPECT_FALSE(r.facts[0].browser);
  EXPECT_EQ(probe.window_reads, 0) << "titles are read only for a browser";

  probe.holders = {{"/usr/bin/slack", 3}, {"chrome", 9}};
  r = probe_microphone_users(probe, {"slack", "browser"}, {});
  EXPECT_EQ(vias(r),
            (std::vector<std::string>{"Slack has the microphone", "chrome has the microphone"}));
  EXPECT_EQ(r.facts[1].browser, "chrome");
  EXPECT_EQ(r.facts[1].app, CallApp::Browser);
  EXPECT_EQ(r.holders, (std::vector<std::string>{"slack", "chrome"}));
  EXPECT_EQ(r.browsers, (std::vector<BrowserHolder>{{"chrome", 9}}));
  EXPECT_EQ(probe.window_reads, 1);

  r = probe_microphone_users(probe, {}, {});
  EXPECT_TRUE(r.facts.empty());
  EXPECT_EQ(r.unwatched, (std::vector<CallApp>{CallApp::Slack, CallApp::Browser}));
  EXPECT_EQ(r.holders.size(), 2u) << "holders are listed whatever is watched";
}

TEST(ProbeMicrophoneUsers, NothingHoldingTheMicrophoneGivesOnlyTheWatchList) {
  FakeProbe probe;
  probe.holders = {{"pavucontrol", 1}};
  auto r = probe_microphone_users(probe, kAllApps, {"zoom"});
  EXPECT_TRUE(r.facts.empty() && r.browsers.empty() && r.apps.empty() && r.title_calls.empty());
  EXPECT_EQ(r.holders, std::vector<std::string>{"pavucontrol"});
  EXPECT_EQ(r.watch, kAllApps);
  probe.holders.clear();
  EXPECT_FALSE(probe_microphone_users(probe, kAllApps, {}).saw_anything());
}

TEST(ProbeMicrophoneUsers, OneHolderAndOneBrowserEntryPerProgram) {
  FakeProbe probe;
  probe.holders = {{"chrome", 4}, {"/opt/google/chrome/chrome", 6}, {"zoom", 8}, {"zoom", 9}};
  auto r = probe_microphone_users(probe, kAllApps, {});
  EXPECT_EQ(r.holders, (std::vector<std::string>{"chrome", "zoom"}));
  EXPECT_EQ(r.browsers, (std::vector<BrowserHolder>{{"chrome", 4}}));
  EXPECT_EQ(r.apps, std::vector<CallApp>{CallApp::Zoom});
  EXPECT_EQ(r.facts.size(), 2u);
}

TEST(ProbeMicrophoneUsers, MeetingWindowsOfTheBrowserNameTheCall) {
  FakeProbe probe;
  probe.holders = {{"firefox-esr", 2}};
  probe.window_list = {{"Firefox-esr", "Inbox - Mozilla Firefox"},
                       {"Google-chrome", "Meet - abc-defg-hij - Google Chrome"},
                       {"Firefox-esr", "Standup | Microsoft Teams"},
                       {"Google-chrome", "Meet - abc-defg-hij - Google Chrome"}};
  auto r = probe_microphone_users(probe, kAllApps, {});
  ASSERT_EQ(r.facts.size(), 2u);
  EXPECT_EQ(r.facts[0].via, "Google Meet in firefox-esr");
  EXPECT_EQ(r.facts[0].meet_code, "abc-defg-hij");
  EXPECT_EQ(r.facts[0].browser, "firefox-esr");
  EXPECT_EQ(r.facts[1].via, "Microsoft Teams in firefox-esr");
  EXPECT_EQ(r.title_calls, (std::vector<TitleCall>{{CallApp::Meet, "abc-defg-hij"},
                                                   {CallApp::Teams, std::nullopt}}));

  probe.window_list = {{"Firefox-esr", "Inbox - Mozilla Firefox"}};
  r = probe_microphone_users(probe, kAllApps, {});
  EXPECT_EQ(vias(r), std::vector<std::string>{"firefox-esr has the microphone"});
}

TEST(ProbeMicrophoneUsers, ExceptionsRemoveTheCallsTheyName) {
  FakeProbe probe;
  probe.holders = {{"zoom", 1}, {"slack", 2}};
  auto r = probe_microphone_users(probe, kAllApps, {"https://www.zoom.us/j/8123456?pwd=x"});
  EXPECT_EQ(vias(r), std::vector<std::string>{"Slack has the microphone"});
  EXPECT_EQ(r.excepted, std::vector<CallApp>{CallApp::Zoom});

  r = probe_microphone_users(probe, kAllApps, {"zo", "  ", "s."});
  EXPECT_EQ(r.facts.size(), 2u) << "keys shorter than 3 characters remove nothing";
  EXPECT_TRUE(r.excepted.empty());

  // A browser call: the exception names its meeting window.
  probe.holders = {{"chrome", 5}};
  probe.window_list = {{"Google-chrome", "Meet - abc-defg-hij - Google Chrome"}};
  r = probe_microphone_users(probe, kAllApps, {"meet.google.com/abc-defg-hij"});
  EXPECT_TRUE(r.facts.empty()) << "the key \"meet\" is in the Meet window's title";
  EXPECT_EQ(r.excepted, std::vector<CallApp>{CallApp::Meet});

  // ... unless the same browser shows another call window that no key names.
  probe.window_list.push_back({"Google-chrome", "Weekly | Microsoft Teams"});
  r = probe_microphone_users(probe, kAllApps, {"abc-defg-hij"});
  EXPECT_EQ(r.facts.size(), 2u);
  // Windows of other browsers do not count.
  probe.window_list = {{"Firefox-esr", "Meet - abc-defg-hij"}};
  r = probe_microphone_users(probe, kAllApps, {"abc-defg-hij"});
  EXPECT_EQ(r.facts.size(), 1u);
  EXPECT_TRUE(r.excepted.empty());
  // The browser's own name as an exception removes its calls.
  r = probe_microphone_users(probe, kAllApps, {"Chrome"});
  EXPECT_TRUE(r.facts.empty());
}

TEST(ProbeMicrophoneUsers, TheSecondSourceAddsOnlyWhatTheHoldersMiss) {
  FakeProbe probe;
  probe.holders = {{"chrome.exe", 1}, {"zoom", 2}};
  probe.others = {"msedgewebview2.exe", "Chrome.exe", "firefox", "Zoom.exe",
                  "Teams.exe",          "teams.exe",  "Notepad", "FIREFOX.EXE"};
  auto r = probe_microphone_users(probe, kAllApps, {});
  EXPECT_EQ(r.extra, (std::vector<std::string>{"Teams.exe", "FIREFOX.EXE"}));
  EXPECT_EQ(r.holders,
            (std::vector<std::string>{"chrome.exe", "zoom", "Teams.exe", "FIREFOX.EXE"}));
  ASSERT_EQ(r.browsers.size(), 2u);
  EXPECT_EQ(r.browsers[1], (BrowserHolder{"FIREFOX.EXE", std::nullopt}));
}

TEST(ExceptionKey, KeepsTheLettersAndDigitsOfTheFirstLabelOrTheText) {
  struct Case {
    const char* text;
    std::optional<std::string> key;
  } cases[] = {
      {"https://www.zoom.us/j/123", "zoom"},
      {"http://meet.google.com/abc-defg-hij", "meet"},
      {"www.Example.com", "example"},
      {"  Weekly Sync. Team  ", "weeklysyncteam"},
      {"Board-Meeting", "boardmeeting"},
      {"\u00C9QUIPE caf\u00E9", "\u00E9quipecaf\u00E9"},
      {"\u4F1A\u8BAE\u5BA4", "\u4F1A\u8BAE\u5BA4"},
      {"ab", std::nullopt},
      {"https://ab.example", std::nullopt},
      {"  ", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(exception_key(c.text), c.key) << c.text;
}

TEST(WriteCallFacts, WritesTheBrowserOnlyWhenThereIsOne) {
  const std::vector<CallFact> facts = {
      {"Zoom has the microphone", std::nullopt, std::nullopt, CallApp::Zoom},
      {"Google Meet in chrome", "chrome", "abc-defg-hij", CallApp::Meet}};
  EXPECT_EQ(write_call_facts(facts),
            R"([{"app":"zoom","via":"Zoom has the microphone"},)"
            R"({"app":"meet","browser":"chrome","via":"Google Meet in chrome"}])");
  EXPECT_EQ(write_call_facts({}), "[]");
}

TEST(ProbeMicrophoneUsers, HostileNamesStayTextAndMakeValidJson) {
  FakeProbe probe;
  const std::string name = "chrome\"},{\"app\":\"x<b>\n\t\uFFFD";
  probe.holders = {{name, 1}};
  probe.window_list = {{"chrome", "Meet - abc-defg-hij \"<script>\u202E"}};
  auto r = probe_microphone_users(probe, kAllApps, {});
  ASSERT_EQ(r.facts.size(), 1u);
  const auto parsed = nlohmann::json::parse(write_call_facts(r.facts));
  ASSERT_EQ(parsed.size(), 1u);
  EXPECT_EQ(parsed[0]["browser"], name);
  EXPECT_EQ(parsed[0]["via"], "Google Meet in " + name);
  // A broken name from a provider that did not clean it is still written.
  r.facts[0].browser = "a\xff";
  EXPECT_NO_THROW(nlohmann::json::parse(write_call_facts(r.facts)));
}

TEST(RunCallProbe, AFailedRunIsLoggedAndTheProbeReplaced) {
  Runtime rt(1, 1);
  testing::LogCapture log;
  auto first = std::make_shared<FakeProbe>();
  first->throws = true;
  int made = 0;
  ProbeSlot slot{first, [&made]() -> std::unique_ptr<CallProbe> {
                   ++made;
                   auto probe = std::make_unique<FakeProbe>();
                   probe->holders = {{"zoom", 1}};
                   return probe;
                 }};
  auto result = testing::run_task(rt, [&]() -> asio::awaitable<ProbeResult> {
    std::vector<std::string> watch = {"zoom"};
    co_return co_await run_call_probe(slot, rt.blocking(), std::move(watch), {});
  });
  EXPECT_TRUE(result.facts.empty());
  EXPECT_EQ(result.watch, std::vector<std::string>{"zoom"});
  EXPECT_TRUE(log.contains("call probe failed: the blocking task failed: the process list broke"));
  EXPECT_EQ(made, 1);
  ASSERT_TRUE(slot.probe);
  EXPECT_NE(slot.probe.get(), first.get());

  result = testing::run_task(rt, [&]() -> asio::awaitable<ProbeResult> {
    std::vector<std::string> watch = {"zoom"};
    co_return co_await run_call_probe(slot, rt.blocking(), std::move(watch), {});
  });
  EXPECT_EQ(result.facts.size(), 1u);
  EXPECT_TRUE(slot.probe) << "the probe comes back into the slot";

  // A probe that is still out: an empty result at once.
  slot.probe.reset();
  result = testing::run_task(rt, [&]() -> asio::awaitable<ProbeResult> {
    std::vector<std::string> watch = {"zoom"};
    co_return co_await run_call_probe(slot, rt.blocking(), std::move(watch), {});
  });
  EXPECT_TRUE(result.facts.empty());
  EXPECT_FALSE(slot.probe);
}

TEST(RunCallProbe, HoldersKnownWithoutAskingAreNamedOnThePassesOwnThreadUnlessABrowserHasThem) {
  struct Row {
    const char* name;
    std::optional<std::vector<MicHolder>> known;
    bool on_pool;
    std::vector<std::string> vias;
  };
  const std::vector<Row> rows = {
      {"unknown holders are asked on the pool", std::nullopt, true, {"Zoom has the microphone"}},
      {"known holders are named at once",
       std::vector<MicHolder>{{"zoom", 3}},
       false,
       {"Zoom has the microphone"}},
      {"known and nobody", std::vector<MicHolder>{}, false, {}},
      {"a browser's windows are listed on the pool",
       std::vector<MicHolder>{{"chrome", 5}},
       true,
       {"Google Meet in chrome"}},
  };
  Runtime rt(1, 1);
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto probe = std::make_shared<FakeProbe>();
    // What asking gives: the same as the known holders where there are some.
    probe->holders = row.known ? *row.known : std::vector<MicHolder>{{"zoom", 3}};
    probe->known = row.known;
    probe->window_list = {{"chrome", "Meet - abc-defg-hij - Google Chrome"}};
    ProbeSlot slot{probe, {}};
    std::thread::id pass_on;
    auto result = testing::run_task(rt, [&]() -> asio::awaitable<ProbeResult> {
      pass_on = std::this_thread::get_id();
      co_return co_await run_call_probe(slot, rt.blocking(), kAllApps, {});
    });
    EXPECT_EQ(vias(result), row.vias);
    EXPECT_EQ(slot.probe, probe) << "the probe stays in its slot";
    const std::thread::id none;
    if (row.on_pool) {
      const auto used = row.known ? probe->windows_on : probe->asked_on;
      EXPECT_NE(used, none);
      EXPECT_NE(used, pass_on);
    } else {
      EXPECT_EQ(probe->asked_on, none) << "nothing was asked";
      EXPECT_EQ(probe->window_reads, 0);
    }
  }
}

// The desktop's probe against a sound server and an X server of the test's own.
class DesktopProbeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::getenv("TESSAVON_DESKTOP_SESSION")) GTEST_SKIP() << "needs scripts/with-desktop";
    ASSERT_TRUE(pulse_.ready()) << pulse_.error();
    ASSERT_TRUE(x_.ready()) << x_.error();
    probe_ = new_call_probe(platform::connect_audio_server(pulse_.address()),
                            platform::open_window_list(x_.display()));
  }

  // Probes until `wanted` holds; the last result.
  template <class Wanted>
  ProbeResult probe_until(Wanted wanted) {
    ProbeResult r;
    EXPECT_TRUE(testing::eventually(
        [&] {
          r = probe_microphone_users(*probe_, kAllApps, {});
          return wanted(r);
        },
        20s, "the probe's wanted result", [&] { return ::testing::PrintToString(vias(r)); }));
    return r;
  }

  testing::PrivatePulse pulse_;
  testing::PrivateX x_;
  std::unique_ptr<CallProbe> probe_;
};

TEST_F(DesktopProbeTest, AProgramOnTheMicrophoneAndAMeetWindowAreCalls) {
  const pid_t zoom = pulse_.record_as("zoom", "virtual_mic");
  ASSERT_GT(zoom, 0);
  auto r = probe_until([](const ProbeResult& p) { return !p.facts.empty(); });
  EXPECT_EQ(vias(r), std::vector<std::string>{"Zoom has the microphone"});
  pulse_.end_client(zoom);

  const auto window = x_.make_window(0, 0, 800, 600);
  x_.set_text(window, "_NET_WM_NAME", "UTF8_STRING", "Meet - abc-defg-hij - Google Chrome");
  x_.set_text(window, "WM_CLASS", "STRING", std::string("google-chrome\0Google-chrome\0", 28));
  x_.set_cardinals(window, "_NET_WM_PID", "CARDINAL", {static_cast<std::uint32_t>(getpid())});
  x_.set_cardinals(XCB_WINDOW_NONE, "_NET_CLIENT_LIST_STACKING", "WINDOW", {window});
  x_.sync();
  const pid_t chrome = pulse_.record_as("chrome", "virtual_mic");
  ASSERT_GT(chrome, 0);
  r = probe_until(
      [](const ProbeResult& p) { return !p.facts.empty() && p.facts[0].app == CallApp::Meet; });
  ASSERT_EQ(r.facts.size(), 1u);
  EXPECT_EQ(r.facts[0].via, "Google Meet in chrome");
  EXPECT_EQ(r.facts[0].meet_code, "abc-defg-hij");
  ASSERT_EQ(r.browsers.size(), 1u);
  const auto tag = r.browsers[0].tag;
  EXPECT_TRUE(tag);

  // Letting go and taking the microphone again changes the tag.
  pulse_.end_client(chrome);
  probe_until([](const ProbeResult& p) { return p.browsers.empty(); });
  pulse_.record_as("chrome", "virtual_mic");
  r = probe_until([](const ProbeResult& p) { return !p.browsers.empty(); });
  ASSERT_EQ(r.browsers.size(), 1u);
  EXPECT_NE(r.browsers[0].tag, tag);
}

TEST_F(DesktopProbeTest, FrozenServersStillAnswerTheProbeWithinItsBound) {
  const auto window = x_.make_window(0, 0, 800, 600);
  x_.set_text(window, "_NET_WM_NAME", "UTF8_STRING", "Meet - abc-defg-hij");
  x_.set_cardinals(window, "_NET_WM_PID", "CARDINAL", {static_cast<std::uint32_t>(getpid())});
  x_.set_cardinals(XCB_WINDOW_NONE, "_NET_CLIENT_LIST_STACKING", "WINDOW", {window});
  x_.sync();
  pulse_.record_as("chrome", "virtual_mic");
  auto r = probe_until([](const ProbeResult& p) { return !p.title_calls.empty(); });
  ASSERT_EQ(r.title_calls.size(), 1u);

  // Each server thaws only after its probe: that the probe ends at all shows
  // that it kept its bound (one that waited on the server would hang).
  // A frozen window server: the browser still holds the microphone.
  x_.freeze();
  r = probe_microphone_users(*probe_, kAllApps, {});
  EXPECT_EQ(vias(r), std::vector<std::string>{"chrome has the microphone"});
  x_.thaw();

  // A frozen sound server: its last listing stands, since nothing can change
  // on a stopped server, and the windows are read as before. (A server
  // frozen before it ever listed answers nobody within the bound; the sound
  // server's own tests hold that case.)
  pulse_.freeze();
  r = probe_microphone_users(*probe_, kAllApps, {});
  pulse_.thaw();
  EXPECT_EQ(vias(r), std::vector<std::string>{"Google Meet in chrome"});
}

}  // namespace
}  // namespace tessavon
