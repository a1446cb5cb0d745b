// The floating bar's reckoning without a desktop: where it opens, how it
// grows and shrinks, and what its pointer watch tells the page pass by pass
// under a stepped clock. The window itself is tested under the window
// manager in tests/windows/.

#include "shell/windows/bar_window.hpp"

#include <gtest/gtest.h>

#include <string_view>

namespace tessavon::shell {
namespace {

using platform::Monitor;
using platform::PixelRect;
using namespace std::chrono_literals;
// How far an opening moves the bar towards the middle.
constexpr int kShift = kBarOpenWidth - kBarSize;

TEST(BarPlacement, SixteenPointsInFromTheWorkAreasRightAndBottomInPoints) {
  struct Case {
    const char* name;
    std::vector<Monitor> monitors;
    std::pair<int, int> expected;
  };
  const PixelRect screen{0, 0, 1440, 900};
  const std::vector<Case> cases = {
      {"a work area below a 25-point panel",
       {{"", screen, {0, 25, 1440, 875}, 1, true}},
       {1360, 820}},
      {"the same at scale 2: the monitors come in pixels",
       {{"", {0, 0, 2880, 1800}, {0, 50, 2880, 1750}, 2, true}},
       {1360, 820}},
      {"the primary one, not the first",
       {{"", {1440, 0, 1920, 1080}, {1440, 0, 1920, 1080}, 1, false},
        {"", screen, {0, 25, 1440, 875}, 1, true}},
       {1360, 820}},
      {"no primary: the first", {{"", screen, {100, 0, 1340, 900}, 1, false}}, {1360, 820}},
      {"a work area too small keeps its corner",
       {{"", screen, {10, 20, 50, 40}, 1, true}},
       {10, 20}},
      {"no monitor", {}, {1200, 900}},
      {"a broken scale", {{"", screen, {0, 25, 1440, 875}, 0, true}}, {1200, 900}},
  };
  for (const auto& c : cases) EXPECT_EQ(bar_placement(c.monitors), c.expected) << c.name;
}

TEST(BarExpand, OpensTowardsTheAskedSideOnlyFromClosedAndClosesOnlyWhenOpen) {
  struct Case {
    const char* name;
    BarState state;
    bool expanded, left;
    std::optional<BarState> expected;
  };
  const std::vector<Case> cases = {
      {"open to the left", BarState::Closed, true, true, BarState::OpenLeft},
      {"open to the right", BarState::Closed, true, false, BarState::OpenRight},
      {"close from the left", BarState::OpenLeft, false, false, BarState::Closed},
      {"close from the right", BarState::OpenRight, false, true, BarState::Closed},
      {"open while open to the right, towards the left", BarState::OpenRight, true, true,
       std::nullopt},
      {"open while open to the left", BarState::OpenLeft, true, false, std::nullopt},
      {"close while closed", BarState::Closed, false, false, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(bar_expand_step(c.state, c.expanded, c.left), c.expected) << c.name;
  }
}

// Every frame the bar shows at lies wholly inside a monitor's work area:
// at its place where it fits there, moved the least it takes where not.
TEST(BarFrameOnScreen, OpenLeftKeepsTheSquaresRightEdgeAndEveryFrameLiesInAWorkArea) {
  struct Case {
    const char* name;
    std::pair<int, int> square;
    BarState state;
    std::vector<Monitor> monitors;
    BarFrame expected;
  };
  // A 1920 x 1080 screen with a 40-pixel panel at its foot; one at scale 2.
  const Monitor wide{"", {0, 0, 1920, 1080}, {0, 0, 1920, 1040}, 1, true};
  const Monitor doubled{"", {0, 0, 3840, 2160}, {0, 0, 3840, 2080}, 2, true};
  // A second monitor on the right, taller.
  const Monitor right{"", {1920, 0, 1280, 1200}, {1920, 0, 1280, 1200}, 1, false};
  const std::vector<Case> cases = {
      {"closed in the corner", {1840, 960}, BarState::Closed, {wide}, {1840, 960, 64, 64}},
      {"open to the left: its right edge stays",
       {1840, 960},
       BarState::OpenLeft,
       {wide},
       {1840 - kShift, 960, kBarOpenWidth, 64}},
      {"open to the right", {100, 960}, BarState::OpenRight, {wide}, {100, 960, kBarOpenWidth, 64}},
      {"open to the right past the edge: moved in",
       {1840, 960},
       BarState::OpenRight,
       {wide},
       {1920 - kBarOpenWidth, 960, kBarOpenWidth, 64}},
      {"the open frame's place taken for the square's (off the right edge)",
       {1840 + kShift, 960},
       BarState::Closed,
       {wide},
       {1856, 960, 64, 64}},
      {"wholly off the screen to the right",
       {2426, 1000},
       BarState::Closed,
       {wide},
       {1856, 976, 64, 64}},
      {"above and left of the screen", {-500, -80}, BarState::Closed, {wide}, {0, 0, 64, 64}},
      {"over the panel", {900, 1030}, BarState::Closed, {wide}, {900, 976, 64, 64}},
      {"in points at scale 2", {1900, 1030}, BarState::Closed, {doubled}, {1856, 976, 64, 64}},
      {"on the second monitor, where it fits",
       {2500, 1100},
       BarState::Closed,
       {wide, right},
       {2500, 1100, 64, 64}},
      {"across both: onto the one that holds more of it",
       {1900, 500},
       BarState::Closed,
       {wide, right},
       {1920, 500, 64, 64}},
      {"below the first, beside the second's foot: onto the nearest",
       {1000, 1150},
       BarState::Closed,
       {wide, right},
       {1000, 976, 64, 64}},
      {"a work area narrower than the open bar: from its left edge",
       {700, 500},
       BarState::OpenLeft,
       {Monitor{"", {0, 0, 600, 800}, {0, 0, 600, 800}, 1, true}},
       {0, 500, kBarOpenWidth, 64}},
      {"no monitor: as it is", {2426, 1000}, BarState::Closed, {}, {2426, 1000, 64, 64}},
      {"a broken scale: as it is",
       {2426, 1000},
       BarState::Closed,
       {Monitor{"", {0, 0, 1920, 1080}, {0, 0, 1920, 1040}, 0, true}},
       {2426, 1000, 64, 64}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(bar_frame_on_screen(c.square, c.state, c.monitors), c.expected) << c.name;
  }
}

// The watch pass by pass: the frame read only near the pointer, while open,
// or each second; mouseenter on arrival and once a second inside; one
// mouseleave on leaving; the left edge pushed on a change, on entering, or
// each second.
class Watch : public ::testing::Test {
 protected:
  using Clock = BarHover::Clock;
  struct Seen {
    bool read = false;
    BarHover::Pushes pushes;
  };
  Seen step(std::chrono::milliseconds by, std::optional<std::pair<int, int>> pointer) {
    now += by;
    Seen seen;
    if (hover.needs_frame(now, pointer)) {
      seen.read = true;
      hover.frame_read(now, frame, asked.value_or(frame.at.width));
    }
    seen.pushes = hover.pass(now, pointer);
    return seen;
  }
  Clock::time_point now{};
  BarHover hover{now};
  BarHover::Frame frame{true, {1360, 820, 64, 64}};
  std::optional<int> asked;  // the width the bar asked for; none: the frame's own
  const std::pair<int, int> far{100, 100};
  const std::pair<int, int> on{1380, 840};
};

TEST_F(Watch, FarFromTheBarItReadsOnceASecondAndPushesOnlyOnChange) {
  auto first = step(100ms, far);
  EXPECT_TRUE(first.read);
  EXPECT_EQ(first.pushes.screen_x, 1360);
  EXPECT_EQ(first.pushes.event, nullptr);
  int reads = 0;
  int pushes = 0;
  for (int i = 0; i < 20; ++i) {
    auto seen = step(100ms, far);
    reads += seen.read;
    pushes += seen.pushes.screen_x.has_value();
    EXPECT_EQ(seen.pushes.event, nullptr);
  }
  EXPECT_EQ(reads, 2);   // at 1 s and 2 s
  EXPECT_EQ(pushes, 2);  // the same x, once a second
  // Dragged elsewhere: the next read pushes the new edge at once.
  frame.at.x = 900;
  EXPECT_EQ(step(1000ms, far).pushes.screen_x, 900);
  auto moved = step(0ms, far);
  EXPECT_FALSE(moved.pushes.screen_x.has_value()) << "pushed twice for one move";
}

TEST_F(Watch, RestingOnTheBarEntersOnceASecondAndLeavingLeavesOnce) {
  (void)step(100ms, far);
  auto arrive = step(100ms, on);
  EXPECT_TRUE(arrive.read);
  EXPECT_STREQ(arrive.pushes.event, kBarEnterScript);
  EXPECT_EQ(arrive.pushes.screen_x, 1360);
  int enters = 0;
  for (int i = 0; i < 30; ++i) {  // three seconds on the bar
    auto seen = step(100ms, on);
    EXPECT_TRUE(seen.read) << "near the pointer the frame is read every pass";
    if (seen.pushes.event != nullptr) {
      EXPECT_STREQ(seen.pushes.event, kBarEnterScript);
      ++enters;
    }
  }
  EXPECT_EQ(enters, 3);
  int leaves = 0;
  for (int i = 0; i < 20; ++i) {
    auto seen = step(100ms, far);
    if (seen.pushes.event != nullptr) {
      EXPECT_STREQ(seen.pushes.event, kBarLeaveScript);
      ++leaves;
    }
  }
  EXPECT_EQ(leaves, 1);
}

TEST_F(Watch, AHiddenBarIsNeverEnteredAndAnOpenOneNeverPushed) {
  frame.visible = false;
  for (int i = 0; i < 5; ++i) EXPECT_EQ(step(100ms, on).pushes.event, nullptr);
  frame = {true, {1360 - kShift, 820, kBarOpenWidth, 64}};
  auto open = step(1000ms, on);
  EXPECT_STREQ(open.pushes.event, kBarEnterScript);
  EXPECT_FALSE(open.pushes.screen_x.has_value());
  EXPECT_TRUE(step(100ms, far).read) << "an open bar is read every pass";
  // No pointer known: nothing is said.
  EXPECT_EQ(step(100ms, std::nullopt).pushes.event, nullptr);
}

// Stepped aside under the pointer, the bar's page hears it left, once; the
// watch then rests, and a bar hidden far from the pointer hears nothing.
TEST_F(Watch, ABarHiddenUnderThePointerIsLeftOnce) {
  (void)step(100ms, far);
  EXPECT_STREQ(step(100ms, on).pushes.event, kBarEnterScript);
  EXPECT_STREQ(hover.hidden(), kBarLeaveScript);
  EXPECT_EQ(hover.hidden(), nullptr);
  BarHover away{now};
  (void)away.pass(now, far);
  EXPECT_EQ(away.hidden(), nullptr);
}

// Opening towards the middle moves the window and widens it; the place is
// read from the server at once and the size only once the toolkit hears it.
// A frame moved but not yet widened leaves the pointer outside it: it is not
// taken, so the page hears no mouseleave, until the width follows (or a
// second has passed, should the window never take it).
TEST_F(Watch, ABarMovedButNotYetWidenedIsNotTakenUntilItsWidthFollows) {
  (void)step(100ms, far);
  EXPECT_STREQ(step(100ms, on).pushes.event, kBarEnterScript);
  asked = kBarOpenWidth;
  frame.at.x = 1360 - kShift;  // moved, still 64 wide: the pointer is off it
  for (int i = 0; i < 5; ++i) {
    auto seen = step(100ms, on);
    EXPECT_TRUE(seen.read);
    EXPECT_EQ(seen.pushes.event, nullptr) << "left a bar that was only half moved";
  }
  frame.at.width = kBarOpenWidth;
  EXPECT_EQ(step(100ms, on).pushes.event, nullptr);  // still inside: nothing to say

  // A width never taken: after a second the frame read stands.
  asked = 64;
  frame.at.x = 100;
  int passes = 0;
  bool left = false;
  while (!left && passes < 20) {
    const char* heard = step(100ms, on).pushes.event;
    left = heard != nullptr && std::string_view(heard) == kBarLeaveScript;
    ++passes;
  }
  EXPECT_TRUE(left);
  EXPECT_EQ(passes, 11);  // the first read and a second after it
}

}  // namespace
}  // namespace tessavon::shell
