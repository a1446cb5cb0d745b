#include "state/placement.hpp"

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

namespace tessavon {
namespace {

using testing::read_file;
using testing::TempDir;
using testing::write_file;

TEST(Placement, JsonIsGoldenAndReadsBack) {
  const Placement p{-120.5, 40, 1280, 840, true, 1.25};
  EXPECT_EQ(placement_to_json(p), R"({
  "x": -120.5,
  "y": 40.0,
  "width": 1280.0,
  "height": 840.0,
  "maximized": true,
  "scale": 1.25
})");
  EXPECT_EQ(placement_from_text(placement_to_json(p)), p);
  const Placement odd{0.1, 1.0 / 3, 1e-300 + 1, 7e22, false, 2};
  EXPECT_EQ(placement_from_text(placement_to_json(odd)), odd) << "shortest exact form";
}

TEST(Placement, UsableOnlyWithFiniteSizeAndScaleInRange) {
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    Placement p;
    bool usable;
  };
  const std::vector<Case> cases = {
      {{0, 0, 1, 1, false, 0.25}, true},     {{-5000, -5000, 800, 600, false, 8}, true},
      {{0, 0, 0.5, 600, false, 1}, false},   {{0, 0, 800, 0, false, 1}, false},
      {{0, 0, 800, 600, false, 0.2}, false}, {{0, 0, 800, 600, false, 9}, false},
      {{nan, 0, 800, 600, false, 1}, false}, {{0, inf, 800, 600, false, 1}, false},
      {{0, 0, 800, 600, false, nan}, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(placement_usable(c.p), c.usable) << placement_to_json(c.p);
  }
}

TEST(Placement, ReadingGivesNoneForAnythingButAUsableRecord) {
  const std::string good = R"({"x":1,"y":2,"width":800,"height":600,"maximized":false,"scale":1)";
  struct Case {
    const char* name;
    std::string text;
    bool read;
  };
  const std::vector<Case> cases = {
      {"good", good + "}", true},
      {"extra key", good + R"(,"display":"DP-1"})", true},
      {"missing key", R"({"x":1,"y":2,"width":800,"height":600,"scale":1})", false},
      {"trailing text", good + "} x", false},
      {"text number", R"({"x":"1","y":2,"width":800,"height":600,"maximized":false,"scale":1})",
       false},
      {"scale too small", R"({"x":1,"y":2,"width":800,"height":600,"maximized":false,"scale":0.2})",
       false},
      {"width 0", R"({"x":1,"y":2,"width":0,"height":600,"maximized":false,"scale":1})", false},
      {"empty", "", false},
  };
  TempDir dir;
  for (const auto& c : cases) {
    write_file(dir / "window.json", c.text);
    EXPECT_EQ(read_placement(dir / "window.json").has_value(), c.read) << c.name;
  }
  EXPECT_FALSE(read_placement(dir / "absent.json"));
  EXPECT_FALSE(read_placement(dir.path())) << "a folder in its place";
}

TEST(PlacementFile, WritesOnlyWhenChangedAndRetriesAfterAFailure) {
  TempDir dir;
  PlacementFile file(dir / "config/window.json", std::nullopt);
  write_placement(file);
  EXPECT_FALSE(std::filesystem::exists(file.path())) << "nothing held, nothing written";

  const Placement p{10, 20, 800, 600, false, 1};
  EXPECT_TRUE(file.store(p));
  EXPECT_FALSE(file.store(p)) << "the same frame again is no change";
  write_placement(file);
  EXPECT_EQ(read_file(file.path()), placement_to_json(p));
  EXPECT_FALSE(file.dirty());

  std::filesystem::remove(file.path());
  write_placement(file);
  EXPECT_FALSE(std::filesystem::exists(file.path())) << "clean: not written again";

  // A failed write keeps the placement unwritten for the next save.
  TempDir other;
  write_file(other / "taken", "a file where the folder should be");
  PlacementFile blocked(other / "taken/window.json", p);
  blocked.store(Placement{0, 0, 900, 700, true, 2});
  testing::LogCapture logs;
  write_placement(blocked);
  EXPECT_TRUE(logs.contains("where the window was left was not saved: Not a directory"));
  EXPECT_TRUE(blocked.dirty());
  std::filesystem::remove(other / "taken");
  write_placement(blocked);
  EXPECT_EQ(read_placement(blocked.path()), (Placement{0, 0, 900, 700, true, 2}));
  EXPECT_FALSE(blocked.dirty());
}

}  // namespace
}  // namespace tessavon
