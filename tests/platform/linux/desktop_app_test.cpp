// The program as the user meets it, run in a session of its own.

#include "platform/desktop_app.hpp"

#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/strict_json.hpp"
#include "build_config.hpp"
#include "notification_server.hpp"
#include "platform/linux/webkit_library.hpp"
#include "private_bus.hpp"
#include "program_session.hpp"
#include "state/placement.hpp"

// Last: Xlib defines macros (None, Bool, Status) that other headers use as names.
#include <X11/Xlib.h>

namespace tessavon::platform {
namespace {

using namespace std::chrono_literals;
using testing::ProgramSession;

class DesktopAppTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testing::in_desktop_session()) GTEST_SKIP() << "needs scripts/with-desktop";
    bus_ = std::make_unique<testing::PrivateBus>();
  }
  std::unique_ptr<testing::PrivateBus> bus_;
};

// Asks window `id` to close, as a window manager's close button does.
bool close_window(unsigned long id) {
  Display* display = XOpenDisplay(nullptr);
  if (display == nullptr) return false;
  XEvent event{};
  event.xclient.type = ClientMessage;
  event.xclient.window = id;
  event.xclient.message_type = XInternAtom(display, "WM_PROTOCOLS", False);
  event.xclient.format = 32;
  event.xclient.data.l[0] = static_cast<long>(XInternAtom(display, "WM_DELETE_WINDOW", False));
  event.xclient.data.l[1] = CurrentTime;
  XSendEvent(display, id, False, NoEventMask, &event);
  XFlush(display);
  XCloseDisplay(display);
  return true;
}

// Window "main" shown for the first time builds its web views and starts
// their web process, which a loaded machine may take long to do; each look
// walks the display's window tree. The bound only catches a hang.
constexpr auto kWindowBound = 60s;

const std::string kStartingLine = std::string("Tessavon ") + build::kVersion + " starting";
const std::string kMinimizedLine = kStartingLine + " (minimized)";

TEST_F(DesktopAppTest, StartsMinimizedInTheTrayAndASecondLaunchShowsTheWindow) {
  ProgramSession session(bus_->address());
  const pid_t first = session.start({"--minimized"}, "first.txt");
  ASSERT_TRUE(session.wait_for_output("first.txt", kMinimizedLine)) << session.output("first.txt");
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(session.viewable_main_windows(first), 0);
  // No tray host runs here: the program says so and goes on.
  EXPECT_NE(session.output("first.txt").find("no system tray host is running"), std::string::npos);

  const pid_t second = session.start({}, "second.txt");
  EXPECT_EQ(session.wait_exit(second, 20s), 0);
  EXPECT_TRUE(testing::eventually([&] { return session.viewable_main_windows(first) == 1; },
                                  kWindowBound, "window \"main\" to be shown"));
  EXPECT_EQ(session.output("second.txt").find("starting"), std::string::npos);
  EXPECT_NE(session.output("second.txt")
                .find("already running for this user, so this start "
                      "brought it forward"),
            std::string::npos)
      << session.output("second.txt");

  // Closing the window hides it; the program goes on in the tray.
  const auto windows = session.main_windows(first);
  ASSERT_EQ(windows.size(), 1u);
  ASSERT_TRUE(close_window(windows[0]));
  EXPECT_TRUE(testing::eventually([&] { return session.viewable_main_windows(first) == 0; },
                                  kWindowBound, "window \"main\" to be hidden"));
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(::kill(first, 0), 0) << "the program keeps running";

  // SIGTERM takes the way of Quit.
  ASSERT_EQ(::kill(first, SIGTERM), 0);
  EXPECT_EQ(session.wait_exit(first, 20s), 0);
  const auto log_path = session.path("XDG_STATE_HOME", "tessavon/tessavon.log");
  EXPECT_NE(testing::read_file(log_path).find(kMinimizedLine), std::string::npos);
  struct stat st {};
  ASSERT_EQ(::stat(log_path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(DesktopAppTest, AFullLogFileStartsAfreshKeepingOnlyTheNewestFile) {
  ProgramSession session(bus_->address());
  const auto log_path = session.path("XDG_STATE_HOME", "tessavon/tessavon.log");
  testing::write_file(log_path, std::string(1'999'990, 'x') + "\n");
  const pid_t first = session.start({"--minimized"}, "first.txt");
  ASSERT_TRUE(session.wait_for_output("first.txt", kMinimizedLine));
  ASSERT_EQ(::kill(first, SIGTERM), 0);
  EXPECT_EQ(session.wait_exit(first, 20s), 0);
  const auto log = testing::read_file(log_path);
  EXPECT_LT(log.size(), 100'000u);
  EXPECT_NE(log.find(kMinimizedLine), std::string::npos);
  EXPECT_EQ(log.find("xxxxxxxx"), std::string::npos);
  std::size_t files = 0;
  for (const auto& entry : std::filesystem::directory_iterator(log_path.parent_path())) {
    (void)entry;
    ++files;
  }
  EXPECT_EQ(files, 1u);
}

TEST_F(DesktopAppTest, WithoutAnyDisplayOrLogFileTheStartStopsWithAReason) {
  {
    ProgramSession session(bus_->address());
    session.set_env("DISPLAY", std::nullopt);
    session.set_env("WAYLAND_DISPLAY", "wayland-tessavon-test-none");
    const pid_t first = session.start({}, "first.txt");
    EXPECT_EQ(session.wait_exit(first, 20s), 1);
    const auto out = session.output("first.txt");
    EXPECT_NE(out.find("no X11 display in this Wayland session"), std::string::npos) << out;
    EXPECT_NE(out.find("Tessavon could not start: "), std::string::npos) << out;
  }
  {
    ProgramSession session(bus_->address());
    testing::write_file(session.path("XDG_STATE_HOME", "tessavon"), "a file where the folder goes");
    const pid_t first = session.start({}, "first.txt");
    EXPECT_EQ(session.wait_exit(first, 20s), 1);
    EXPECT_NE(session.output("first.txt").find("Tessavon could not start: "), std::string::npos);
  }
}

TEST_F(DesktopAppTest, ALinkOpenedByTheDesktopReachesTheRunningInstance) {
  ProgramSession session(bus_->address());
  const auto installed =
      session.shell("bash '" TESSAVON_SOURCE_DIR "/scripts/install-desktop-entries' '" +
                    ProgramSession::program() + "'");
  ASSERT_NE(installed.find("links open"), std::string::npos) << installed;
  const pid_t first = session.start({"--minimized"}, "first.txt");
  ASSERT_TRUE(session.wait_for_output("first.txt", kMinimizedLine));

  session.shell("xdg-open 'tessavon://auth/finish#c=secretA.secretB.secretC'");
  ASSERT_TRUE(session.wait_for_output("first.txt", "a sign-in finishes in the app"))
      << session.output("first.txt");
  // Nothing records, so the link's page is shown and focused.
  EXPECT_TRUE(testing::eventually([&] { return session.viewable_main_windows(first) == 1; },
                                  kWindowBound, "window \"main\" to be shown"));
  EXPECT_EQ(session.output("first.txt").find("secretB"), std::string::npos);

  ASSERT_EQ(::kill(first, SIGTERM), 0);
  EXPECT_EQ(session.wait_exit(first, 20s), 0);
  const auto log = testing::read_file(session.path("XDG_STATE_HOME", "tessavon/tessavon.log"));
  EXPECT_NE(log.find("a sign-in finishes in the app"), std::string::npos);
  EXPECT_EQ(log.find("secretB"), std::string::npos);
}

TEST_F(DesktopAppTest, WithoutAKeyringTheProgramSaysSoPlainlyAndKeepsTheSignInInMemory) {
  // The test's private bus has no Secret Service on it, and none can be
  // started: a desktop without a keyring, which is no failure.
  ProgramSession session(bus_->address());
  const pid_t pid = session.start({"--minimized"}, "out.txt");
  ASSERT_TRUE(session.wait_for_output("out.txt", kMinimizedLine)) << session.output("out.txt");
  const auto out = session.output("out.txt");
  EXPECT_NE(
      out.find("info tessavon_desktop_lib::auth: no keyring runs in this desktop session, so a "
               "sign-in lasts until Tessavon quits"),
      std::string::npos)
      << out;
  EXPECT_EQ(out.find("org.freedesktop.secrets"), std::string::npos) << out;
  EXPECT_EQ(out.find("credential store"), std::string::npos) << out;
  EXPECT_EQ(::kill(pid, 0), 0) << "the program keeps running";
  ASSERT_EQ(::kill(pid, SIGTERM), 0);
  EXPECT_EQ(session.wait_exit(pid, 20s), 0);
}

TEST_F(DesktopAppTest, WithoutASessionBusTheLockKeepsASecondCopyFromRunning) {
  ProgramSession session("unix:path=/nonexistent/tessavon-test-bus");
  const pid_t first = session.start({"--minimized"}, "first.txt");
  ASSERT_TRUE(session.wait_for_output("first.txt", kMinimizedLine)) << session.output("first.txt");
  const pid_t second = session.start({"--minimized"}, "second.txt");
  EXPECT_EQ(session.wait_exit(second, 20s), 0);
  EXPECT_NE(session.output("second.txt").find("already running"), std::string::npos)
      << session.output("second.txt");
  EXPECT_EQ(session.output("second.txt").find("starting"), std::string::npos);
  EXPECT_EQ(::kill(first, 0), 0) << "the first copy keeps running";
  ASSERT_EQ(::kill(first, SIGINT), 0);
  EXPECT_EQ(session.wait_exit(first, 20s), 0);
}

TEST_F(DesktopAppTest, QuitInTheTrayEndsTheProgramWithStatusZero) {
  testing::StandInWatcher watcher(*bus_);
  ASSERT_TRUE(watcher.owned());
  ProgramSession session(bus_->address());
  const pid_t first = session.start({"--minimized"}, "first.txt");
  ASSERT_TRUE(session.wait_for_output("first.txt", kMinimizedLine));
  ASSERT_TRUE(testing::spin_until([&] { return !watcher.sender.empty(); }));
  const auto menu = testing::item_menu_path(bus_->connection(), watcher.sender, watcher.item_path);
  std::vector<testing::DbusMenuEntry> entries;
  ASSERT_TRUE(testing::spin_until([&] {
    entries = testing::read_dbus_menu(bus_->connection(), watcher.sender, menu);
    return entries.size() == 9;
  }));
  ASSERT_EQ(entries[8].label, "Quit Tessavon");

  // "Record calls automatically" follows its check mark into settings.json.
  const auto settings = session.path("XDG_CONFIG_HOME", "tessavon/settings.json");
  auto auto_record = [&]() -> std::optional<bool> {
    auto kept = parse_strict(testing::read_file(settings));
    if (!kept || !kept->contains("auto_record")) return std::nullopt;
    return (*kept)["auto_record"].get<bool>();
  };
  ASSERT_EQ(entries[6].label, "Record calls automatically");
  ASSERT_TRUE(testing::click_dbus_menu(bus_->connection(), watcher.sender, menu, entries[6].id));
  EXPECT_TRUE(
      testing::eventually([&] { return auto_record() == false; }, 10s, "auto-record to be off"));
  ASSERT_TRUE(testing::click_dbus_menu(bus_->connection(), watcher.sender, menu, entries[6].id));
  EXPECT_TRUE(
      testing::eventually([&] { return auto_record() == true; }, 10s, "auto-record to be on"));

  ASSERT_TRUE(testing::click_dbus_menu(bus_->connection(), watcher.sender, menu, entries[8].id));
  EXPECT_EQ(session.wait_exit(first, 20s), 0);
}

TEST_F(DesktopAppTest, AnInstalledUpdateOpensTheWindowEvenMinimizedAndIsForgotten) {
  ProgramSession session(bus_->address());
  const auto state = session.path("XDG_CONFIG_HOME", "tessavon/state.json");
  testing::write_file(state, std::string(R"({"update_from": {"version": "0.1.23", "to": ")") +
                                 build::kVersion + R"(", "after_call": false}})");
  const pid_t first = session.start({"--minimized"}, "first.txt");
  ASSERT_TRUE(session.wait_for_output("first.txt", kMinimizedLine)) << session.output("first.txt");
  EXPECT_NE(session.output("first.txt").find("started by the update from 0.1.23; the window opens"),
            std::string::npos);
  EXPECT_TRUE(testing::eventually([&] { return session.viewable_main_windows(first) == 1; },
                                  kWindowBound, "window \"main\" to be shown"));
  auto kept = parse_strict(testing::read_file(state));
  ASSERT_TRUE(kept) << testing::read_file(state);
  EXPECT_TRUE((*kept)["update_from"].is_null());

  ASSERT_EQ(::kill(first, SIGTERM), 0);
  EXPECT_EQ(session.wait_exit(first, 20s), 0);
  EXPECT_TRUE(parse_strict(testing::read_file(state))) << "state.json stays whole";
  // The window was shown, so where it stood is kept at exit, whole.
  EXPECT_TRUE(read_placement(session.path("XDG_CONFIG_HOME", "tessavon/window.json")));
}

TEST_F(DesktopAppTest, AnUpdateThatWaitedForACallShowsOneNoticeAndNoWindow) {
  testing::StandInServer notifications(*bus_, /*body_markup=*/false, /*answers=*/true);
  ASSERT_TRUE(notifications.owned());
  ProgramSession session(bus_->address());
  testing::write_file(session.path("XDG_CONFIG_HOME", "tessavon/state.json"),
                      R"({"update_from": {"version": "0.1.23", "to": "", "after_call": true}})");
  const pid_t first = session.start({}, "first.txt");
  ASSERT_TRUE(session.wait_for_output("first.txt", kStartingLine));
  ASSERT_TRUE(testing::spin_until([&] { return notifications.notices.size() == 1; }));
  EXPECT_EQ(notifications.notices[0].title,
            std::string("Tessavon is updated to ") + build::kVersion);
  EXPECT_EQ(notifications.notices[0].body,
            "It waited for your call to end and is running in the system tray.");
  EXPECT_EQ(session.viewable_main_windows(first), 0);
  ASSERT_EQ(::kill(first, SIGTERM), 0);
  EXPECT_EQ(session.wait_exit(first, 20s), 0);
  EXPECT_EQ(notifications.notices.size(), 1u);
}

TEST_F(DesktopAppTest, APipeOrADeviceAsAKeptFileNeitherHoldsTheStartNorIsTouched) {
  // settings.json stays readable: its defaults would take the shortcut that
  // the shortcut tests grab on the same X server. AppState's tests cover it.
  for (const bool pipe : {true, false}) {
    SCOPED_TRACE(pipe ? "named pipes" : "links to /dev/zero");
    ProgramSession session(bus_->address());
    const auto state = session.path("XDG_CONFIG_HOME", "tessavon/state.json");
    const auto window = session.path("XDG_CONFIG_HOME", "tessavon/window.json");
    for (const auto& path : {state, window}) {
      if (pipe) {
        ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
      } else {
        std::filesystem::create_symlink("/dev/zero", path);
      }
    }
    const pid_t first = session.start({"--minimized"}, "first.txt");
    ASSERT_TRUE(session.wait_for_output("first.txt", kMinimizedLine))
        << session.output("first.txt");
    const pid_t second = session.start({"--minimized"}, "second.txt");
    EXPECT_EQ(session.wait_exit(second, 20s), 0);
    ASSERT_EQ(::kill(first, SIGTERM), 0);
    EXPECT_EQ(session.wait_exit(first, 20s), 0);
    for (const auto& path : {state, window}) {
      EXPECT_TRUE(pipe ? std::filesystem::is_fifo(std::filesystem::symlink_status(path))
                       : std::filesystem::read_symlink(path) == "/dev/zero")
          << path;
    }
  }
}

TEST_F(DesktopAppTest, LinksPlantedAtTheLogAndTheLockAreNotFollowed) {
  {
    // A link at the log: the start stops as with any unusable log.
    ProgramSession session(bus_->address());
    const auto victim = session.path("HOME", "victim.txt");
    testing::write_file(victim, "precious\n");
    const auto log_path = session.path("XDG_STATE_HOME", "tessavon/tessavon.log");
    std::filesystem::create_directories(log_path.parent_path());
    std::filesystem::create_symlink(victim, log_path);
    const pid_t first = session.start({"--minimized"}, "first.txt");
    EXPECT_EQ(session.wait_exit(first, 20s), 1);
    const auto out = session.output("first.txt");
    EXPECT_NE(out.find("is a symbolic link, so it is not used"), std::string::npos) << out;
    EXPECT_NE(out.find("Tessavon could not start: "), std::string::npos) << out;
    EXPECT_EQ(testing::read_file(victim), "precious\n");
  }
  {
    // A dangling link at the lock: the program runs without the lock and
    // makes nothing at the link's target.
    ProgramSession session(bus_->address());
    const auto target = session.path("HOME", "made-by-the-lock");
    std::filesystem::create_symlink(target,
                                    session.path("XDG_RUNTIME_DIR", "com.tessavon.Desktop.lock"));
    const pid_t first = session.start({"--minimized"}, "first.txt");
    ASSERT_TRUE(session.wait_for_output("first.txt", kMinimizedLine))
        << session.output("first.txt");
    EXPECT_NE(session.output("first.txt").find("the instance lock"), std::string::npos);
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(target)));
    ASSERT_EQ(::kill(first, SIGTERM), 0);
    EXPECT_EQ(session.wait_exit(first, 20s), 0);
  }
}

TEST_F(DesktopAppTest, AHangUpQuitsCleanlyAUserSignalIsIgnoredAndWarningsReachTheLogAtOnce) {
  {
    // Without a session bus the credential store warns before the start
    // line; an abrupt end right after it still finds the warning in the log
    // file.
    ProgramSession session("unix:path=/nonexistent/tessavon-no-bus");
    const pid_t first = session.start({"--minimized"}, "first.txt");
    ASSERT_TRUE(session.wait_for_output("first.txt", kMinimizedLine))
        << session.output("first.txt");
    ASSERT_EQ(::kill(first, SIGKILL), 0);
    session.wait_exit(first, 20s);
    const auto log = testing::read_file(session.path("XDG_STATE_HOME", "tessavon/tessavon.log"));
    EXPECT_NE(log.find("credential store unavailable, the sign-in will not outlive this run"),
              std::string::npos)
        << log;
  }
  {
    ProgramSession session(bus_->address());
    const pid_t first = session.start({"--minimized"}, "first.txt");
    ASSERT_TRUE(session.wait_for_output("first.txt", kMinimizedLine))
        << session.output("first.txt");
    // The web engine's signal from outside, before the engine has loaded.
    ASSERT_EQ(::kill(first, gc_signal()), 0);
    for (auto [signal, name] : {std::pair{SIGUSR1, "SIGUSR1"}, std::pair{SIGUSR2, "SIGUSR2"}}) {
      ASSERT_EQ(::kill(first, signal), 0);
      ASSERT_TRUE(session.wait_for_output(
          "first.txt", std::string("a user signal (") + name + ") came and is ignored"))
          << session.output("first.txt");
      EXPECT_EQ(::kill(first, 0), 0) << "the program keeps running after " << name;
    }
    ASSERT_EQ(::kill(first, SIGHUP), 0);
    EXPECT_EQ(session.wait_exit(first, 20s), 0);
    const auto log = testing::read_file(session.path("XDG_STATE_HOME", "tessavon/tessavon.log"));
    EXPECT_NE(log.find("asked to quit by a signal"), std::string::npos) << log;
    EXPECT_NE(log.find(kMinimizedLine), std::string::npos) << log;
  }
}

// Window "main" starts the web engine in the program and its processes. The
// engine's garbage collection takes another signal than SIGUSR1 in the
// program, which the program survives when another process sends it, and
// the engine's processes inherit no JSC_ variable of the program's making,
// which their option parser would name as an error.
TEST_F(DesktopAppTest, TheWebEngineLeavesSIGUSR1ToTheProgramAndItsProcessesNoVariableOfItsOwn) {
  ProgramSession session(bus_->address());
  const pid_t first = session.start({}, "first.txt");
  ASSERT_TRUE(session.wait_for_output("first.txt", kStartingLine)) << session.output("first.txt");
  std::vector<pid_t> engine;
  ASSERT_TRUE(testing::eventually(
      [&] {
        engine = session.web_engine_processes();
        return std::any_of(engine.begin(), engine.end(), [](pid_t pid) {
          return testing::read_file("/proc/" + std::to_string(pid) + "/comm")
                     .rfind("WebKitWebProces", 0) == 0;
        });
      },
      kWindowBound, "a web process of window \"main\""));
  for (pid_t pid : engine) {
    for (const auto& entry : ProgramSession::environment_of(pid)) {
      EXPECT_NE(entry.rfind("JSC_", 0), 0u) << "process " << pid << ": " << entry;
    }
  }

  // The engine's signal is caught ("SigCgt:" is the mask of caught signals,
  // signal n at bit n - 1), and sent from outside it neither ends the
  // program nor reaches the engine's handler, which would take it for a
  // suspension of its own.
  const std::string status = testing::read_file("/proc/" + std::to_string(first) + "/status");
  const auto caught = status.find("SigCgt:");
  ASSERT_NE(caught, std::string::npos);
  const unsigned long long mask = std::stoull(status.substr(caught + 7), nullptr, 16);
  EXPECT_NE(mask & (1ULL << (gc_signal() - 1)), 0u) << status.substr(caught, 25);
  ASSERT_EQ(::kill(first, gc_signal()), 0);
  ASSERT_EQ(::kill(first, SIGUSR1), 0);
  ASSERT_TRUE(session.wait_for_output("first.txt", "a user signal (SIGUSR1) came and is ignored"))
      << session.output("first.txt");

  ASSERT_EQ(::kill(first, SIGHUP), 0);
  EXPECT_EQ(session.wait_exit(first, 20s), 0);
  EXPECT_EQ(session.output("first.txt").find("invalid option"), std::string::npos)
      << session.output("first.txt");
}

// A session's end stops its children that still run, and never a process
// that took the number of one it has reaped: the numbers wrap around within
// a minute while the suite runs, and such a process may be anything (another
// test's X server was ended so). The number is handed out on purpose here.
TEST_F(DesktopAppTest, ASessionsEndStopsNoProcessThatTookTheNumberOfAChildItReaped) {
  pid_t stranger = -1;
  {
    ProgramSession session(bus_->address());
    for (int attempt = 0; attempt < 50 && stranger < 0; ++attempt) {
      const pid_t child = session.start_program("/bin/true", {}, "true.txt");
      ASSERT_GT(child, 0);
      ASSERT_EQ(session.wait_exit(child, 20s), 0);
      std::ofstream last("/proc/sys/kernel/ns_last_pid");
      last << child - 1 << std::flush;
      if (!last) GTEST_SKIP() << "the next process number cannot be chosen here (needs root)";
      char sleep[] = "sleep";
      char seconds[] = "60";
      char* argv[] = {sleep, seconds, nullptr};
      pid_t spawned = -1;
      ASSERT_EQ(posix_spawnp(&spawned, "sleep", nullptr, nullptr, argv, environ), 0);
      if (spawned == child) {
        stranger = spawned;
      } else {  // another process took the number first: again
        ::kill(spawned, SIGKILL);
        ::waitpid(spawned, nullptr, 0);
      }
    }
    if (stranger < 0) GTEST_SKIP() << "other processes took the number every time";
  }
  int status = 0;
  EXPECT_EQ(::waitpid(stranger, &status, WNOHANG), 0) << "the session ended a process not its own";
  ::kill(stranger, SIGKILL);
  ::waitpid(stranger, nullptr, 0);
}

}  // namespace
}  // namespace tessavon::platform
