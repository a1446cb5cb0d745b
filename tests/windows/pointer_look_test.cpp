// The pointer read without waiting, against the test desktop's X server: the
// first look only asks, and each later one answers where the previous
// question found the pointer. These move the desktop's pointer, so none runs
// beside them (RUN_SERIAL).

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <utility>

#include "platform/pointer_look.hpp"
#include "support/eventually.hpp"
#include "support/x_tools.hpp"

namespace tessavon {
namespace {

using namespace std::chrono_literals;
using Point = std::optional<std::pair<int, int>>;

void pointer_to(int x, int y) {
  (void)testing::output_of("xdotool mousemove " + std::to_string(x) + " " + std::to_string(y));
}

TEST(PointerLook, EachLookAnswersThePreviousOnesQuestion) {
  if (!std::getenv("TESSAVON_DESKTOP_SESSION")) GTEST_SKIP() << "needs scripts/with-desktop";
  auto look = platform::open_pointer_look();
  ASSERT_NE(look, nullptr);
  pointer_to(40, 50);
  EXPECT_EQ(look->look(), Point{}) << "the first look has nothing asked before it";
  // Once the pointer stands still, a look sees it where it stands.
  for (const auto& at : {std::pair{40, 50}, std::pair{300, 200}, std::pair{0, 0}}) {
    pointer_to(at.first, at.second);
    Point seen;
    EXPECT_TRUE(testing::eventually(
        [&] {
          seen = look->look();
          return seen == Point{at};
        },
        30s, "the pointer's place",
        [&] {
          return seen ? std::to_string(seen->first) + "," + std::to_string(seen->second) : "none";
        }));
  }
}

TEST(PointerLook, NoXServerGivesNone) {
  EXPECT_EQ(platform::open_pointer_look(":4321"), nullptr);
}

}  // namespace
}  // namespace tessavon
