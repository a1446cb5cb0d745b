#include "platform/screen.hpp"

#include <atomic>
#include <cstdlib>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/eventually.hpp"
#include "support/log_capture.hpp"
#include "support/private_x.hpp"

namespace tessavon::platform {
namespace {

// Another client of the X server: windows filled with one colour each.
class Painter {
 public:
  explicit Painter(const std::string& display) : conn_(xcb_connect(display.c_str(), nullptr)) {
    screen_ = xcb_setup_roots_iterator(xcb_get_setup(conn_)).data;
  }
  ~Painter() { xcb_disconnect(conn_); }

  xcb_window_t window(std::int16_t x, std::int16_t y, std::uint16_t w, std::uint16_t h,
                      std::uint32_t colour) {
    const xcb_window_t id = xcb_generate_id(conn_);
    const std::uint32_t values[] = {colour, 1};  // background, override-redirect
    xcb_create_window(conn_, XCB_COPY_FROM_PARENT, id, screen_->root, x, y, w, h, 0,
                      XCB_WINDOW_CLASS_INPUT_OUTPUT, screen_->root_visual,
                      XCB_CW_BACK_PIXEL | XCB_CW_OVERRIDE_REDIRECT, values);
    map(id);
    return id;
  }
  // Each returns once the server has done it.
  void map(xcb_window_t id) {
    xcb_map_window(conn_, id);
    sync();
  }
  void unmap(xcb_window_t id) {
    xcb_unmap_window(conn_, id);
    sync();
  }
  bool viewable(xcb_window_t id) {
    auto* reply =
        xcb_get_window_attributes_reply(conn_, xcb_get_window_attributes(conn_, id), nullptr);
    const bool shown = reply != nullptr && reply->map_state == XCB_MAP_STATE_VIEWABLE;
    std::free(reply);
    return shown;
  }

 private:
  void sync() { std::free(xcb_get_input_focus_reply(conn_, xcb_get_input_focus(conn_), nullptr)); }

  xcb_connection_t* conn_;
  xcb_screen_t* screen_ = nullptr;
};

// The pixel at (x, y) as blue, green, red, alpha.
std::vector<int> pixel(const ScreenPicture& p, std::uint32_t x, std::uint32_t y) {
  const std::size_t at = (static_cast<std::size_t>(y) * p.width + x) * 4;
  return {p.pixels[at], p.pixels[at + 1], p.pixels[at + 2], p.pixels[at + 3]};
}

// A 3200 x 1080 screen that xrandr splits into a primary 1920 x 1080 monitor
// and, on its right, one of an odd 333 x 201.
class ScreenTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::getenv("TESSAVON_DESKTOP_SESSION")) GTEST_SKIP() << "needs scripts/with-desktop";
    ASSERT_TRUE(x_.ready()) << x_.error();
    ASSERT_EQ(xrandr("--setmonitor '*Left' 1920/508x1080/286+0+0 screen"), 0);
    ASSERT_EQ(xrandr("--setmonitor Odd 333/88x201/53+1920+0 none"), 0);
    displays_ = list_displays(x_.display());
    ASSERT_EQ(displays_.size(), 2u);
  }

  int xrandr(const std::string& args) {
    return std::system(("DISPLAY=" + x_.display() + " xrandr " + args + " >/dev/null").c_str());
  }

  testing::PrivateX x_{"3200x1080x24"};
  std::vector<DisplayInfo> displays_;
};

TEST_F(ScreenTest, ListsTheDisplaysInTheServersOrderWithTheMainOne) {
  EXPECT_EQ(displays_[1].x, 1920);
  EXPECT_EQ(displays_[1].width, 333);
  EXPECT_EQ(displays_[1].height, 201);
  EXPECT_FALSE(displays_[1].main);
  EXPECT_EQ(displays_[0].x, 0);
  EXPECT_EQ(displays_[0].width, 1920);
  EXPECT_TRUE(displays_[0].main);
  EXPECT_NE(displays_[1].id, displays_[0].id);
  // The same displays keep their ids.
  EXPECT_EQ(list_displays(x_.display()), displays_);
  EXPECT_EQ(display_pixel_size(displays_[1]), (std::pair<std::uint32_t, std::uint32_t>{333, 201}));
}

TEST_F(ScreenTest, AnotherClientsWindowComesBackAsExactBytesWithTightRows) {
  Painter painter(x_.display());
  painter.window(1920 + 5, 7, 11, 13, 0x00abcdef);
  painter.window(300, 200, 40, 30, 0x00123456);

  auto odd = screen_picture(displays_[1].id, {}, x_.display());
  ASSERT_TRUE(odd.ok()) << odd.error();
  const ScreenPicture& p = odd.value().picture;
  ASSERT_EQ(p.width, 333u);
  ASSERT_EQ(p.height, 201u);
  ASSERT_EQ(p.pixels.size(), 333u * 201u * 4u);
  EXPECT_EQ(odd.value().left_out, 0u);
  const std::vector<int> window{0xef, 0xcd, 0xab, 0xff};
  EXPECT_EQ(pixel(p, 5, 7), window);
  EXPECT_EQ(pixel(p, 15, 19), window);  // its last pixel
  EXPECT_NE(pixel(p, 16, 19), window);
  EXPECT_NE(pixel(p, 15, 20), window);

  auto left = screen_picture(displays_[0].id, {}, x_.display());
  ASSERT_TRUE(left.ok()) << left.error();
  EXPECT_EQ(left.value().picture.width, 1920u);
  EXPECT_EQ(left.value().picture.height, 1080u);
  EXPECT_EQ(pixel(left.value().picture, 300, 200), (std::vector<int>{0x56, 0x34, 0x12, 0xff}));
  EXPECT_EQ(pixel(left.value().picture, 339, 229), (std::vector<int>{0x56, 0x34, 0x12, 0xff}));
}

TEST_F(ScreenTest, TheProgramsOwnWindowIsLeftOutCountedAndShownAgain) {
  Painter painter(x_.display());
  painter.window(100, 100, 50, 50, 0x0000ff00);
  const xcb_window_t own = painter.window(90, 90, 80, 80, 0x00ff0000);
  const std::vector<int> green{0, 0xff, 0, 0xff};
  const std::vector<int> red{0, 0, 0xff, 0xff};

  auto with_it = screen_picture(displays_[0].id, {}, x_.display());
  ASSERT_TRUE(with_it.ok()) << with_it.error();
  EXPECT_EQ(pixel(with_it.value().picture, 120, 120), red);

  bool hidden_when_grabbed = false;
  OwnWindows mine;
  mine.hide = [&] {
    painter.unmap(own);
    hidden_when_grabbed = !painter.viewable(own);
    return std::vector<std::string>{"own"};
  };
  std::vector<std::string> shown;
  mine.show = [&](const std::vector<std::string>& labels) {
    shown = labels;
    painter.map(own);
  };
  auto without = screen_picture(displays_[0].id, mine, x_.display());
  ASSERT_TRUE(without.ok()) << without.error();
  EXPECT_TRUE(hidden_when_grabbed);
  EXPECT_EQ(without.value().left_out, 1u);
  EXPECT_EQ(pixel(without.value().picture, 120, 120), green);
  EXPECT_EQ(shown, std::vector<std::string>{"own"});
  EXPECT_TRUE(painter.viewable(own));
}

TEST_F(ScreenTest, AnAreaComesBackAsItShowsCutToTheScreen) {
  Painter painter(x_.display());
  painter.window(200, 100, 30, 20, 0x00102030);
  // A window over the area stays in its picture: nothing is hidden.
  painter.window(220, 110, 5, 5, 0x00ff0000);
  auto area = screen_area_picture({195, 95, 41, 31}, x_.display());
  ASSERT_TRUE(area.ok()) << area.error();
  const ScreenPicture& p = area.value().picture;
  ASSERT_EQ(p.width, 41u);
  ASSERT_EQ(p.height, 31u);
  ASSERT_EQ(p.pixels.size(), 41u * 31u * 4u);
  EXPECT_EQ(area.value().left_out, 0u);
  EXPECT_EQ(pixel(p, 5, 5), (std::vector<int>{0x30, 0x20, 0x10, 0xff}));
  EXPECT_EQ(pixel(p, 34, 24), (std::vector<int>{0x30, 0x20, 0x10, 0xff}));
  EXPECT_NE(pixel(p, 35, 25), (std::vector<int>{0x30, 0x20, 0x10, 0xff}));
  EXPECT_EQ(pixel(p, 25, 15), (std::vector<int>{0, 0, 0xff, 0xff}));

  // Past the screen's right edge: cut to it.
  auto edge = screen_area_picture({3190, 0, 50, 10}, x_.display());
  ASSERT_TRUE(edge.ok()) << edge.error();
  EXPECT_EQ(edge.value().picture.width, 10u);
  auto outside = screen_area_picture({4000, 0, 50, 10}, x_.display());
  ASSERT_FALSE(outside.ok());
  EXPECT_EQ(outside.error(), "The screen could not be found.");
}

TEST_F(ScreenTest, AnUnknownDisplayIsNotFound) {
  auto none = screen_picture(12345, {}, x_.display());
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error(), "The screen could not be found.");
}

TEST(ScreenDepth, ASixteenBitDisplayFailsCleanly) {
  if (!std::getenv("TESSAVON_DESKTOP_SESSION")) GTEST_SKIP() << "needs scripts/with-desktop";
  testing::PrivateX x("640x480x16");
  ASSERT_TRUE(x.ready()) << x.error();
  testing::LogCapture log;
  auto displays = list_displays(x.display());
  ASSERT_FALSE(displays.empty());
  auto picture = screen_picture(displays[0].id, {}, x.display());
  ASSERT_FALSE(picture.ok());
  EXPECT_EQ(picture.error(), "The screen could not be read. Try again.");
  EXPECT_TRUE(log.contains("not four bytes a pixel, blue first (depth 16, 16 bits a pixel)"));
}

TEST(ScreenThreads, AThirdPictureIsRefusedAndTheWaitEndsAtEightSeconds) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> finished{0};
  const auto stuck = [&]() -> Result<TakenPicture> {
    released.wait();
    ++finished;
    return fail("The screen could not be read. Try again.");
  };
  ASSERT_EQ(detail::pictures_in_flight(), 0);
  const auto start = std::chrono::steady_clock::now();
  // Each waiting picture's failure, kept here rather than handed through the
  // future (GCC 12 warns falsely on a Result<TakenPicture> moved through one).
  std::string first_error = "none";
  std::string second_error = "none";
  const auto waits = [&](std::string& error) {
    return [&] {
      auto r = detail::picture_on_thread(stuck, kPictureWait);
      error = r.ok() ? "a picture" : r.error();
    };
  };
  auto first = std::async(std::launch::async, waits(first_error));
  auto second = std::async(std::launch::async, waits(second_error));
  ASSERT_TRUE(testing::eventually([] { return detail::pictures_in_flight() == 2; },
                                  std::chrono::seconds(30), "two pictures in flight"));
  const std::string busy = "The screen is still being read. Try again in a moment.";
  auto third = detail::picture_on_thread(stuck, kPictureWait);
  ASSERT_FALSE(third.ok());
  EXPECT_EQ(third.error(), busy);

  testing::LogCapture log;
  first.get();
  second.get();
  for (const auto* error : {&first_error, &second_error}) {
    EXPECT_EQ(*error, "The screen did not hand over a picture in time. Try again.");
  }
  EXPECT_GE(std::chrono::steady_clock::now() - start, kPictureWait);
  EXPECT_TRUE(log.contains("screen: no picture in 8 s"));
  // The stuck threads keep their places until they end.
  EXPECT_EQ(detail::pictures_in_flight(), 2);
  auto fourth = detail::picture_on_thread(stuck, kPictureWait);
  EXPECT_EQ(fourth.error(), busy);

  release.set_value();
  ASSERT_TRUE(testing::eventually([] { return detail::pictures_in_flight() == 0; },
                                  std::chrono::seconds(30), "no picture in flight"));
  EXPECT_EQ(finished, 2);
  auto fifth = detail::picture_on_thread(
      [] {
        return Result<TakenPicture>(TakenPicture{{{1, 2, 3, 4}, 1, 1}, 0});
      },
      kPictureWait);
  ASSERT_TRUE(fifth.ok()) << fifth.error();
  EXPECT_EQ(fifth.value().picture.pixels, (std::vector<std::uint8_t>{1, 2, 3, 4}));
}

TEST(ScreenSizes, PixelSizesAndScaledSizes) {
  using Size = std::pair<std::uint32_t, std::uint32_t>;
  EXPECT_EQ(display_pixel_size({0, 0, 0, 0, 1, true}), (Size{1, 1}));
  EXPECT_EQ(display_pixel_size({0, 0, 1439.5, 899.4, 1, true}), (Size{1440, 899}));
  EXPECT_EQ(display_pixel_size({0, 0, -5, 40000, 1, true}), (Size{1, 32768}));

  struct Case {
    std::uint32_t pw, ph;
    std::optional<std::pair<double, double>> pair;
    double dw, dh;
    Size want;
  };
  const Case cases[] = {
      {1920, 1080, std::nullopt, 1920, 1080, {1920, 1080}},  // no pair: full size
      {1920, 1080, {{2, 1}}, 1920, 1080, {960, 540}},        // half a pixel a point
      {1920, 1080, {{1, 1}}, 1920, 1080, {1920, 1080}},      // not fewer than native
      {1920, 1080, {{1, 3}}, 1920, 1080, {1920, 1080}},      // more than native
      {1920, 1080, {{0, 1}}, 1920, 1080, {1920, 1080}},      // no points
      {0, 0, std::nullopt, 0, 0, {1, 1}},
      {1920, 1080, {{1000, 1}}, 1920, 1080, {2, 1}},  // at least 1
  };
  for (const auto& c : cases) {
    EXPECT_EQ(scaled_pixel_size(c.pw, c.ph, c.pair, c.dw, c.dh), c.want) << c.pw << " " << c.dw;
  }
}

}  // namespace
}  // namespace tessavon::platform
