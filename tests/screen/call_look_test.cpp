#include "screen/call_look.hpp"

#include <numeric>

#include <gtest/gtest.h>

#include "support/solid_picture.hpp"

namespace tessavon::screen {
namespace {

using platform::DisplayInfo;
using platform::WindowInfo;

WindowInfo window(double x, double y, double w, double h, std::string owner, std::string title,
                  std::uint32_t number = 7, std::int32_t pid = 200) {
  WindowInfo info;
  info.x = x;
  info.y = y;
  info.width = w;
  info.height = h;
  info.owner_name = std::move(owner);
  info.title = std::move(title);
  info.number = number;
  info.owner_pid = pid;
  return info;
}

const DisplayInfo kDisplay{0, 0, 1920, 1080, 1, true};

TEST(CallLookTest, OnlyTheMeetingsOwnWindowIsLookedAt) {
  const std::optional<std::string> code = "abc-defg-hij";
  struct Case {
    const char* what;
    std::string owner;
    std::string title;
    CallApp app;
    std::optional<std::string> code;
    bool meeting;
  };
  const Case cases[] = {
      {"a Zoom meeting", "zoom", "Zoom Meeting", CallApp::Zoom, std::nullopt, true},
      {"a Zoom webinar, blanks around", "Zoom", "  Zoom Webinar ID 123 ", CallApp::Zoom,
       std::nullopt, true},
      {"Zoom's main window", "zoom", "Zoom Workplace", CallApp::Zoom, std::nullopt, false},
      {"just Zoom", "zoom", "Zoom", CallApp::Zoom, std::nullopt, false},
      {"a Zoom title of another owner", "firefox", "Zoom Meeting", CallApp::Zoom, std::nullopt,
       false},
      {"the Meet tab of the call", "Google-chrome", "Meet - abc-defg-hij - Google Chrome",
       CallApp::Meet, code, true},
      {"any Meet tab without a code", "firefox", "Meet - xyz-abcd-efg", CallApp::Meet, std::nullopt,
       true},
      {"the Meet tab of another call", "Google-chrome", "Meet - xyz-abcd-efg", CallApp::Meet, code,
       false},
      {"Meet inside a web view", "webview-app", "Meet - abc-defg-hij", CallApp::Meet, code, false},
      {"Meet's page outside a browser", "slack", "Meet - abc-defg-hij", CallApp::Meet, code, false},
      {"a browser without a code", "chromium", "Meet - Google Chrome", CallApp::Meet, std::nullopt,
       false},
      {"Teams is never looked at", "teams", "Microsoft Teams meeting", CallApp::Teams, std::nullopt,
       false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_meeting_window(window(0, 0, 800, 600, c.owner, c.title), c.app, c.code), c.meeting)
        << c.what;
  }
}

TEST(CallLookTest, TheCutIsTheWindowClippedToItsDisplayLessAMeetTabsBarsAndNoneUnder200Pixels) {
  struct Case {
    const char* what;
    WindowInfo w;
    std::uint32_t pw;
    std::uint32_t ph;
    bool meet;
    std::optional<PixelBox> cut;
  };
  const Case cases[] = {
      {"a Zoom window as it is", window(100, 50, 800, 600, "", ""), 1920, 1080, false,
       PixelBox{100, 50, 800, 600}},
      {"a Meet window without its top 120 points", window(100, 50, 800, 600, "", ""), 1920, 1080,
       true, PixelBox{100, 170, 800, 480}},
      {"a full-screen Meet window keeps its top rows", window(0, 0, 1920, 1080, "", ""), 1920, 1080,
       true, PixelBox{0, 0, 1920, 1080}},
      {"half a point off still fills the display", window(0.5, 0.4, 1919.4, 1079.5, "", ""), 1920,
       1080, true, PixelBox{1, 0, 1919, 1080}},
      {"partly off the display: cut at its edges", window(-300, 900, 800, 600, "", ""), 1920, 1080,
       false, std::nullopt},
      {"partly off, tall enough", window(-300, 700, 800, 600, "", ""), 1920, 1080, false,
       PixelBox{0, 700, 500, 380}},
      {"250 x 150 at 2 pixels a point", window(10, 10, 250, 150, "", ""), 3840, 2160, false,
       PixelBox{20, 20, 500, 300}},
      {"250 x 150 at 1 pixel a point", window(10, 10, 250, 150, "", ""), 1920, 1080, false,
       std::nullopt},
      {"a Meet bar at 2 pixels a point", window(10, 10, 400, 400, "", ""), 3840, 2160, true,
       PixelBox{20, 260, 800, 560}},
      {"at half a pixel a point", window(0, 0, 1000, 1000, "", ""), 960, 540, false,
       PixelBox{0, 0, 500, 500}},
      {"off the display", window(2000, 0, 800, 600, "", ""), 1920, 1080, false, std::nullopt},
      {"no picture", window(0, 0, 800, 600, "", ""), 0, 1080, false, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(call_cut(c.w, kDisplay, c.pw, c.ph, c.meet), c.cut) << c.what;
  }
}

TEST(CallLookTest, TheGridIsTheMeanGreyOfEachCell) {
  // A uniform grey: 576 equal values; luma weights sum to 1000.
  const Grid grey = call_grid(testing::solid_picture(640, 360, 90, 90, 90));
  ASSERT_EQ(grey.size(), kGridCells);
  EXPECT_TRUE(std::all_of(grey.begin(), grey.end(), [](std::uint8_t v) { return v == 90; }));

  // Pure red, green and blue: their weights.
  EXPECT_EQ(call_grid(testing::solid_picture(64, 36, 0, 0, 255))[0], 76);   // 255 x 299 / 1000
  EXPECT_EQ(call_grid(testing::solid_picture(64, 36, 0, 255, 0))[0], 149);  // 255 x 587 / 1000
  EXPECT_EQ(call_grid(testing::solid_picture(64, 36, 255, 0, 0))[0], 29);   // 255 x 114 / 1000

  // A gradient across 64 columns: each cell holds two columns, 2c and 2c + 1,
  // of grey 4 x column: its mean is 8c + 2.
  platform::ScreenPicture ramp = testing::solid_picture(64, 36, 0, 0, 0);
  for (std::uint32_t y = 0; y < 36; ++y) {
    for (std::uint32_t x = 0; x < 64; ++x) {
      std::uint8_t* px = ramp.pixels.data() + (y * 64 + x) * 4;
      px[0] = px[1] = px[2] = static_cast<std::uint8_t>(4 * x);
    }
  }
  const Grid cells = call_grid(ramp);
  for (std::uint32_t r = 0; r < kGridRows; ++r) {
    for (std::uint32_t c = 0; c < kGridColumns; ++c) {
      ASSERT_EQ(cells[r * kGridColumns + c], 8 * c + 2) << r << ", " << c;
    }
  }

  // Fewer columns than cells: each cell still reads one column.
  const Grid narrow = call_grid(testing::solid_picture(20, 10, 50, 50, 50));
  EXPECT_TRUE(std::all_of(narrow.begin(), narrow.end(), [](std::uint8_t v) { return v == 50; }));
  // A picture whose bytes are short gives nothing to look at.
  platform::ScreenPicture short_one = testing::solid_picture(64, 36, 9, 9, 9);
  short_one.pixels.resize(100);
  const Grid empty = call_grid(short_one);
  EXPECT_TRUE(std::all_of(empty.begin(), empty.end(), [](std::uint8_t v) { return v == 0; }));
}

// A desktop of listed windows and one display, whose pictures are grey.
class LookTest : public ::testing::Test {
 protected:
  LookDesktop desktop() {
    LookDesktop d;
    d.windows = [this] {
      ++listings;
      return listings == 1 ? first : (second ? *second : first);
    };
    d.displays = [this] { return displays; };
    d.picture = [this](const platform::PixelRect& area) -> Result<platform::TakenPicture> {
      asked.push_back(area);
      if (picture_error) return fail(*picture_error);
      return platform::TakenPicture{
          testing::solid_picture(static_cast<std::uint32_t>(area.width),
                                 static_cast<std::uint32_t>(area.height), 120, 120, 120),
          0};
    };
    d.own_pid = kOwn;
    return d;
  }

  static constexpr std::int32_t kOwn = 100;
  std::vector<WindowInfo> first{window(100, 100, 800, 600, "zoom", "Zoom Meeting")};
  std::optional<std::vector<WindowInfo>> second;
  std::vector<DisplayInfo> displays{kDisplay};
  std::optional<std::string> picture_error;
  int listings = 0;
  std::vector<platform::PixelRect> asked;
};

TEST_F(LookTest, AZoomMeetingInFrontIsCutOutOfTheScreenAndGridded) {
  const auto look = look_at_call(CallApp::Zoom, std::nullopt, desktop());
  ASSERT_TRUE(look);
  EXPECT_EQ(asked, (std::vector<platform::PixelRect>{{100, 100, 800, 600}}));
  EXPECT_EQ(look->picture.width, 800u);
  EXPECT_EQ(look->picture.height, 600u);
  EXPECT_EQ(look->grid, Grid(kGridCells, 120));
  EXPECT_EQ(listings, 2) << "the front window is asked again after the picture";
}

TEST_F(LookTest, AWindowWiderThan1920IsReadWholeAndScaledDownTo1920) {
  displays = {DisplayInfo{0, 0, 3840, 2160, 1, true}};
  first = {window(0, 0, 3840, 2160, "zoom", "Zoom Meeting")};
  const auto look = look_at_call(CallApp::Zoom, std::nullopt, desktop());
  ASSERT_TRUE(look);
  EXPECT_EQ(asked, (std::vector<platform::PixelRect>{{0, 0, 3840, 2160}}));
  EXPECT_EQ(look->picture.width, 1920u);
  EXPECT_EQ(look->picture.height, 1080u);
  EXPECT_EQ(look->grid, Grid(kGridCells, 120));
}

TEST_F(LookTest, NoLookWhenTheCallIsNotPlainlyInFront) {
  struct Case {
    const char* what;
    std::vector<WindowInfo> first;
    std::optional<std::vector<WindowInfo>> second;
    std::optional<std::string> picture_error;
    bool pictured;
  };
  const WindowInfo zoom = window(100, 100, 800, 600, "zoom", "Zoom Meeting");
  const WindowInfo editor = window(0, 0, 1000, 800, "code", "notes", 9);
  const WindowInfo own_bar = window(700, 120, 300, 60, "tessavon", "bar", 3, kOwn);
  const WindowInfo own_aside = window(1500, 900, 300, 60, "tessavon", "bar", 3, kOwn);
  const Case cases[] = {
      {"the call behind another window", {editor, zoom}, std::nullopt, std::nullopt, false},
      {"a window switch during the picture", {zoom}, std::vector{editor, zoom}, std::nullopt, true},
      {"the call gone during the picture", {zoom}, std::vector<WindowInfo>{}, std::nullopt, true},
      {"the program's bar over the call", {own_bar, zoom}, std::nullopt, std::nullopt, false},
      {"a picture that fails",
       {zoom},
       std::nullopt,
       "The screen could not be read. Try again.",
       true},
      {"no window at all", {}, std::nullopt, std::nullopt, false},
  };
  for (const auto& c : cases) {
    first = c.first;
    second = c.second;
    picture_error = c.picture_error;
    listings = 0;
    asked.clear();
    EXPECT_FALSE(look_at_call(CallApp::Zoom, std::nullopt, desktop())) << c.what;
    EXPECT_EQ(!asked.empty(), c.pictured) << c.what;
  }
  // The program's bar elsewhere on the screen spoils nothing.
  first = {own_aside, zoom};
  second.reset();
  picture_error.reset();
  EXPECT_TRUE(look_at_call(CallApp::Zoom, std::nullopt, desktop()));
  // A window whose centre lies on no display.
  displays = {DisplayInfo{2000, 0, 1920, 1080, 2, false}};
  first = {zoom};
  EXPECT_FALSE(look_at_call(CallApp::Zoom, std::nullopt, desktop()));
}

}  // namespace
}  // namespace tessavon::screen
