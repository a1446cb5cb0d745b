#include "app/startup.hpp"

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <regex>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>

#include "app/app.hpp"
#include "build_config.hpp"
#include "platform/web_view.hpp"
#include "standin/standin.hpp"
#include "state/local_state.hpp"
#include "state/notify.hpp"
#include "state/settings.hpp"
#include "support/eventually.hpp"
#include "support/log_capture.hpp"
#include "support/no_tray.hpp"
#include "support/page_wait.hpp"
#include "support/release.hpp"
#include "support/temp_dir.hpp"
#include "update/maker_site.hpp"

namespace tessavon {
namespace {

TEST(UpdateOutcome, FollowsTheInstalledRule) {
  using O = UpdateOutcome;
  struct Case {
    std::optional<UpdateFromFields> from;
    O expected;
  };
  const std::vector<Case> cases = {
      {std::nullopt, O::None},
      {UpdateFromFields{"9.8.6", "9.8.7", false}, O::Installed},
      {UpdateFromFields{"9.8.6", "9.8.7", true}, O::InstalledAfterCall},
      {UpdateFromFields{"9.8.7", "9.8.8", false}, O::NotInstalled},
      {UpdateFromFields{"9.8.7", "9.8.8", true}, O::NotInstalled},
      {UpdateFromFields{"", "", false}, O::NotInstalled},
      {UpdateFromFields{"", "9.8.7", false}, O::Installed},
      {UpdateFromFields{"9.8.6", "", false}, O::Installed},
      {UpdateFromFields{"9.8.7", "9.8.7", false}, O::NotInstalled},
      {UpdateFromFields{"9.8.7", "", false}, O::NotInstalled},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(update_outcome(c.from, "9.8.7"), c.expected)
        << (c.from ? c.from->version + " -> " + c.from->to : "none");
  }
}

// What the start did, as the fakes of the later parts saw it.
struct StartRun {
  std::vector<std::optional<std::string>> shown;
  std::vector<std::string> quiet;
  std::vector<std::pair<std::string, std::string>> notices;
  std::vector<std::string> started;
};

class FakeMainWindow final : public MainWindowHost {
 public:
  explicit FakeMainWindow(StartRun& run) : run_(run) {}
  void show_portal(std::optional<std::string> at) override { run_.shown.push_back(at); }
  void load_quietly(const std::string& at) override { run_.quiet.push_back(at); }

 private:
  StartRun& run_;
};

class FakeUpdater final : public Updater {
 public:
  FakeUpdater(StartRun& run, std::optional<Status> added) : run_(run), added_(std::move(added)) {}
  std::optional<Status> add() override { return added_; }
  void start_check() override { run_.started.push_back("update check"); }
  bool downloads_in_app() override { return false; }
  void download_pressed() override {}
  Status install_waiting_update(const std::string&, bool) override { return {}; }
  Status open_download_page(const std::string&) override { return {}; }
  std::optional<std::string> page_opened_version() override { return std::nullopt; }
  std::optional<std::string> install_location_not_writable() override { return std::nullopt; }

 private:
  StartRun& run_;
  std::optional<Status> added_;
};

class FakeTask final : public LaterTask {
 public:
  FakeTask(StartRun& run, std::string name) : run_(run), name_(std::move(name)) {}
  void start() override { run_.started.push_back(name_); }

 private:
  StartRun& run_;
  std::string name_;
};

class FakeNotifier final : public platform::Notifier {
 public:
  explicit FakeNotifier(StartRun& run) : run_(run) {}
  void notify(const std::string& title, const std::string& body) override {
    run_.notices.emplace_back(title, body);
  }

 private:
  StartRun& run_;
};

// An App on a temporary configuration folder with every desktop part a fake:
// no tray host, no X server, no keyring.
struct FakeApp {
  explicit FakeApp(StartRun& run, std::optional<UpdateFromFields> from = std::nullopt,
                   std::optional<Status> updater = std::nullopt,
                   const std::function<void(AppConfig&)>& adjust = {}) {
    install_notifier(std::make_unique<FakeNotifier>(run));
    AppConfig config;
    config.folders = {dir.path() / "config", dir.path() / "data", dir.path() / "data/models"};
    config.links = &links;
    testing::without_tray_or_shortcuts(config);
    config.open_credentials = [](const std::string&, const std::string&)
        -> Result<std::unique_ptr<platform::CredentialEntry>> { return fail("no keyring"); };
    config.main_window = std::make_unique<FakeMainWindow>(run);
    config.updater = std::make_unique<FakeUpdater>(run, std::move(updater));
    config.pending_ends = std::make_unique<FakeTask>(run, "pending ends");
    config.speech_models = std::make_unique<FakeTask>(run, "speech models");
    config.make_call_probe = nullptr;  // the call watch sees no calls
    if (adjust) adjust(config);
    app = std::make_unique<App>(std::move(config));
    if (from) {
      save_local_state(app->shared(), [&from](LocalState& state) {
        state.update_from = UpdateFrom{from->version, from->to, from->after_call};
      });
    }
  }
  ~FakeApp() {
    app.reset();
    install_notifier(nullptr);
  }

  testing::TempDir dir;
  LinkTaker links;  // fresh, so no case's link is a repeat of another's
  std::unique_ptr<App> app;
};

std::optional<platform::RgbaImage> icon() {
  return platform::RgbaImage{std::vector<std::uint8_t>(32 * 32 * 4, 0), 32, 32};
}

TEST(AppStart, TheDecisionTableOfWhatTheStartShows) {
  const std::string link = "tessavon://auth/finish#c=a.b.c";
  const std::string page = std::string(build::kDefaultOrigin) + "/auth/desktop/finish#c=a.b.c";
  struct Row {
    std::optional<UpdateFromFields> from;
    bool with_link;
    bool minimized;
    std::optional<std::optional<std::string>> shown;  // none: no window
    bool notice;
  };
  const std::optional<UpdateFromFields> none;
  const UpdateFromFields installed{"0.1.23", build::kVersion, false};
  const UpdateFromFields after_call{"0.1.23", build::kVersion, true};
  const UpdateFromFields not_installed{build::kVersion, "9.9.9", false};
  const std::vector<Row> rows = {
      {none, false, false, std::optional<std::string>{}, false},
      {none, false, true, std::nullopt, false},
      {none, true, false, page, false},
      {none, true, true, page, false},
      {not_installed, false, false, std::optional<std::string>{}, false},
      {not_installed, false, true, std::nullopt, false},
      {not_installed, true, true, page, false},
      {installed, false, false, std::optional<std::string>{}, false},
      {installed, false, true, std::optional<std::string>{}, false},
      {installed, true, true, std::optional<std::string>{}, false},  // the link is not read
      {after_call, false, false, std::nullopt, true},
      {after_call, false, true, std::nullopt, true},
      {after_call, true, true, std::nullopt, true},
  };
  int row_number = 0;
  for (const auto& row : rows) {
    ++row_number;
    SCOPED_TRACE("row " + std::to_string(row_number));
    StartRun run;
    FakeApp fake(run, row.from);
    std::vector<std::string> args = {"/usr/bin/tessavon"};
    if (row.minimized) args.push_back("--minimized");
    if (row.with_link) args.push_back(link);
    testing::LogCapture log;
    auto started = testing::start_app(*fake.app, args, minimized_flag(args), icon());
    ASSERT_TRUE(started) << started.error();
    if (row.shown) {
      ASSERT_EQ(run.shown.size(), 1u);
      EXPECT_EQ(run.shown[0], *row.shown);
    } else {
      EXPECT_TRUE(run.shown.empty());
    }
    EXPECT_EQ(run.notices.size(), row.notice ? 1u : 0u);
    EXPECT_FALSE(local_state_snapshot(fake.app->shared()).update_from);  // taken
    EXPECT_TRUE(log.contains(starting_line(row.minimized)));
    EXPECT_EQ(run.started,
              (std::vector<std::string>{"pending ends", "update check", "speech models"}));
  }
}

TEST(AppStart, LogsTheUpdateOutcomeAndTheNoticeSaysSystemTray) {
  StartRun run;
  FakeApp fake(run, UpdateFromFields{"0.1.23", build::kVersion, true});
  testing::LogCapture log;
  ASSERT_TRUE(testing::start_app(*fake.app, {"tessavon"}, false, icon()));
  EXPECT_TRUE(
      log.contains("started by the update from 0.1.23 that waited for a call; the tray only"));
  ASSERT_EQ(run.notices.size(), 1u);
  EXPECT_EQ(run.notices[0].first, std::string("Tessavon is updated to ") + build::kVersion);
  EXPECT_EQ(run.notices[0].second,
            "It waited for your call to end and is running in the system tray.");

  EXPECT_EQ(update_outcome_line(UpdateOutcome::Installed, "0.1.23"),
            "started by the update from 0.1.23; the window opens");
  EXPECT_EQ(update_outcome_line(UpdateOutcome::NotInstalled, "9.8.7"),
            "the update from 9.8.7 did not install; this start is like any other");
  EXPECT_EQ(update_outcome_line(UpdateOutcome::None, ""), std::nullopt);
}

TEST(AppStart, StopsOnATrayErrorAndGoesOnWithoutOptionalFacilities) {
  {
    StartRun run;
    FakeApp fake(run);
    EXPECT_FALSE(fake.app->start({"tessavon"}, false, std::nullopt));  // no window icon
  }
  StartRun run;
  FakeApp fake(run, std::nullopt, Status(fail("not built")));
  testing::LogCapture log;
  ASSERT_TRUE(testing::start_app(*fake.app, {"tessavon"}, false, icon()));
  EXPECT_TRUE(log.contains("keyboard shortcut unavailable: no X11 display"));
  EXPECT_TRUE(
      log.contains("the updater is unavailable; updates go through the website: not built"));
  EXPECT_FALSE(fake.app->updater_ready());
  EXPECT_EQ(run.shown.size(), 1u);
  // The recorder runs: the tray's Quit reaches it.
  EXPECT_TRUE(fake.app->send_quit());
}

TEST(AppStart, TheOriginFollowsTheSettingsAndTheTokenIsSignedOutAtOnce) {
  StartRun run;
  FakeApp fake(run);
  AppState& shared = fake.app->shared();
  EXPECT_EQ(current_origin(shared), build::kDefaultOrigin);
  auto watching = shared.origin.subscribe();
  (void)change_settings(shared, [](Settings& s) { s.app_origin = " https://notes.example/ "; });
  EXPECT_TRUE(watching.has_changed());
  EXPECT_EQ(current_origin(shared), "https://notes.example");
  (void)change_settings(shared, [](Settings& s) { s.auto_record = !s.auto_record; });
  EXPECT_EQ(watching.borrow_and_update(), "https://notes.example");
  (void)change_settings(shared, [](Settings& s) { s.auto_record = !s.auto_record; });
  EXPECT_FALSE(watching.has_changed());  // only a new origin wakes its watchers
}

TEST(AppStart, TheAppsOwnTaskFetchesTheSpeechModelsIntoTheModelsFolder) {
  standin::Server site;
  standin::Reply model;
  model.body = "abc";
  const std::string md5 = "900150983cd24fb0d6963f7d28e17f72";  // of "abc"
  site.always("GET", "/models/" + md5 + "/fast.bin", model);
  StartRun run;
  FakeApp fake(run, std::nullopt, std::nullopt, [&](AppConfig& config) {
    config.speech_models.reset();
    config.model_download.site = site.origin();
    config.model_download.table.rows = {{"tessavon-2-light", "fast.bin", 3, md5}};
  });
  ASSERT_TRUE(testing::start_app(*fake.app, {"tessavon"}, false, icon()));
  EXPECT_TRUE(testing::eventually([&] { return fake.app->shared().model_status.get().fast_ready; },
                                  std::chrono::seconds(20), "the fast model to be ready"));
  EXPECT_EQ(testing::read_file(fake.dir.path() / "data/models/fast.bin"), "abc");
  EXPECT_EQ(run.started, (std::vector<std::string>{"pending ends", "update check"}));
}

// With automatic recording and the card off the recorder idles: nothing of
// its own wakes it. Each news of the speech models (a download that began,
// ended or failed) still reaches the status the pages are shown.
TEST(AppStart, TheSpeechModelsNewsReachesThePagesWhileTheRecorderIdles) {
  const std::string md5 = "900150983cd24fb0d6963f7d28e17f72";  // of "abc"
  standin::Reply held;
  held.mode = standin::Reply::Mode::Silent;
  standin::Reply served;
  served.body = "abc";
  const struct {
    const char* what;
    standin::Reply reply;
    std::function<bool(const SnapshotModels&)> shown;
  } cases[] = {
      {"a download that began", held,
       [](const SnapshotModels& m) {
         return m.downloading == std::make_pair(std::uint64_t{0}, std::uint64_t{3});
       }},
      {"a download that ended", served,
       [](const SnapshotModels& m) { return m.fast_ready && !m.downloading && !m.error; }},
      {"a download that failed", standin::Reply::json(500, "{}"),
       [](const SnapshotModels& m) {
         return !m.downloading && m.error == "the speech model could not be downloaded (HTTP 500)";
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    standin::Server site;
    site.always("GET", "/models/" + md5 + "/fast.bin", c.reply);
    StartRun run;
    FakeApp fake(run, std::nullopt, std::nullopt, [&](AppConfig& config) {
      config.speech_models.reset();
      config.model_download.site = site.origin();
      config.model_download.table.rows = {{"tessavon-2-light", "fast.bin", 3, md5}};
      config.model_download.cycle = std::chrono::milliseconds(50);
    });
    AppState& shared = fake.app->shared();
    (void)change_settings(shared, [](Settings& s) {
      s.auto_record = false;
      s.resume_work = false;
      s.live_transcript = false;
    });
    testing::LogCapture log;
    ASSERT_TRUE(testing::start_app(*fake.app, {"tessavon"}, false, icon()));
    // The recorder's pass at its start is over; from here it idles.
    ASSERT_TRUE(testing::eventually(
        [&] { return log.contains("recorder settings: Record calls automatically off"); },
        std::chrono::seconds(20), "the recorder's first pass"));
    // The download starts at its next round; the recorder hears of nothing.
    shared.settings.change([](Settings& s) { s.live_transcript = true; });
    EXPECT_TRUE(testing::eventually([&] { return c.shown(shared.status.get().models); },
                                    std::chrono::seconds(20), "the models' state to be shown"));
  }
}

// The keyring's answer held back: the tray is up and the main loop free,
// and a click or a later launch meanwhile waits for the rest of the start.
TEST(AppStart, ClicksAndLaunchesBeforeTheTokenIsReadWaitForTheRestOfTheStart) {
  const std::string link = "tessavon://auth/finish#c=a.b.c";
  std::promise<void> keyring;
  auto answer = keyring.get_future().share();
  platform::MenuHandler click;
  StartRun run;
  FakeApp fake(run, std::nullopt, std::nullopt, [&](AppConfig& config) {
    config.open_credentials =
        [answer](const std::string&,
                 const std::string&) -> Result<std::unique_ptr<platform::CredentialEntry>> {
      answer.wait();
      return fail("no keyring");
    };
    config.make_tray =
        [&click](platform::TrayContent,
                 platform::MenuHandler on_menu) -> Result<std::unique_ptr<platform::Tray>> {
      click = std::move(on_menu);
      return std::unique_ptr<platform::Tray>(new testing::NoTray);
    };
  });
  struct Answer {  // the read ends before the App goes, whatever fails first
    std::promise<void>& keyring;
    bool given = false;
    void give() {
      if (!std::exchange(given, true)) keyring.set_value();
    }
    ~Answer() { give(); }
  } keyring_answer{keyring};

  testing::LogCapture log;
  int started = 0;
  ASSERT_TRUE(fake.app->start({"tessavon", "--minimized"}, true, icon(), [&] { ++started; }));
  ASSERT_TRUE(click);
  click("open");
  fake.app->second_launch({"tessavon", link});
  EXPECT_FALSE(testing::eventually_on_main_loop([&] { return fake.app->started(); },
                                                std::chrono::milliseconds(300), "nothing"));
  EXPECT_TRUE(run.shown.empty());
  EXPECT_TRUE(run.started.empty());
  EXPECT_FALSE(log.contains(starting_line(true)));

  keyring_answer.give();
  ASSERT_TRUE(testing::eventually_on_main_loop([&] { return fake.app->started(); },
                                               std::chrono::seconds(10), "the start to finish"));
  EXPECT_EQ(started, 1);
  EXPECT_TRUE(log.contains(starting_line(true)));
  EXPECT_EQ(run.started,
            (std::vector<std::string>{"pending ends", "update check", "speech models"}));
  // In the order they came: the click's window, then the launch's page.
  const std::string page = std::string(build::kDefaultOrigin) + "/auth/desktop/finish#c=a.b.c";
  EXPECT_EQ(run.shown, (std::vector<std::optional<std::string>>{std::nullopt, page}));
}

template <class T>
asio::awaitable<void> keep_answer(std::function<asio::awaitable<T>()> body,
                                  std::shared_ptr<std::optional<T>> answer) {
  auto run = body();
  *answer = co_await std::move(run);
}

// Runs `body` as a task of `app`'s run time and waits for its result on the
// main loop; none when it has not ended within a bound that catches a hang.
template <class T>
std::optional<T> answer_of(App& app, std::function<asio::awaitable<T>()> body) {
  auto answer = std::make_shared<std::optional<T>>();
  auto ended = std::make_shared<std::atomic<bool>>(false);
  asio::co_spawn(app.runtime().executor(), keep_answer<T>(std::move(body), answer),
                 [ended](std::exception_ptr) { *ended = true; });
  if (!testing::eventually_on_main_loop([&] { return ended->load(); }, std::chrono::seconds(30),
                                        "the recorder's answer"))
    return std::nullopt;
  return *answer;
}

// A copy that cannot download inside itself (a build without the maker's
// key, or one with it that does not run from an installed folder): the
// website's Update now reaches the App's own updater through the recorder,
// the download page opens as its quick answer, and the recorder goes on
// answering.
TEST(AppUpdate, APressThatCannotDownloadInsideTheAppOpensThePageAndTheRecorderGoesOn) {
  testing::TempDir keys_dir;
  testing::Minisign keys(keys_dir.path());
  keys.make_key("maker");
  struct Case {
    const char* what;
    std::string key;
    std::string unavailable;  // the start's warning, if any
  };
  const std::vector<Case> cases = {
      {"no key", "", ""},
      {"a key, run from a build folder", keys.public_key("maker"),
       "the updater is unavailable; updates go through the website: the program does not run "
       "from the bin folder of an installed copy"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::string> pages;  // touched by the run time's one worker only
    StartRun run;
    FakeApp fake(run, std::nullopt, std::nullopt, [&](AppConfig& config) {
      config.updater.reset();
      config.update.public_key = c.key;
      config.update.program = std::filesystem::path("/nowhere/build/tessavon");
      config.update.open_url = [&pages](const std::string& url) -> Status {
        pages.push_back(url);
        return {};
      };
    });
    testing::LogCapture log;
    ASSERT_TRUE(testing::start_app(*fake.app, {"tessavon"}, false, icon()));
    EXPECT_FALSE(fake.app->updater_ready());
    if (!c.unavailable.empty()) {
      EXPECT_TRUE(log.contains(c.unavailable));
    }

    AppState& shared = fake.app->shared();
    const Latest offer{"99.0.0", update::maker_download_page() + "/notes"};
    for (const char* press : {"first", "second"}) {
      SCOPED_TRACE(press);
      auto word = answer_of<Result<std::string>>(
          *fake.app, [&shared, offer] { return request_update_now(shared.commands, offer); });
      ASSERT_TRUE(word) << "the recorder did not answer Update now";
      ASSERT_TRUE(*word) << word->error();
      ASSERT_TRUE(testing::eventually_on_main_loop(
          [&] { return shared.status.get().download.kind == DownloadState::Kind::Website; },
          std::chrono::seconds(30), "the download page's state"));
      // "Tessavon could not download the update itself, so the download page
      // is open in your browser."
      EXPECT_TRUE(shared.status.get().download.opened);
    }
    EXPECT_TRUE(
        log.contains("the update did not download inside the app (the updater did not start "
                     "with the app); opening the download page"));
    // Record and Stop are still answered.
    auto stopped =
        answer_of<Status>(*fake.app, [&shared] { return request_stop(shared.commands); });
    ASSERT_TRUE(stopped) << "the recorder did not answer Stop";
    EXPECT_EQ(stopped->error(), "Nothing is recording.");
    auto words = answer_of<std::vector<std::string>>(
        *fake.app, [&pages]() -> asio::awaitable<std::vector<std::string>> { co_return pages; });
    ASSERT_TRUE(words);
    EXPECT_EQ(*words, (std::vector<std::string>{offer.url, offer.url}));
  }
}

TEST(SecondLaunch, ShowsTheWindowUnlessItsArgumentsAreExactlyOneLink) {
  struct Case {
    std::vector<std::string> args;
    std::size_t links;
    bool shown;
  };
  const std::string link = "tessavon://auth/finish#c=a.b.c";
  const std::vector<Case> cases = {
      {{"tessavon"}, 0, true},
      {{"tessavon", "--minimized"}, 0, true},
      {{"tessavon", link}, 1, false},
      {{"tessavon", link, "--minimized"}, 1, true},
      {{"tessavon", link, link}, 1, true},  // the second is a repeat, and dropped
      {{"tessavon", "https://example.com"}, 0, true},
  };
  for (const auto& c : cases) {
    StartRun run;
    FakeApp fake(run);
    ASSERT_TRUE(testing::start_app(*fake.app, {"tessavon", "--minimized"}, true, icon()));
    ASSERT_TRUE(run.shown.empty());
    fake.app->second_launch(c.args);
    // A link opens its page in window "main": shown, as nothing records.
    const std::size_t shown = run.shown.size() - (c.shown ? 1u : 0u);
    EXPECT_EQ(shown, c.links) << c.args.size();
    EXPECT_EQ(run.shown.empty() ? false : !run.shown.back().has_value(), c.shown) << c.args.size();
  }
}

TEST(StartFlags, MinimizedIsAnExactArgumentAnywhere) {
  EXPECT_TRUE(minimized_flag({"tessavon", "--minimized"}));
  EXPECT_TRUE(minimized_flag({"tessavon", "x", "--minimized", "y"}));
  EXPECT_FALSE(minimized_flag({"tessavon", "--minimized=1"}));
  EXPECT_FALSE(minimized_flag({"tessavon", "--Minimized"}));
  EXPECT_EQ(starting_line(true),
            std::string("Tessavon ") + build::kVersion + " starting (minimized)");
  EXPECT_EQ(starting_line(false), std::string("Tessavon ") + build::kVersion + " starting");
}

TEST(StartIcons, TheWindowIconIs32By32Rgba) {
  auto icons = build_start_icons();
  ASSERT_TRUE(icons) << icons.error();
  ASSERT_TRUE(icons->window_icon);
  EXPECT_EQ(icons->window_icon->width, 32u);
  EXPECT_EQ(icons->window_icon->height, 32u);
  EXPECT_EQ(icons->window_icon->bytes.size(), 32u * 32u * 4u);
  EXPECT_FALSE(decode_png_rgba("not a picture"));
}

// The loading cover's lines of the first build of the real window "main",
// shown or built hidden (one page host per process: one build per test).
std::vector<std::string> cover_lines_of_a_build(bool shown, std::size_t wanted) {
  unsetenv("TESSAVON_NO_LOADING_PAGE");
  if (!testing::start_web_views()) return {"no display"};
  testing::LogCapture log;
  StartRun run;
  FakeApp fake(run, std::nullopt, std::nullopt,
               [](AppConfig& config) { config.main_window = nullptr; });
  if (!testing::start_app(*fake.app, {"tessavon", "--minimized"}, true, icon()))
    return {"no start"};
  if (shown) {
    fake.app->main_window().show_portal(std::nullopt);
  } else {
    fake.app->main_window().load_quietly(std::string(build::kDefaultOrigin) + "/dashboard");
  }
  std::vector<std::string> lines;
  testing::spin_until([&] {
    lines.clear();
    for (const auto& line : log.lines()) {
      const auto at = line.find("::loading: info: ");
      if (at == std::string::npos) continue;
      // The time it took is the machine's: N.
      lines.push_back(
          std::regex_replace(line.substr(at + 17), std::regex("after [0-9]+ ms"), "after N ms"));
    }
    return lines.size() >= wanted;
  });
  return lines;
}

// Each build of the portal is an opening of the loading cover, which comes
// down at once since none is drawn (not because the portal's page loads
// could not be heard: they are) ...
TEST(AppStart, AShownBuildOfThePortalRaisesAndLowersTheLoadingCover) {
  EXPECT_EQ(
      cover_lines_of_a_build(true, 2),
      (std::vector<std::string>{
          "the window opens behind the loading screen",
          "the loading screen comes down after N ms: no loading screen is drawn on this desktop"}));
}

// ... and a window built hidden opens without one.
TEST(AppStart, AHiddenBuildOfThePortalHasNoLoadingCover) {
  EXPECT_EQ(cover_lines_of_a_build(false, 1),
            std::vector<std::string>{
                "the window opens without the loading screen (nobody is looking at it)"});
}

TEST(TaskEnd, AFailedTaskIsLoggedAsAPanic) {
  testing::LogCapture log;
  on_task_end(nullptr);
  on_task_end(std::make_exception_ptr(std::runtime_error("socket gone")));
  EXPECT_EQ(log.lines(),
            std::vector<std::string>{"tessavon_desktop_lib: error: panic: socket gone"});
}

}  // namespace
}  // namespace tessavon
