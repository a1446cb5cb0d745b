// The "Back to your work" card from end to end, under the test desktop's
// window manager with real WebKitGTK, a sound server of the test's own and
// the stand-in service: test windows, then a program named like a meeting
// application holding the virtual microphone for over a minute of a stepped
// clock, then letting go. The call watch probes the real desktop, window
// "resume" maps in the work area's corner without taking the focus, and its
// page brings the windows back through the card's commands. These tests
// move the desktop's focus, so none runs beside them (RUN_SERIAL).

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/pause.hpp"
#include "base/race.hpp"
#include "base/runtime.hpp"
#include "context/app_context.hpp"
#include "meeting_apps/call_probe.hpp"
#include "platform/audio_server.hpp"
#include "platform/linux/page_host_native.hpp"
#include "platform/main_thread.hpp"
#include "platform/monitors.hpp"
#include "platform/web_view.hpp"
#include "platform/window_list.hpp"
#include "recorder/call_watch.hpp"
#include "recorder/recording.hpp"
#include "recorder/work_back.hpp"
#include "shell/commands/resume_commands.hpp"
#include "shell/page_shell.hpp"
#include "shell/windows/resume_window.hpp"
#include "state/app_state.hpp"
#include "state/settings.hpp"
#include "support/eventually.hpp"
#include "support/fake_clock.hpp"
#include "support/fake_recorder_windows.hpp"
#include "support/log_capture.hpp"
#include "support/one_reply.hpp"
#include "support/page_wait.hpp"
#include "support/private_pulse.hpp"
#include "support/run_task.hpp"
#include "support/service_peer.hpp"
#include "support/signed_in_shared.hpp"
#include "support/temp_dir.hpp"
#include "support/test_windows.hpp"
#include "support/x_tools.hpp"

namespace tessavon {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using standin::Reply;
using testing::js;
using testing::output_of;
using testing::spin_until;
using testing::X;

// The recorder's windows as the program has them for the card: window
// "resume" opened and closed on the main thread.
class CardWindows final : public testing::FakeRecorderWindows {
 public:
  explicit CardWindows(shell::ResumeWindow* card) : card_(card) {}
  void open_resume_card(std::uint64_t serial) override {
    platform::run_on_main([card = card_, serial] { card->open(serial); });
  }
  void close_resume_card() override {
    platform::run_on_main([card = card_] { card->close(); });
  }

 private:
  shell::ResumeWindow* card_;
};

// One page shell per process, as in the program; the stand-in is the
// service.
struct World {
  testing::LogCapture log;  // first: it hears everything below
  std::unique_ptr<standin::Server> site = testing::http_standin();
  Runtime runtime;
  testing::TempDir dir;
  std::optional<CommandReceiver> inbox;
  std::shared_ptr<AppState> shared = testing::signed_in_shared(
      dir.path(), runtime.executor(), first_settings(site->origin()), inbox);
  context::AppContext app = context_of(site->origin());
  shell::CommandBodies commands{runtime.executor()};
  std::unique_ptr<shell::PageShell> pages;
  std::atomic<bool> dark{false};
  shell::ResumeWindow card{platform::page_host(), shared->resume_card, dark,
                           [] { return shell::primary_monitor(); }, platform::open_window_list()};
  std::mutex lock;
  std::vector<std::string> shown;  // the portal paths window "main" was asked for

  World() {
    pages = std::make_unique<shell::PageShell>(platform::page_host(), app, commands);
    shell::add_resume_commands(
        commands, {shared->resume_card, shared->settings, shared->token, card, runtime.blocking(),
                   [this](std::optional<std::string> path) {
                     std::lock_guard guard(lock);
                     shown.push_back(path.value_or(""));
                   }});
    pages->start();
  }

  static Settings first_settings(const std::string& origin) {
    Settings s;
    s.app_origin = origin;
    s.auto_record = false;  // the card comes after any call, recorded or not
    s.resume_work = true;
    s.end_after_seconds = 15;
    s.notify_report_ready = false;
    return s;
  }
  static context::AppContext context_of(const std::string& origin) {
    auto built = context::build_app_context(origin);
    if (!built) throw std::runtime_error(built.error());
    return std::move(built.value());
  }
  std::vector<std::string> portal_paths() {
    std::lock_guard guard(lock);
    return shown;
  }
};

World* world = nullptr;

// Lets the main loop answer what the window manager asked meanwhile.
void settle() {
  (void)spin_until([] { return false; }, 300ms);
}

class CardOnTheDesktop : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (world != nullptr || !std::getenv("TESSAVON_DESKTOP_SESSION")) return;
    ASSERT_TRUE(testing::start_web_views()) << "no display";
    ASSERT_NE(output_of("xprop -root _NET_SUPPORTING_WM_CHECK").find("window id"),
              std::string::npos)
        << "no window manager runs (scripts/with-desktop starts one)";
    world = new World();  // lives to the end of the process, as WebKit does
  }

  void SetUp() override {
    if (world == nullptr) GTEST_SKIP() << "needs scripts/with-desktop";
    ASSERT_TRUE(pulse_.ready()) << pulse_.error();
    ASSERT_TRUE(windows_.ok());
    // The test windows' owner: a process of another name than the program's.
    char sleep[] = "sleep";
    char seconds[] = "600";
    char* argv[] = {sleep, seconds, nullptr};
    ASSERT_EQ(posix_spawnp(&owner_, "sleep", nullptr, nullptr, argv, environ), 0);
    windows_.pid = static_cast<std::uint32_t>(owner_);
    ASSERT_TRUE(change_settings(*world->shared, [](Settings& s) {
                  s = World::first_settings(s.app_origin);
                }).ok());
    world->shared->token.set_token("token-1");
    world->shared->resume_card.change([](std::optional<ResumeCard>& slot) { slot.reset(); });

    ctx_->executor = world->runtime.executor();
    ctx_->blocking = &world->runtime.blocking();
    ctx_->api_options.timeout = 5s;
    ctx_->api_options.retry_waits = {1ms, 1ms, 1ms, 1ms};
    watch_->pool = &world->runtime.blocking();
    watch_->probe.make = [address = pulse_.address()] {
      return new_call_probe(platform::connect_audio_server(address), platform::open_window_list());
    };
    watch_->probe.probe = watch_->probe.make();
    watch_->work_windows = desktop_work_windows();
    RecorderSetup setup;
    setup.ports.windows = &card_windows_;
    setup.context = ctx_;
    setup.watch = watch_;
    recorder_ = std::make_unique<Recorder>(*world->shared, clock_, StatusOutlets{}, setup);
  }

  void TearDown() override {
    if (owner_ > 0) {
      ::kill(owner_, SIGKILL);
      ::waitpid(owner_, nullptr, 0);
    }
    if (world == nullptr) return;
    world->card.close();
    world->dark = false;
    settle();
  }

  Recorder& r() { return *recorder_; }
  const WorkBackState& record() { return recorder_->work_back; }

  // One pass of the call watch, `by` after the last.
  void pass(std::chrono::seconds by = 0s) {
    clock_.advance(by);
    testing::run_task(world->runtime, [this]() -> asio::awaitable<bool> {
      co_await watch_calls(r(), *r().watch);
      co_return true;
    });
  }

  // Passes without moving the clock until `done` holds.
  bool passes_until(const std::function<bool()>& done, const char* what) {
    return testing::eventually(
        [&] {
          pass();
          return done();
        },
        20s, what);
  }

  void handle(RecorderCommand command) {
    testing::run_task(world->runtime, [&]() -> asio::awaitable<bool> {
      co_await handle_command(r(), *ctx_, std::move(command));
      co_return true;
    });
  }

  std::optional<RecorderCommand> next_command() {
    return testing::run_task(world->runtime,
                             [this]() -> asio::awaitable<std::optional<RecorderCommand>> {
                               auto receive = [] { return world->inbox->receive(); };
                               auto limit = [] { return pause_for(10s); };
                               auto raced = co_await race(receive, limit);
                               if (raced.first && *raced.first) co_return std::move(**raced.first);
                               co_return std::nullopt;
                             });
  }

  // A program named "zoom" holds the virtual microphone for `length` of the
  // stepped clock, then lets go; `at_a_minute` runs on the pass a minute in.
  void call_of(std::chrono::seconds length, const std::function<void()>& at_a_minute = {},
               pid_t zoom = -1) {
    bool minute_passed = false;
    if (zoom < 0) zoom = pulse_.record_as("zoom", "virtual_mic");
    ASSERT_GT(zoom, 0);
    ASSERT_TRUE(passes_until([this] { return record().call_since.has_value(); },
                             "the call watch to see the call"));
    auto seen = [this] { return record().call_since && !record().ended_at; };
    std::chrono::seconds at = 0s;
    while (at < length) {
      const auto step = std::min<std::chrono::seconds>(length - at, 30s);
      pass(step);
      at += step;
      ASSERT_TRUE(passes_until(seen, "the call watch to see the call still on"));
      if (at >= 60s && !minute_passed && at_a_minute) at_a_minute();
      minute_passed = at >= 60s;
    }
    pulse_.end_client(zoom);
    ASSERT_TRUE(passes_until([this] { return record().ended_at.has_value(); },
                             "the call watch to see the call over"));
    pass(15s);
  }

  // Keeps a card of `windows` work windows and `items` follow-up items for
  // the card's window to show; its serial.
  static std::uint64_t keep_card(std::size_t windows, std::size_t items) {
    ResumeCard card;
    card.serial = next_card_serial();
    card.key = account_key(world->shared->settings.snapshot().app_origin, std::string("token-1"));
    for (std::size_t i = 0; i < windows; ++i) {
      card.windows.push_back({"gedit", "notes-" + std::to_string(i) + ".txt", 100 + i, 0});
    }
    card.back.assign(windows, false);
    card.call.state = CallFollowUp::State::Ready;
    card.call.link = "/post-meeting/s-1";
    for (std::size_t i = 0; i < items; ++i) {
      card.call.items.push_back({"task", "To do", std::string(180, 'w'), std::nullopt,
                                 std::string(180, 'q'), "/post-meeting/s-1"});
    }
    place_resume_card(*world->shared, card);
    return card.serial;
  }

  // Window "resume" as the X server shows it; empty when it does not show.
  static std::string card_window() {
    const auto id = X::window("Back to your work");
    return !id.empty() && X::viewable(id) ? id : std::string();
  }
  static platform::WebView* card_page() {
    return platform::page_host().find_view(shell::kResumeWindow, shell::kResumeView);
  }
  // The rows the page shows: title, button word, hint; none while the page
  // is not there yet (a look that its load replaces answers an error).
  static json rows() {
    auto* page = card_page();
    if (page == nullptr) return json::array();
    auto shown =
        json::parse(js(page, R"(return [...document.querySelectorAll('#windows .work')].map(
        (n) => [n.querySelector('.work-title').textContent, n.querySelector('button').textContent,
                n.querySelector('.work-note').textContent]);)"),
                    nullptr, false);
    return shown.is_array() ? shown : json::array();
  }
  static std::optional<json> row_of(const std::string& title) {
    for (const auto& row : rows()) {
      if (row[0] == title) return row;
    }
    return std::nullopt;
  }
  static void click_row(const std::string& title) {
    const auto script =
        "const n = [...document.querySelectorAll('#windows .work')].find((n) => "
        "n.querySelector('.work-title').textContent === " +
        json(title).dump() + "); n.querySelector('button').click(); return true;";
    EXPECT_EQ(js(card_page(), script), "true") << title;
  }

  // The bottom-right corner, in points, of the work area the window manager
  // gives.
  static std::pair<int, int> work_area_corner() {
    const auto area = X::work_area();
    const auto monitors = platform::list_monitors();
    EXPECT_TRUE(area && !monitors.empty());
    if (!area || monitors.empty()) return {0, 0};
    const double scale = monitors.front().scale;  // the toolkit's, one for all
    const auto [x, y, width, height] = *area;
    return {static_cast<int>((x + width) / scale), static_cast<int>((y + height) / scale)};
  }
  // Whether the card's bottom-right corner sits 16 points in from it.
  static bool in_the_corner(const std::string& id) {
    const auto at = X::frame_at(id);
    const auto corner = work_area_corner();
    return at && at->first + X::width(id) == corner.first - 16 &&
           at->second + X::height(id) == corner.second - 16;
  }

  testing::PrivatePulse pulse_;
  pid_t owner_ = -1;
  testing::TestWindows windows_;
  std::unique_ptr<platform::WindowList> list_ = platform::open_window_list();
  testing::FakeClock clock_;
  CardWindows card_windows_{world != nullptr ? &world->card : nullptr};
  std::shared_ptr<RecordingContext> ctx_ = std::make_shared<RecordingContext>();
  std::shared_ptr<CallWatch> watch_ = std::make_shared<CallWatch>();
  std::unique_ptr<Recorder> recorder_;
};

TEST_F(CardOnTheDesktop, AfterAMinuteLongCallTheCardBringsBackTheWindowsInFrontBeforeIt) {
  auto& site = *world->site;
  site.script("GET", "/v1/live/notetaker", Reply::json(200, R"({"session_id":"nt-5"})"));
  site.always("GET", "/v1/meeting-sessions/nt-5/summaries",
              Reply::json(200, R"({"availability":{"state":"ready"}})"));
  site.always("GET", "/v1/tasks",
              Reply::json(200, R"({"unreadable_meetings":0,"tasks":[{"session_id":"nt-5",
                  "status":"todo","text":"Send the budget notes","source_sequence":42}]})"));
  site.always("GET", "/v1/meeting-relay", Reply::json(200, R"({"items":[]})"));
  const std::size_t earlier_lines = world->log.lines().size();

  // The user's windows, one that takes no focus, one kept below the others,
  // the meeting's own window and one of the program's.
  const auto plan = windows_.window("quarterly-plan.txt", "Gedit");
  const auto sheet = windows_.window("Budget sheet", "Firefox-esr");
  const auto draft = windows_.window("draft-reply.txt", "Mousepad");
  const auto stubborn = windows_.window("pinned clock", "Xclock", false);
  const auto low = windows_.window("wallpaper notes", "Conky", true, {}, {"_NET_WM_STATE_BELOW"});
  // The meeting application's window is its own.
  const pid_t zoom = pulse_.record_as("zoom", "virtual_mic");
  ASSERT_GT(zoom, 0);
  windows_.pid = static_cast<std::uint32_t>(zoom);
  const auto meeting = windows_.window("Zoom Meeting", "Zoom");
  auto& host = platform::page_host();
  host.open_window(platform::WindowSpec{"main", "Tessavon", 400, 300, false});
  host.show_window("main", false);
  auto managed = [&](std::uint32_t w) {
    const auto clients = list_->client_windows(std::chrono::steady_clock::now() + 2s);
    return clients && std::find(clients->begin(), clients->end(), w) != clients->end();
  };
  ASSERT_TRUE(testing::eventually(
      [&] {
        settle();
        return managed(plan) && managed(sheet) && managed(draft) && managed(stubborn) &&
               managed(low) && managed(meeting) && !X::window("Tessavon").empty();
      },
      20s, "the window manager to take the windows"));
  ASSERT_TRUE(list_->activate(plan, 500ms));
  const std::string before = X::active();

  call_of(
      90s,
      [this] {
        // The notetaker question, a minute in: its answer makes the card follow
        // that meeting's report.
        auto answer = next_command();
        ASSERT_TRUE(answer);
        handle(std::move(*answer));
        EXPECT_EQ(record().session, "nt-5");
      },
      zoom);
  const auto card = world->shared->resume_card.get();
  ASSERT_TRUE(card);

  // Window "resume" maps in the corner, above the rest, and the focus stays.
  std::string id;
  ASSERT_TRUE(spin_until([&] {
    id = card_window();
    return !id.empty();
  }));
  EXPECT_TRUE(spin_until([&] { return in_the_corner(id); }))
      << X::property(id, "_NET_FRAME_EXTENTS");
  EXPECT_TRUE(X::has_state(id, "_NET_WM_STATE_ABOVE"));
  EXPECT_EQ(X::active(), before);

  // It lists the user's windows: neither the meeting's nor the program's.
  ASSERT_TRUE(spin_until([] { return rows().size() == 5; })) << rows().dump();
  for (const char* title : {"quarterly-plan.txt", "Budget sheet", "draft-reply.txt", "pinned clock",
                            "wallpaper notes"}) {
    const auto row = row_of(title);
    ASSERT_TRUE(row) << title << " in " << rows().dump();
    EXPECT_EQ((*row)[1], "Bring back") << title;
  }
  // The follow-up of the notetaker's meeting.
  ASSERT_TRUE(spin_until([] {
    return js(card_page(), "return document.querySelectorAll('#callItems .source').length;") == "1";
  }));

  // One closed meanwhile shows "Closed".
  windows_.destroy(draft);
  EXPECT_TRUE(spin_until([] {
    const auto row = row_of("draft-reply.txt");
    return row && (*row)[1] == "Closed";
  })) << rows().dump();

  // Bring back makes each the active window.
  const std::vector<std::pair<std::string, xcb_window_t>> wanted = {{"Budget sheet", sheet},
                                                                    {"quarterly-plan.txt", plan}};
  for (const auto& one : wanted) {
    const std::string& title = one.first;
    const std::string window = std::to_string(one.second);
    click_row(title);
    EXPECT_TRUE(spin_until([&] {
      const auto row = row_of(title);
      return row && (*row)[1] == "Brought back" && X::active() == window;
    })) << title
        << " " << rows().dump() << " active " << X::active();
  }
  // One that takes no focus is raised, though the focus stays where it was:
  // it came, and no hint says otherwise.
  click_row("pinned clock");
  EXPECT_TRUE(spin_until([] {
    const auto row = row_of("pinned clock");
    return row && (*row)[1] == "Brought back" && (*row)[2] == "";
  })) << rows().dump();
  EXPECT_EQ(X::active(), std::to_string(plan));
  const auto stacked = list_->list_windows(std::chrono::steady_clock::now() + 2s);
  const auto first_ordinary =
      std::find_if(stacked.begin(), stacked.end(), [](const auto& w) { return w.layer == 0; });
  ASSERT_NE(first_ordinary, stacked.end());
  EXPECT_EQ(first_ordinary->number, stubborn) << "the window that takes no focus is not in front";
  // One kept below the others stays behind them, with the hint.
  click_row("wallpaper notes");
  EXPECT_TRUE(spin_until([] {
    const auto row = row_of("wallpaper notes");
    return row && (*row)[1] == "Bring back" &&
           (*row)[2] == "This window stayed behind. Click it in the taskbar.";
  })) << rows().dump();

  // "Show source" opens window "main" at the report's line.
  EXPECT_EQ(js(card_page(), "document.querySelector('#callItems .source').click(); return true;"),
            "true");
  EXPECT_TRUE(spin_until([] {
    const auto paths = world->portal_paths();
    return !paths.empty() && paths.back() == "/post-meeting/nt-5?tab=transcript&line=42";
  }));

  // A sign-out puts the card away.
  world->shared->token.set_token(std::nullopt);
  handle(RecorderCommand{RecorderCommand::SignInChanged{}});
  EXPECT_TRUE(spin_until([] { return card_window().empty(); }));
  EXPECT_FALSE(world->shared->resume_card.get());
  host.close_window("main");

  // No window title reached the log.
  const auto lines = world->log.lines();
  ASSERT_GT(lines.size(), earlier_lines);
  for (std::size_t i = earlier_lines; i < lines.size(); ++i) {
    for (const char* title : {"quarterly-plan", "Budget sheet", "draft-reply", "pinned clock",
                              "wallpaper notes", "Zoom Meeting"}) {
      EXPECT_EQ(lines[i].find(title), std::string::npos) << lines[i];
    }
  }
}

TEST_F(CardOnTheDesktop, A59SecondCallGivesNoCardAndTheSettingOffPutsTheNextAway) {
  windows_.window("quarterly-plan.txt", "Gedit");
  call_of(59s);
  pass(30s);
  EXPECT_FALSE(world->shared->resume_card.get());
  settle();
  EXPECT_TRUE(card_window().empty());

  call_of(61s);
  ASSERT_TRUE(world->shared->resume_card.get());
  std::string id;
  ASSERT_TRUE(spin_until([&] {
    id = card_window();
    return !id.empty();
  }));
  ASSERT_TRUE(change_settings(*world->shared, [](Settings& s) { s.resume_work = false; }).ok());
  handle(RecorderCommand{RecorderCommand::SettingsChanged{}});
  EXPECT_TRUE(spin_until([] { return card_window().empty(); }));
  EXPECT_FALSE(world->shared->resume_card.get());
}

// The desktop has a panel at its foot and, as Xvfb and many single-screen
// machines, no output marked primary: the card keeps off the panel.
TEST_F(CardOnTheDesktop, ItsPageFitsItAndItsHeightStaysBetween180And640With16PointsBelow) {
  ASSERT_FALSE(X::has_primary_output()) << "the test desktop's screen has a primary output";
  const int panel = windows_.dock(48);
  ASSERT_TRUE(spin_until([&] {
    const auto work = X::work_area();
    return work && (*work)[1] + (*work)[3] == panel;
  })) << "the window manager did not leave the panel out of the work area: "
      << testing::output_of("xprop -root _NET_WORKAREA _NET_CURRENT_DESKTOP") << " panel at "
      << panel;
  world->card.open(keep_card(0, 0));
  std::string id;
  ASSERT_TRUE(spin_until([&] {
    id = card_window();
    return !id.empty();
  }));
  // The page asks for its content's height; a tall card gets 640.
  EXPECT_TRUE(spin_until([&] {
    const int h = X::height(id);
    return h >= 180 && h < 640 && h != 360 && in_the_corner(id);
  })) << X::height(id);
  keep_card(6, 5);
  EXPECT_TRUE(spin_until([&] { return X::height(id) == 640 && in_the_corner(id); }))
      << X::height(id);

  struct Fit {
    const char* asked;
    int height;
  };
  for (const Fit fit : {Fit{"100", 180}, Fit{"500", 500}, Fit{"2000", 640}}) {
    auto reply = std::make_shared<testing::OneReply>();
    auto answer = reply->answer();
    ASSERT_TRUE(shell::dispatch_page_command(
        world->commands, "resume_fit", std::string(R"({"height":)") + fit.asked + "}", reply));
    ASSERT_TRUE(spin_until([&] { return answer.wait_for(0s) == std::future_status::ready; }));
    EXPECT_EQ(answer.get(), std::make_pair(true, std::string("null"))) << fit.asked;
    EXPECT_TRUE(spin_until([&] { return X::height(id) == fit.height && in_the_corner(id); }))
        << fit.asked << ": " << X::height(id);
  }
}

// A screen moment hides the program's windows for its picture and shows
// them again: the card shows again in the corner, also of a work area that
// changed meanwhile (a panel that came up at the screen's foot).
TEST_F(CardOnTheDesktop, AfterAScreenMomentItIsBackInTheCornerOfTheWorkAreaAsItIsThen) {
  world->card.open(keep_card(1, 0));
  std::string id;
  ASSERT_TRUE(spin_until([&] {
    id = card_window();
    return !id.empty() && in_the_corner(id);
  }));
  settle();
  auto& host = platform::page_host();
  std::optional<std::vector<std::string>> hidden;
  host.hide_own_windows(10s, [&](std::vector<std::string> labels, bool) { hidden = labels; });
  ASSERT_TRUE(spin_until([&] { return hidden.has_value(); }));
  ASSERT_EQ(*hidden, std::vector<std::string>{shell::kResumeWindow});
  const int panel = windows_.dock(48);
  ASSERT_TRUE(spin_until([&] {
    const auto work = X::work_area();
    return work && (*work)[1] + (*work)[3] == panel;
  })) << "the window manager did not leave the panel out of the work area";
  host.show_own_windows(*hidden);
  // It shows there from the moment it maps.
  ASSERT_TRUE(spin_until([] { return !card_window().empty(); }));
  EXPECT_TRUE(in_the_corner(id)) << "at " << X::frame_at(id)->first << ", "
                                 << X::frame_at(id)->second << ", " << X::width(id) << " x "
                                 << X::height(id);
}

// While the website is dark the card is dark from its first paint: its web
// view's background, and its page marked dark before its own scripts run
// (get_theme has no answer here, so nothing else makes it dark).
TEST_F(CardOnTheDesktop, WhileTheWebsiteIsDarkTheCardIsDarkBeforeItsPageAnswers) {
  world->dark = true;
  world->card.open(keep_card(1, 0));
  ASSERT_TRUE(spin_until([] { return !card_window().empty(); }));
  WebKitWebView* view = platform::native_web_view(shell::kResumeWindow, shell::kResumeView);
  ASSERT_NE(view, nullptr);
  GdkRGBA background{};
  webkit_web_view_get_background_color(view, &background);
  EXPECT_EQ(static_cast<int>(background.red * 255 + 0.5), 0x0D);
  EXPECT_EQ(static_cast<int>(background.green * 255 + 0.5), 0x11);
  EXPECT_EQ(static_cast<int>(background.blue * 255 + 0.5), 0x0F);
  EXPECT_EQ(background.alpha, 1.0);
  const std::string loaded =
      "return location.href === " + json(shell::page_url("/resume.html")).dump() +
      " && document.readyState === 'complete';";
  ASSERT_TRUE(spin_until([&] { return js(card_page(), loaded) == "true"; }));
  EXPECT_EQ(js(card_page(), "return window.__TESSAVON_THEME__;"), "\"dark\"");
  EXPECT_EQ(js(card_page(), "return document.documentElement.getAttribute('data-theme');"),
            "\"dark\"");
}

}  // namespace
}  // namespace tessavon
