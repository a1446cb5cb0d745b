#include "state/app_state.hpp"

#include <sys/stat.h>

#include <atomic>
#include <future>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "support/fake_clock.hpp"
#include "support/temp_dir.hpp"

namespace tessavon {
namespace {

using namespace std::chrono_literals;
using testing::FakeClock;
using testing::TempDir;
using testing::write_file;

TEST(FocusWake, OnlyAfterACheckThatIs900SecondsOld) {
  const MonoTime check = MonoTime(1000s);
  struct Case {
    std::optional<MonoTime> last;
    MonoTime now;
    bool wakes;
  };
  const std::vector<Case> cases = {
      {std::nullopt, check + 5000s, false}, {check, check, false},
      {check, check + 899s, false},         {check, check + 899'999ms, false},
      {check, check + 900s, true},          {check, check + 4h, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(focus_wakes_update_check(c.last, c.now), c.wakes)
        << (c.now - check) / 1ms << " ms after the check";
  }
}

class Shared : public ::testing::Test {
 protected:
  Shared() : shared(AppState::load(dir.path(), dir.path() / "models", io.get_executor())) {}

  // Starts a task that waits for the update wake and notes whether it woke.
  void start_waiter(std::optional<bool>& woken) {
    boost::asio::co_spawn(
        io,
        [this, &woken]() -> boost::asio::awaitable<void> {
          woken = co_await shared->update_wake.wait_for(4h);
        },
        boost::asio::detached);
  }

  // Runs what is ready; the context stops whenever it runs out of work.
  void run_ready() {
    io.restart();
    io.poll();
  }

  TempDir dir;
  boost::asio::io_context io;
  std::shared_ptr<AppState> shared;
};

TEST_F(Shared, StartsFromWhatTheFilesHold) {
  write_file(dir / "settings.json", R"({"auto_record":false})");
  write_file(dir / "state.json", R"({"note_seen":true})");
  write_file(dir / "window.json",
             R"({"x":10,"y":20,"width":800,"height":600,"maximized":false,"scale":2})");
  auto loaded = AppState::load(dir.path(), dir.path() / "models", io.get_executor());
  EXPECT_FALSE(settings_snapshot(*loaded).auto_record);
  EXPECT_TRUE(local_state_snapshot(*loaded).note_seen);
  EXPECT_EQ(loaded->placement.held(), (Placement{10, 20, 800, 600, false, 2}));
  EXPECT_FALSE(loaded->placement.dirty());
  EXPECT_EQ(loaded->models_dir, dir.path() / "models");
  EXPECT_EQ(loaded->model_status.get(), ModelStatus{});
  EXPECT_FALSE(loaded->last_update_check.get());
  EXPECT_EQ(loaded->settings.path(), dir / "settings.json");
}

TEST_F(Shared, FocusWakesTheUpdateCheckOnlyWhenTheLastCheckIsOld) {
  FakeClock clock;
  std::optional<bool> woken;
  start_waiter(woken);
  run_ready();

  on_main_window_focus(*shared, clock.mono());  // no check yet
  run_ready();
  EXPECT_FALSE(woken);

  note_update_check_time(shared->last_update_check, clock.mono());
  clock.advance(899s);
  on_main_window_focus(*shared, clock.mono());
  run_ready();
  EXPECT_FALSE(woken);

  clock.advance(1s);
  on_main_window_focus(*shared, clock.mono());
  run_ready();
  EXPECT_EQ(woken, true);
}

TEST_F(Shared, AWakeWithNoWaiterIsLostAndOneWakeReachesEveryWaiter) {
  shared->update_wake.signal();
  run_ready();

  std::optional<bool> first, second;
  start_waiter(first);
  start_waiter(second);
  run_ready();
  EXPECT_FALSE(first) << "the earlier signal must not wake a later waiter";

  shared->update_wake.signal();
  run_ready();
  EXPECT_EQ(first, true);
  EXPECT_EQ(second, true);

  // A short wait with no signal runs out.
  std::optional<bool> timed;
  boost::asio::co_spawn(
      io,
      [&]() -> boost::asio::awaitable<void> { timed = co_await shared->update_wake.wait_for(1ms); },
      boost::asio::detached);
  io.restart();
  io.run();
  EXPECT_EQ(timed, false);
}

TEST(LoadKeptFiles, ANamedPipeOrADeviceInPlaceOfAKeptFileGivesTheDefaultsAndStays) {
  for (const bool pipe : {true, false}) {
    SCOPED_TRACE(pipe ? "named pipes" : "links to /dev/zero");
    TempDir dir;
    const std::vector<std::filesystem::path> kept = {dir / kSettingsFile, dir / kStateFile,
                                                     dir / kPlacementFile};
    for (const auto& path : kept) {
      if (pipe) {
        ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
      } else {
        std::filesystem::create_symlink("/dev/zero", path);
      }
    }
    boost::asio::io_context io;
    // Waiting in open() on a pipe would hold the load for good.
    auto loading = std::async(std::launch::async, [&] {
      return AppState::load(dir.path(), dir.path() / "models", io.get_executor());
    });
    if (loading.wait_for(20s) != std::future_status::ready) {
      ADD_FAILURE() << "the load still waits on the kept files";
      std::_Exit(1);
    }
    auto shared = loading.get();
    EXPECT_EQ(shared->settings.snapshot(), default_settings());
    EXPECT_EQ(shared->state.snapshot(), LocalState{});
    EXPECT_FALSE(shared->placement.held());
    for (const auto& path : kept) {
      EXPECT_EQ(pipe ? std::filesystem::is_fifo(std::filesystem::symlink_status(path))
                     : std::filesystem::read_symlink(path) == "/dev/zero",
                true)
          << path;
    }
  }
}

TEST(LoadKeptFiles, TemporariesOfInterruptedSavesAreRemovedAndNothingElse) {
  TempDir dir;
  const std::vector<std::string> temporaries = {".settings.json.tessavon-save-a1B2c3",
                                                ".state.json.tessavon-save-XXXXXX",
                                                ".window.json.tessavon-save-000000"};
  // The user's own files stay, also those whose names look like a random
  // part (older versions named their temporaries so; they cannot be told
  // apart from a user's and are left alone).
  const std::vector<std::string> others = {"settings.json",
                                           "settings.json.backup",
                                           "settings.json.before",
                                           "state.json.backup",
                                           "settings.json.a1B2c3",
                                           "settings.json.unreadable",
                                           ".settings.json.tessavon-save-abc12",
                                           ".settings.json.tessavon-save-ab-2CD",
                                           ".settings.json.tessavon-save-abcdefg",
                                           ".logship.json.tessavon-save-a1B2c3",
                                           ".mysettings.json.tessavon-save-a1B2c3",
                                           "settings.json.tessavon-save-a1B2c3"};
  for (const auto& name : temporaries) write_file(dir / name, "{}");
  for (const auto& name : others) write_file(dir / name, "{}");
  std::filesystem::create_directory(dir / ".state.json.tessavon-save-Folder");

  boost::asio::io_context io;
  auto shared = AppState::load(dir.path(), dir.path() / "models", io.get_executor());
  for (const auto& name : temporaries) EXPECT_FALSE(std::filesystem::exists(dir / name)) << name;
  for (const auto& name : others) EXPECT_TRUE(std::filesystem::exists(dir / name)) << name;
  EXPECT_TRUE(std::filesystem::is_directory(dir / ".state.json.tessavon-save-Folder"));
}

}  // namespace
}  // namespace tessavon
