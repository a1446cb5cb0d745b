// Where the "Back to your work" card stands, without a desktop: its
// bottom-right corner 16 points in from the primary monitor's work area, and
// the whole card inside it whatever height its page asks for.

#include "shell/windows/resume_window.hpp"

#include <gtest/gtest.h>

namespace tessavon::shell {
namespace {

using platform::Monitor;

TEST(CardFrame, SixteenPointsInFromTheWorkAreasCornerAndWhollyInsideIt) {
  struct Case {
    const char* name;
    std::optional<Monitor> primary;
    int height;
    PointFrame expected;
  };
  // A 1920 x 1080 screen with a 40-pixel panel at its foot.
  const Monitor full_hd{"", {0, 0, 1920, 1080}, {0, 0, 1920, 1040}, 1, true};
  const std::vector<Case> cases = {
      {"the first height", full_hd, kCardHeight, {1920 - 16 - 380, 1040 - 16 - 360, 380, 360}},
      {"the tallest", full_hd, kCardMostHeight, {1524, 1040 - 16 - 640, 380, 640}},
      {"in points at scale 2",
       Monitor{"", {0, 0, 3840, 2160}, {0, 0, 3840, 2080}, 2, true},
       kCardHeight,
       {1524, 664, 380, 360}},
      {"a work area that does not start at the screen's corner",
       Monitor{"", {1920, 0, 1280, 1024}, {1920, 30, 1280, 994}, 1, true},
       500,
       {3200 - 16 - 380, 1024 - 16 - 500, 380, 500}},
      {"a low screen: the tallest card is cut to what it holds",
       Monitor{"", {0, 0, 1024, 600}, {0, 0, 1024, 552}, 1, true},
       kCardMostHeight,
       {1024 - 16 - 380, 16, 380, 552 - 32}},
      {"a narrow work area: the card is as wide as it holds",
       Monitor{"", {0, 0, 360, 640}, {0, 0, 360, 640}, 1, true},
       200,
       {16, 640 - 16 - 200, 360 - 32, 200}},
      {"no monitor", std::nullopt, 400, {16, 16, 380, 400}},
      {"a broken scale",
       Monitor{"", {0, 0, 1920, 1080}, {0, 0, 1920, 1040}, 0, true},
       400,
       {16, 16, 380, 400}},
  };
  for (const auto& c : cases) EXPECT_EQ(card_frame(c.primary, c.height), c.expected) << c.name;
}

}  // namespace
}  // namespace tessavon::shell
