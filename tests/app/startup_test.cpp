#include "app/startup.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "build_config.hpp"
#include "support/log_capture.hpp"

namespace tessavon {
namespace {

// A tray that only exists.
class NoTray final : public platform::Tray {
 public:
  void show_badged(bool) override {}
  void set_tooltip(const std::string&) override {}
  void set_text(const std::string&, const std::string&) override {}
  void set_enabled(const std::string&, bool) override {}
  void set_checked(const std::string&, bool) override {}
  std::optional<bool> checked(const std::string&) const override { return std::nullopt; }
  void insert_entry(const std::string&, int) override {}
  void remove_entry(const std::string&) override {}
  std::vector<platform::MenuEntry> entries() const override { return {}; }
};

TEST(UpdateOutcome, FollowsTheInstalledRule) {
  using O = UpdateOutcome;
  struct Case {
    std::optional<UpdateFromFields> from;
    O expected;
  };
  const std::vector<Case> cases = {
      {std::nullopt, O::None},
      {UpdateFromFields{"0.1.23", "0.1.24", false}, O::Installed},
      {UpdateFromFields{"0.1.23", "0.1.24", true}, O::InstalledAfterCall},
      {UpdateFromFields{"0.1.24", "0.1.25", false}, O::NotInstalled},
      {UpdateFromFields{"0.1.24", "0.1.25", true}, O::NotInstalled},
      {UpdateFromFields{"", "", false}, O::NotInstalled},
      {UpdateFromFields{"", "0.1.24", false}, O::Installed},
      {UpdateFromFields{"0.1.23", "", false}, O::Installed},
      {UpdateFromFields{"0.1.24", "0.1.24", false}, O::NotInstalled},
      {UpdateFromFields{"0.1.24", "", false}, O::NotInstalled},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(update_outcome(c.from, "0.1.24"), c.expected)
        << (c.from ? c.from->version + " -> " + c.from->to : "none");
  }
}

// The whole start, with every later part a recording fake.
struct StartRun {
  std::vector<std::optional<std::string>> shown;
  std::vector<Notice> notices;
  std::vector<std::string> started;
  std::vector<std::string> opened;
  int update_taken = 0;
};

StartParts fake_parts(StartRun& run, std::optional<UpdateFromFields> from) {
  StartParts parts;
  parts.folders = []() -> Result<StartFolders> { return StartFolders{"/c", "/d", {}}; };
  parts.take_update_from = [&run, from] {
    ++run.update_taken;
    return from;
  };
  parts.origin = [] { return std::string("https://app.example"); };
  parts.make_tray = [](platform::TraySpec,
                       platform::MenuHandler) -> Result<std::unique_ptr<platform::Tray>> {
    return std::unique_ptr<platform::Tray>(new NoTray);
  };
  const std::vector<std::pair<std::function<void()>*, std::string>> tasks = {
      {&parts.recorder_loop, "recorder_loop"},
      {&parts.retry_pending_ends, "retry_pending_ends"},
      {&parts.update_check_task, "update_check_task"},
      {&parts.ship_logs, "ship_logs"},
      {&parts.download_speech_model, "download_speech_model"},
      {&parts.register_record_shortcut, "register_record_shortcut"},
  };
  for (const auto& [hook, name] : tasks) *hook = [&run, name] { run.started.push_back(name); };
  parts.show_portal = [&run](std::optional<std::string> at) { run.shown.push_back(at); };
  parts.open_link = [&run](std::string link) { run.opened.push_back(link); };
  parts.notify = [&run](const Notice& n) { run.notices.push_back(n); };
  return parts;
}

std::optional<platform::RgbaImage> icon() {
  return platform::RgbaImage{std::vector<std::uint8_t>(32 * 32 * 4, 0), 32, 32};
}

TEST(Setup, TheDecisionTableOfWhatTheStartShows) {
  const std::string link = "tessavon://auth/finish#c=a.b.c";
  const std::string page = "https://app.example/auth/desktop/finish#c=a.b.c";
  struct Row {
    std::optional<UpdateFromFields> from;
    bool with_link;
    bool minimized;
    std::optional<std::optional<std::string>> shown;  // none: no window
    bool notice;
  };
  const std::optional<UpdateFromFields> none;
  const UpdateFromFields installed{"0.1.23", "0.1.24", false};
  const UpdateFromFields after_call{"0.1.23", "0.1.24", true};
  const UpdateFromFields not_installed{"0.1.24", "0.1.25", false};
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
    StartRun run;
    auto parts = fake_parts(run, row.from);
    LinkTaker links;  // fresh, so no row's link is a repeat of another's
    parts.links = &links;
    std::vector<std::string> args = {"/usr/bin/tessavon"};
    if (row.minimized) args.push_back("--minimized");
    if (row.with_link) args.push_back(link);
    testing::LogCapture log;
    auto tray = setup(args, minimized_flag(args), icon(), {}, parts);
    ASSERT_TRUE(tray) << tray.error();
    SCOPED_TRACE("row " + std::to_string(row_number));
    if (row.shown) {
      ASSERT_EQ(run.shown.size(), 1u);
      EXPECT_EQ(run.shown[0], *row.shown);
    } else {
      EXPECT_TRUE(run.shown.empty());
    }
    EXPECT_EQ(run.notices.size(), row.notice ? 1u : 0u);
    EXPECT_EQ(run.update_taken, 1);
    EXPECT_EQ(log.contains(row.minimized ? "Tessavon 0.1.24 starting (minimized)"
                                         : "Tessavon 0.1.24 starting"),
              true);
    EXPECT_EQ(run.started, (std::vector<std::string>{
                               "recorder_loop", "retry_pending_ends", "update_check_task",
                               "ship_logs", "download_speech_model", "register_record_shortcut"}));
  }
}

TEST(Setup, LogsTheUpdateOutcomeAndTheNoticeSaysSystemTray) {
  StartRun run;
  auto parts = fake_parts(run, UpdateFromFields{"0.1.23", "0.1.24", true});
  testing::LogCapture log;
  ASSERT_TRUE(setup({"tessavon"}, false, icon(), {}, parts));
  EXPECT_TRUE(
      log.contains("started by the update from 0.1.23 that waited for a call; the tray only"));
  ASSERT_EQ(run.notices.size(), 1u);
  EXPECT_EQ(run.notices[0].title, "Tessavon is updated to 0.1.24");
  EXPECT_EQ(run.notices[0].body,
            "It waited for your call to end and is running in the system tray.");

  EXPECT_EQ(update_outcome_line(UpdateOutcome::Installed, "0.1.23"),
            "started by the update from 0.1.23; the window opens");
  EXPECT_EQ(update_outcome_line(UpdateOutcome::NotInstalled, "0.1.24"),
            "the update from 0.1.24 did not install; this start is like any other");
  EXPECT_EQ(update_outcome_line(UpdateOutcome::None, ""), std::nullopt);
}

TEST(Setup, StopsOnAFolderOrTrayErrorAndGoesOnWithoutOptionalFacilities) {
  StartRun run;
  auto parts = fake_parts(run, std::nullopt);
  parts.folders = []() -> Result<StartFolders> {
    return fail("The data folder could not be found.");
  };
  EXPECT_FALSE(setup({"tessavon"}, false, icon(), {}, parts));

  parts = fake_parts(run, std::nullopt);
  EXPECT_FALSE(setup({"tessavon"}, false, std::nullopt, {}, parts));  // no window icon

  StartRun ok;
  parts = fake_parts(ok, std::nullopt);
  parts.add_shortcuts = [] { return Status(fail("no X11 display")); };
  parts.add_updater = [] { return Status(fail("not built")); };
  testing::LogCapture log;
  ASSERT_TRUE(setup({"tessavon"}, false, icon(), {}, parts));
  EXPECT_TRUE(log.contains("keyboard shortcut unavailable: no X11 display"));
  EXPECT_TRUE(
      log.contains("the updater is unavailable; updates go through the website: not built"));
  EXPECT_FALSE(updater_ready());
  EXPECT_EQ(ok.shown.size(), 1u);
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
      {{"tessavon", link, link}, 2, true},
      {{"tessavon", "https://example.com"}, 0, true},
  };
  for (const auto& c : cases) {
    StartRun run;
    auto parts = fake_parts(run, std::nullopt);
    on_second_launch(c.args, parts);
    EXPECT_EQ(run.opened.size(), c.links) << c.args.size();
    EXPECT_EQ(run.shown.size(), c.shown ? 1u : 0u) << c.args.size();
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

TEST(AppContext, TheWindowIconIs32By32Rgba) {
  auto context = build_app_context();
  ASSERT_TRUE(context) << context.error();
  ASSERT_TRUE(context->window_icon);
  EXPECT_EQ(context->window_icon->width, 32u);
  EXPECT_EQ(context->window_icon->height, 32u);
  EXPECT_EQ(context->window_icon->bytes.size(), 32u * 32u * 4u);
  EXPECT_FALSE(decode_png_rgba("not a picture"));
}

TEST(TaskEnd, AFailedTaskIsLoggedAsAPanic) {
  testing::LogCapture log;
  on_task_end(nullptr);
  on_task_end(std::make_exception_ptr(std::runtime_error("socket gone")));
  EXPECT_EQ(log.lines(),
            std::vector<std::string>{"tessavon_desktop_lib::lib: error: panic: socket gone"});
}

}  // namespace
}  // namespace tessavon
