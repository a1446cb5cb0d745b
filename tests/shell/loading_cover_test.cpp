// The loading cover's record of each opening of window "main": the switch,
// hidden builds, the watchdog of a replaced opening, the first screen's
// line, and the reset.

#include "shell/loading_cover.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "support/fake_clock.hpp"
#include "support/log_capture.hpp"

namespace tessavon::shell {
namespace {

using namespace std::chrono_literals;

// A cover whose watchdog waits until the test fires it.
struct Cover {
  Cover() { unsetenv("TESSAVON_NO_LOADING_PAGE"); }
  testing::FakeClock clock;
  std::vector<std::function<void()>> watchdogs;
  LoadingCover cover{
      {[this](std::function<void()> fire) { watchdogs.push_back(std::move(fire)); }, &clock}};
  testing::LogCapture log;

  // The messages of the cover's module, in order.
  std::vector<std::string> lines() const {
    std::vector<std::string> out;
    for (const auto& line : log.lines()) {
      const auto at = line.find("::loading: info: ");
      if (at != std::string::npos) out.push_back(line.substr(at + 17));
    }
    return out;
  }
};

TEST(LoadingCover, AnOpeningWithoutACoverSaysWhyAndArmsNoWatchdog) {
  struct Case {
    bool visible;
    const char* switch_value;  // none: not in the environment
    std::vector<std::string> lines;
  };
  const std::vector<Case> cases = {
      {true, "", {"the window opens without the loading screen (switched off)"}},
      {true, "0", {"the window opens without the loading screen (switched off)"}},
      {false, nullptr, {"the window opens without the loading screen (nobody is looking at it)"}},
      {false, "", {"the window opens without the loading screen (nobody is looking at it)"}},
  };
  for (const auto& c : cases) {
    Cover t;
    if (c.switch_value != nullptr) setenv("TESSAVON_NO_LOADING_PAGE", c.switch_value, 1);
    t.cover.open(c.visible);
    EXPECT_TRUE(t.watchdogs.empty());
    // Nothing to bring down.
    EXPECT_FALSE(t.cover.lower(std::nullopt, CoverReason::not_drawn));
    EXPECT_EQ(t.lines(), c.lines) << c.visible << " " << (c.switch_value ? c.switch_value : "-");
  }
  unsetenv("TESSAVON_NO_LOADING_PAGE");
}

TEST(LoadingCover, TheBuildLowersTheCoverAndTheFirstScreenIsTimedOnce) {
  Cover t;
  t.cover.open(true);
  ASSERT_EQ(t.watchdogs.size(), 1u);
  t.clock.advance(7ms);
  EXPECT_TRUE(t.cover.lower(std::nullopt, CoverReason::not_drawn));
  EXPECT_FALSE(t.cover.lower(std::nullopt, CoverReason::not_drawn));
  t.clock.advance(1200ms);
  t.cover.portal_ready();
  t.cover.portal_ready();
  // The watchdog finds the cover down.
  t.watchdogs[0]();
  EXPECT_EQ(t.lines(), (std::vector<std::string>{
                           "the window opens behind the loading screen",
                           "the loading screen comes down after 7 ms: no loading screen is drawn "
                           "on this desktop",
                           "the website drew its first screen 1207 ms after the window opened",
                       }));
}

TEST(LoadingCover, TheWebsitesWordBringsAStandingCoverDown) {
  Cover t;
  t.cover.open(true);
  t.clock.advance(300ms);
  t.cover.portal_ready();
  EXPECT_EQ(t.lines(), (std::vector<std::string>{
                           "the window opens behind the loading screen",
                           "the website drew its first screen 300 ms after the window opened",
                           "the loading screen comes down after 300 ms: the website drew its first "
                           "screen",
                       }));
}

TEST(LoadingCover, TheWatchdogOfAReplacedOpeningDoesNothing) {
  Cover t;
  t.cover.open(true);
  t.clock.advance(5s);
  t.cover.open(true);
  ASSERT_EQ(t.watchdogs.size(), 2u);
  t.watchdogs[0]();
  EXPECT_FALSE(t.cover.lower(1, CoverReason::time_limit));
  t.clock.advance(20s);
  t.watchdogs[1]();
  EXPECT_EQ(t.lines(), (std::vector<std::string>{
                           "the window opens behind the loading screen",
                           "the window opens behind the loading screen",
                           "the loading screen comes down after 20000 ms: it had been up as long "
                           "as it may be",
                       }));
}

TEST(LoadingCover, AfterAResetTheWebsitesWordLogsNothing) {
  Cover t;
  t.cover.open(true);
  t.cover.reset();
  t.cover.portal_ready();
  t.watchdogs[0]();
  EXPECT_EQ(t.lines(), (std::vector<std::string>{"the window opens behind the loading screen"}));
  // Nor before any opening.
  Cover never;
  never.cover.portal_ready();
  EXPECT_TRUE(never.lines().empty());
}

TEST(LoadingCover, TheTimerWaitFiresOnItsExecutor) {
  boost::asio::io_context io;
  bool fired = false;
  LoadingCover::timer_wait(io.get_executor(), 1ms)([&] { fired = true; });
  EXPECT_FALSE(fired);
  io.run();
  EXPECT_TRUE(fired);
}

}  // namespace
}  // namespace tessavon::shell
