#include "shell/window_place.hpp"

#include <sys/fsuid.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <limits>

#include <gtest/gtest.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "support/eventually.hpp"
#include "support/fake_clock.hpp"
#include "support/log_capture.hpp"
#include "support/run_task.hpp"
#include "support/temp_dir.hpp"

namespace tessavon::shell {
namespace {

namespace asio = boost::asio;
using platform::Monitor;
using platform::PixelRect;
using platform::WindowFrame;
using platform::WindowStart;
using testing::eventually;
using testing::FakeClock;
using testing::LogCapture;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

constexpr const char* kNoScreen = "is on no screen now, so it opens filling the screen";

Monitor monitor(PixelRect geometry, PixelRect work, double scale = 1, bool primary = false) {
  return Monitor{"", geometry, work, scale, primary};
}

// A 1920 x 1080 primary with a 40-pixel panel at its foot, and a 1280 x 1024
// monitor on its right.
const Monitor kLeft = monitor({0, 0, 1920, 1080}, {0, 0, 1920, 1040}, 1, true);
const Monitor kRight = monitor({1920, 0, 1280, 1024}, {1920, 0, 1280, 1024});

TEST(DefaultWindowSize, IsThePrimaryMonitorHeldWithinTheLimits) {
  struct Case {
    const char* name;
    std::vector<Monitor> monitors;
    std::pair<int, int> size;
  };
  const Case cases[] = {
      {"large", {monitor({0, 0, 1920, 1080}, {0, 0, 1920, 1080})}, {1280, 840}},
      {"laptop", {monitor({0, 0, 1366, 768}, {0, 0, 1366, 768})}, {1280, 768}},
      {"small", {monitor({0, 0, 800, 600}, {0, 0, 800, 600})}, {880, 600}},
      {"scaled", {monitor({0, 0, 2732, 1536}, {0, 0, 2732, 1536}, 2)}, {1280, 768}},
      {"the primary, not the first",
       {monitor({0, 0, 800, 600}, {0, 0, 800, 600}),
        monitor({800, 0, 1366, 768}, {800, 0, 1366, 768}, 1, true)},
       {1280, 768}},
      {"no monitor", {}, {1280, 840}},
      {"a scale of nothing", {monitor({0, 0, 1366, 768}, {0, 0, 1366, 768}, 0)}, {1280, 840}},
  };
  for (const auto& c : cases) EXPECT_EQ(default_window_size(c.monitors), c.size) << c.name;
}

TEST(RestoreWindow, FitsTheHeldPlacementToTheMonitorsOrMaximises) {
  using Pos = std::optional<std::pair<int, int>>;
  // Mixed scales: a scale-2 monitor listed first, whose pixels the logical
  // points of every candidate fall on.
  const Monitor dense = monitor({1920, 0, 3840, 2160}, {1920, 0, 3840, 2160}, 2);
  const Monitor plain = monitor({1000, 0, 1920, 1080}, {1000, 0, 1920, 1080}, 1, true);
  struct Case {
    const char* name;
    std::optional<Placement> held;
    std::vector<Monitor> monitors;
    WindowStart start;
    const char* said;  // the reason given, none when the place was taken
  };
  const Case cases[] = {
      {"nothing held", std::nullopt, {kLeft, kRight}, {1280, 840, std::nullopt, true}, nullptr},
      {"where it was",
       Placement{100, 80, 1200, 800, false, 1},
       {kLeft, kRight},
       {1200, 800, Pos{{100, 80}}, false},
       nullptr},
      {"maximised where it was",
       Placement{100, 80, 1200, 800, true, 1},
       {kLeft, kRight},
       {1200, 800, Pos{{100, 80}}, true},
       nullptr},
      {"on the second monitor",
       Placement{2000, 50, 1000, 700, false, 1},
       {kLeft, kRight},
       {1000, 700, Pos{{2000, 50}}, false},
       nullptr},
      {"its monitor unplugged",
       Placement{2000, 50, 1000, 700, false, 1},
       {kLeft},
       {1280, 840, std::nullopt, true},
       "where the window was left (2000, 50, 1000 by 700 at scale 1) is on no screen now, so it "
       "opens filling the screen"},
      {"maximised, its monitor unplugged",
       Placement{2000, 50, 1000, 700, true, 1.5},
       {kLeft},
       {1280, 840, std::nullopt, true},
       "the window opens maximised, as it was left; its place before that (2000, 50, 1000 by 700 "
       "at scale 1.5) is on no screen now"},
      {"wider and higher than the work area",
       Placement{0, 0, 2500, 1100, false, 1},
       {kLeft},
       {1904, 1000, Pos{{0, 0}}, false},
       nullptr},
      {"never below the least size",
       Placement{0, 0, 1000, 700, false, 1},
       {monitor({0, 0, 800, 600}, {0, 0, 800, 600}, 1, true)},
       {880, 600, Pos{{0, 0}}, false},
       nullptr},
      {"partly off the right edge: pulled in",
       Placement{1700, 300, 1000, 700, false, 1},
       {kLeft},
       {1000, 700, Pos{{904, 300}}, false},
       nullptr},
      {"title above the work area: pulled down",
       Placement{100, -5, 1000, 700, false, 1},
       {kLeft},
       {1000, 700, Pos{{100, 0}}, false},
       nullptr},
      {"title too far above",
       Placement{100, -9, 1000, 700, false, 1},
       {kLeft},
       {1280, 840, std::nullopt, true},
       kNoScreen},
      {"too little left on screen",
       Placement{1801, 100, 1000, 700, false, 1},
       {kLeft},
       {1280, 840, std::nullopt, true},
       kNoScreen},
      {"on a scale-2 monitor",
       Placement{100, 50, 1200, 800, false, 2},
       {monitor({0, 0, 3840, 2160}, {0, 0, 3840, 2160}, 2, true)},
       {1200, 800, Pos{{100, 50}}, false},
       nullptr},
      {"mixed scales take no candidate",
       Placement{1000, 100, 900, 700, false, 1},
       {dense, plain},
       {1280, 840, std::nullopt, true},
       kNoScreen},
      {"an unusable placement",
       Placement{100, 80, 1200, 800, false, 9},
       {kLeft},
       {1280, 840, std::nullopt, true},
       "where the window was left is not a usable place, so it opens filling the screen"},
      {"no monitors",
       Placement{100, 80, 1200, 800, false, 1},
       {},
       {1280, 840, std::nullopt, true},
       "no screen is known now, so the window opens filling the screen"},
  };
  for (const auto& c : cases) {
    LogCapture log;
    const WindowStart start = restore_window(c.held, c.monitors);
    EXPECT_EQ(start.width, c.start.width) << c.name;
    EXPECT_EQ(start.height, c.start.height) << c.name;
    EXPECT_EQ(start.position, c.start.position) << c.name;
    EXPECT_EQ(start.maximize, c.start.maximize) << c.name;
    if (c.said != nullptr) {
      EXPECT_TRUE(log.contains(c.said)) << c.name;
      // Only the one true reason.
      EXPECT_EQ(log.contains(kNoScreen),
                std::string_view(c.said).find("is on no screen now, so") != std::string_view::npos)
          << c.name;
    } else {
      EXPECT_FALSE(log.contains("no screen") || log.contains("usable place")) << c.name;
    }
  }
}

TEST(PlacementFromFrame, RecordsTheFrameOrKeepsTheHeldOneWhenMaximised) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const Placement held{100, 100, 1000, 700, false, 1};
  struct Case {
    const char* name;
    WindowFrame frame;
    std::optional<Placement> held;
    std::optional<Placement> out;
  };
  const Case cases[] = {
      {"normal", {10, 20, 800, 600, false, false, 1}, held, Placement{10, 20, 800, 600, false, 1}},
      {"scaled", {10, 20, 800, 600, false, false, 2}, held, Placement{10, 20, 800, 600, false, 2}},
      {"maximised over the held frame",
       {0, 0, 1920, 1000, true, false, 1},
       held,
       Placement{100, 100, 1000, 700, true, 1}},
      {"maximised on another screen",
       {1920, 0, 1280, 984, true, false, 1},
       held,
       Placement{2060, 142, 1000, 700, true, 1}},
      {"maximised with nothing held",
       {0, 0, 1920, 1040, true, false, 1},
       std::nullopt,
       Placement{320, 100, 1280, 840, true, 1}},
      {"maximised on a small screen with nothing held",
       {0, 0, 1000, 700, true, false, 1},
       std::nullopt,
       Placement{8, 8, 1280, 840, true, 1}},
      {"maximised at scale 2 with nothing held",
       {0, 0, 1920, 1040, true, false, 2},
       std::nullopt,
       Placement{320, 100, 1280, 840, true, 2}},
      {"minimised", {10, 20, 800, 600, false, true, 1}, held, std::nullopt},
      {"hidden at -32000", {-32000, -32000, 800, 600, false, false, 1}, held, std::nullopt},
      {"only x far left",
       {-32000, 0, 800, 600, false, false, 1},
       held,
       Placement{-32000, 0, 800, 600, false, 1}},
      {"no width", {10, 20, 0, 600, false, false, 1}, held, std::nullopt},
      {"not a number", {nan, 20, 800, 600, false, false, 1}, held, std::nullopt},
      {"no scale", {10, 20, 800, 600, false, false, 0}, held, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(placement_from_frame(c.frame, c.held), c.out) << c.name;
}

// The quiet before a save, let through by the test: one wait at a time
// (`pass`), or every wait, earlier or later, once the gate is open. The test
// moves the clock itself.
class Gate {
 public:
  explicit Gate(asio::any_io_executor executor) : channel_(executor, 0) {}
  WindowPlacement::Wait wait() {
    return [this](std::chrono::milliseconds quiet) -> asio::awaitable<void> {
      asked_ = quiet;
      ++waits_;
      auto receive = channel_.async_receive(asio::as_tuple(asio::use_awaitable));
      (void)co_await std::move(receive);
    };
  }
  void open() { channel_.close(); }
  // Ends the wait that waits now, once one does.
  ::testing::AssertionResult pass() {
    return eventually([this] { return channel_.try_send(boost::system::error_code{}); },
                      std::chrono::seconds(20), "a wait to let through");
  }
  int waits() const { return waits_.load(); }
  std::chrono::milliseconds asked() const { return asked_.load(); }

 private:
  asio::experimental::concurrent_channel<void(boost::system::error_code)> channel_;
  std::atomic<int> waits_{0};
  std::atomic<std::chrono::milliseconds> asked_{};
};

class WindowPlacementTest : public ::testing::Test {
 protected:
  WindowPlacement::Parts parts(std::function<void(PlacementFile&)> write = write_placement) {
    WindowPlacement::Parts p;
    p.file = &file_;
    p.executor = rt_.executor();
    p.blocking = &rt_.blocking();
    p.monitors = [] { return std::vector<Monitor>{kLeft, kRight}; };
    p.wait = gate_.wait();
    p.write = [this, write](PlacementFile& f) {
      ++writes_;
      write(f);
    };
    p.clock = &clock_;
    return p;
  }
  void settle(WindowPlacement& placement) {
    testing::run_task(rt_, [&]() -> asio::awaitable<void> { co_await placement.settled(); });
  }
  // The second of quiet passes, and every wait ends.
  void quiet_passes() {
    clock_.advance(kPlacementQuiet);
    gate_.open();
  }

  Runtime rt_;
  TempDir dir_;
  PlacementFile file_{dir_ / "config/window.json", std::nullopt};
  FakeClock clock_;
  Gate gate_{rt_.executor()};
  std::atomic<int> writes_{0};
};

TEST_F(WindowPlacementTest, ABurstOfMovesWritesOnceWithTheFinalFrame) {
  WindowPlacement placement(parts());
  for (int i = 1; i <= 50; ++i) placement.moved({100.0 + i, 80, 1200, 800, false, false, 1});
  placement.moved({100, 80, 1200, 800, false, false, 1});  // and back
  placement.moved({100, 80, 1200, 800, false, false, 1});  // no change: no save
  placement.moved({100, 80, 1200, 800, false, true, 1});   // minimised: nothing
  EXPECT_EQ(placement.moves(), 51u);
  EXPECT_FALSE(std::filesystem::exists(file_.path())) << "nothing before a second of quiet";

  // The second passes once the save waits for it.
  ASSERT_TRUE(
      eventually([&] { return gate_.waits() == 1; }, std::chrono::seconds(20), "the save's wait"));
  quiet_passes();
  settle(placement);
  EXPECT_EQ(gate_.asked(), std::chrono::milliseconds(1000));
  EXPECT_EQ(gate_.waits(), 1) << "one wait for the whole burst";
  EXPECT_EQ(writes_.load(), 1);
  EXPECT_EQ(read_file(file_.path()), placement_to_json({100, 80, 1200, 800, false, 1}));
  EXPECT_FALSE(file_.dirty());

  // Restarting from what was written puts the window back there.
  const WindowStart start = placement.start();
  EXPECT_EQ(start.position, (std::optional<std::pair<int, int>>{{100, 80}}));
  EXPECT_EQ(start.width, 1200);
  EXPECT_FALSE(start.maximize);
}

// A move within the second of quiet puts the save a second after it, with
// the same wait waiting on; a move after the save starts the next burst.
TEST_F(WindowPlacementTest, AMoveDuringTheQuietPutsTheSaveASecondAfterIt) {
  using std::chrono::milliseconds;
  WindowPlacement placement(parts());
  placement.moved({10, 20, 900, 700, false, false, 1});
  ASSERT_TRUE(eventually([&] { return gate_.waits() == 1; }, std::chrono::seconds(20),
                         "the save's first wait"));
  EXPECT_EQ(gate_.asked(), milliseconds(1000));

  clock_.advance(milliseconds(600));
  placement.moved({30, 20, 900, 700, false, false, 1});
  clock_.advance(milliseconds(400));
  ASSERT_TRUE(gate_.pass());
  ASSERT_TRUE(eventually([&] { return gate_.waits() == 2; }, std::chrono::seconds(20),
                         "the wait for the rest of the quiet"));
  EXPECT_EQ(gate_.asked(), milliseconds(600)) << "a second after the later move";
  EXPECT_EQ(writes_.load(), 0) << "nothing while the window has moved within a second";

  clock_.advance(milliseconds(600));
  ASSERT_TRUE(gate_.pass());
  settle(placement);
  EXPECT_EQ(writes_.load(), 1);
  EXPECT_EQ(read_file(file_.path()), placement_to_json({30, 20, 900, 700, false, 1}));

  placement.moved({50, 20, 900, 700, false, false, 1});
  ASSERT_TRUE(eventually([&] { return gate_.waits() == 3; }, std::chrono::seconds(20),
                         "the next burst's wait"));
  EXPECT_EQ(gate_.asked(), milliseconds(1000));
  quiet_passes();
  settle(placement);
  EXPECT_EQ(writes_.load(), 2);
  EXPECT_EQ(read_file(file_.path()), placement_to_json({50, 20, 900, 700, false, 1}));
}

TEST_F(WindowPlacementTest, EachCloseSavesOnceAndTheExitSavesAtOnce) {
  WindowPlacement placement(parts());
  placement.closed();
  settle(placement);
  EXPECT_FALSE(std::filesystem::exists(file_.path())) << "nothing held, nothing written";

  file_.store({10, 20, 900, 700, false, 1});
  placement.closed();
  placement.closed();
  settle(placement);
  EXPECT_EQ(read_file(file_.path()), placement_to_json({10, 20, 900, 700, false, 1}));
  EXPECT_EQ(writes_.load(), 3) << "one save for each close";

  file_.store({30, 20, 900, 700, false, 1});
  placement.save_at_exit();
  EXPECT_EQ(read_file(file_.path()), placement_to_json({30, 20, 900, 700, false, 1}));
  EXPECT_EQ(writes_.load(), 4);
}

// The file is written as another user would, so that a folder without write
// permission refuses it even when the tests run as root.
void write_as_nobody(PlacementFile& file) {
  const uid_t before = static_cast<uid_t>(setfsuid(65534));
  write_placement(file);
  setfsuid(before);
}

TEST_F(WindowPlacementTest, AFolderThatRefusesTheWriteKeepsTheOldFileAndTheChange) {
  const Placement old{5, 5, 1000, 700, false, 1};
  write_file(file_.path(), placement_to_json(old));
  std::filesystem::permissions(dir_.path(), std::filesystem::perms(0755));
  std::filesystem::permissions(file_.path().parent_path(), std::filesystem::perms(0555));
  WindowPlacement placement(parts(write_as_nobody));

  LogCapture log;
  placement.moved({40, 50, 1000, 700, false, false, 1});
  quiet_passes();
  settle(placement);
  EXPECT_TRUE(log.contains("where the window was left was not saved: Permission denied"));
  EXPECT_TRUE(file_.dirty());
  EXPECT_EQ(read_file(file_.path()), placement_to_json(old));

  std::filesystem::permissions(file_.path().parent_path(), std::filesystem::perms(0777));
  placement.closed();
  settle(placement);
  EXPECT_FALSE(file_.dirty());
  EXPECT_EQ(read_file(file_.path()), placement_to_json({40, 50, 1000, 700, false, 1}));
}

}  // namespace
}  // namespace tessavon::shell
