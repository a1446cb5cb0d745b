#include "screen/capture.hpp"

#include <openssl/evp.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <new>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/eventually.hpp"

namespace tessavon::screen {
namespace {

using platform::DisplayInfo;
using Point = std::optional<std::pair<double, double>>;

// Window "main" and window "capture" as a test sees them.
class FakeWindows : public CaptureWindows {
 public:
  bool capture_open() override { return capture_is_open; }
  void bring_capture_forward() override { ++brought_forward; }
  bool main_in_front() override { return main_front; }
  bool minimise_main() override {
    ++minimised;
    return minimise_works;
  }
  void show_main() override { ++main_shown; }
  std::optional<WorkArea> work_area_at(int x, int y) override {
    asked_at = {x, y};
    return area;
  }
  Status open_capture(const CaptureGeometry& place, std::function<void()> destroyed) override {
    if (build_throws) throw std::runtime_error("the toolkit gave up");
    if (!build_works) return internal("no window today");
    placed = place;
    capture_is_open = true;
    destroy = std::move(destroyed);
    return {};
  }
  void reveal_capture() override {
    ++revealed;
    if (on_reveal) on_reveal();
  }
  void close_capture() override {
    ++closed;
    capture_is_open = false;
  }

  std::atomic<bool> capture_is_open{false};
  bool main_front = false;
  bool minimise_works = true;
  bool build_works = true;
  bool build_throws = false;
  std::optional<WorkArea> area;
  std::atomic<int> brought_forward{0}, minimised{0}, main_shown{0}, closed{0}, revealed{0};
  std::function<void()> on_reveal;
  std::pair<int, int> asked_at{};
  CaptureGeometry placed;
  std::function<void()> destroy;
};

platform::ScreenPicture grey(std::uint32_t w, std::uint32_t h) {
  platform::ScreenPicture p;
  p.width = w;
  p.height = h;
  p.pixels.assign(static_cast<std::size_t>(w) * h * 4, 0x80);
  return p;
}

class CaptureRoadTest : public ::testing::Test {
 protected:
  CaptureRoadTest() {
    desktop_.displays = [this] { return displays_; };
    desktop_.front_window_centre = [] { return Point{}; };
    desktop_.pointer = [] { return Point{}; };
    desktop_.picture = [this](const DisplayInfo& d) -> Result<platform::TakenPicture> {
      ++pictures_;
      pictured_ = d.id;
      if (picture_throws_) picture_throws_();
      if (picture_fails_) return fail("The screen could not be read. Try again.");
      return platform::TakenPicture{grey(picture_w_, picture_h_), 1};
    };
    desktop_.now_ms = [] { return std::int64_t{1'700'000'000'123}; };
    desktop_.notify = [this](const std::string& title, const std::string& body) {
      std::lock_guard held(lock_);
      notices_.push_back(title + ": " + body);
    };
  }

  FakeWindows windows_;
  CaptureDesktop desktop_;
  std::vector<DisplayInfo> displays_{{0, 0, 3024, 1964, 7, true}};
  std::atomic<int> pictures_{0};
  std::uint32_t pictured_ = 0;
  bool picture_fails_ = false;
  std::function<void()> picture_throws_;
  std::uint32_t picture_w_ = 3024, picture_h_ = 1964;
  std::mutex lock_;
  std::vector<std::string> notices_;
};

// The width and height of the PNG in a data URL.
std::pair<std::uint32_t, std::uint32_t> preview_size(const std::string& url) {
  const std::string prefix = "data:image/png;base64,";
  if (url.rfind(prefix, 0) != 0) return {};
  const std::string text = url.substr(prefix.size());
  std::string png(text.size(), '\0');
  EVP_DecodeBlock(reinterpret_cast<unsigned char*>(png.data()),
                  reinterpret_cast<const unsigned char*>(text.data()),
                  static_cast<int>(text.size()));
  const auto* b = reinterpret_cast<const unsigned char*>(png.data());
  const auto be32 = [&](int at) {
    return (std::uint32_t{b[at]} << 24) | (b[at + 1] << 16) | (b[at + 2] << 8) | b[at + 3];
  };
  return {be32(16), be32(20)};
}

TEST(CaptureGeometryTest, EightyPercentOfTheWorkAreaAtMost960By720Centred) {
  struct Case {
    std::optional<WorkArea> area;
    CaptureGeometry want;
  };
  const Case cases[] = {
      {std::nullopt, {160, 90, 960, 720}},
      {WorkArea{100, 50, 2880, 1800, 2}, {290, 115, 960, 720}},  // 1440 x 900 points
      {WorkArea{0, 0, 1000, 600, 1}, {100, 60, 800, 480}},
      {WorkArea{1920, 0, 1920, 1080, 1}, {2400, 180, 960, 720}},
      {WorkArea{0, 0, 1000, 600, 0}, {160, 90, 960, 720}},  // no scale
  };
  for (const auto& c : cases) EXPECT_EQ(capture_geometry(c.area), c.want);
}

TEST(ChooseDisplayTest, FrontWindowThenPointerThenMainThenFirst) {
  const DisplayInfo left{0, 0, 1920, 1080, 1, false};
  const DisplayInfo right{1920, 0, 1280, 1024, 2, true};
  const std::vector<DisplayInfo> both{left, right};
  struct Case {
    std::vector<DisplayInfo> displays;
    Point front, pointer;
    std::uint32_t want;  // 0: "The screen could not be found."
  };
  const Case cases[] = {
      {both, {{100, 100}}, {{2000, 10}}, 1},   // the front window's display wins
      {both, {{5000, 10}}, {{2000, 10}}, 2},   // front window off every display
      {both, std::nullopt, {{1919.5, 0}}, 1},  // x < x + width
      {both, std::nullopt, {{1920, 0}}, 2},    // the edge belongs to the right
      {both, std::nullopt, std::nullopt, 2},   // the main display
      {{left, {1920, 0, 1280, 1024, 3, false}}, std::nullopt, {{-1, -1}}, 1},  // the first
      {{}, {{1, 1}}, {{1, 1}}, 0},
  };
  for (const auto& c : cases) {
    auto chosen = choose_display(c.displays, c.front, c.pointer);
    if (c.want == 0) {
      ASSERT_FALSE(chosen.ok());
      EXPECT_EQ(chosen.error(), "The screen could not be found.");
    } else {
      ASSERT_TRUE(chosen.ok());
      EXPECT_EQ(chosen.value().id, c.want);
    }
  }
}

TEST(PreviewTest, DataUrlsArePaddedBase64OnOneLine) {
  EXPECT_EQ(png_data_url("abc"), "data:image/png;base64,YWJj");
  EXPECT_EQ(png_data_url("ab"), "data:image/png;base64,YWI=");
  EXPECT_EQ(png_data_url(""), "data:image/png;base64,");
  EXPECT_EQ(png_data_url(std::string(100, 'x')).find('\n'), std::string::npos);
}

TEST_F(CaptureRoadTest, AMomentIsKeptWithItsPreviewAndTheWindowOpensWhereItShould) {
  windows_.main_front = true;
  windows_.area = WorkArea{0, 0, 3024, 1964, 2};
  displays_ = {{0, 0, 100, 100, 3, false}, {100, 0, 3024, 1964, 7, true}};
  CaptureRoad road(windows_, desktop_);
  road.capture_moment({"ses-1", "https://tessavon.example", "Standup"});

  EXPECT_EQ(windows_.minimised, 1);
  EXPECT_EQ(pictured_, 7u);
  EXPECT_EQ(windows_.asked_at, (std::pair<int, int>{100 + 1512, 982}));
  EXPECT_EQ(windows_.placed, (CaptureGeometry{276, 131, 960, 720}));
  auto moment = road.slot().read();
  ASSERT_TRUE(moment.has_value());
  EXPECT_EQ(moment->id, 1u);
  EXPECT_EQ(moment->session_id, "ses-1");
  EXPECT_EQ(moment->origin, "https://tessavon.example");
  EXPECT_EQ(moment->title, "Standup");
  EXPECT_EQ(moment->captured_at_ms, 1'700'000'000'123);
  EXPECT_EQ(moment->picture->width, 3024u);
  EXPECT_EQ(preview_size(moment->preview), (std::pair<std::uint32_t, std::uint32_t>{1400, 909}));
  EXPECT_TRUE(notices_.empty());

  // The window goes: the moment is forgotten and main comes back.
  windows_.destroy();
  EXPECT_FALSE(road.slot().read().has_value());
  EXPECT_EQ(windows_.main_shown, 1);
}

// Window "capture" is built before the picture is taken, so that its page
// loads meanwhile (its `capture_get` waiting for the moment), and shows only
// once the moment is kept; a road that fails closes it again unseen, and
// window "main" comes back once.
TEST_F(CaptureRoadTest, TheWindowIsBuiltBeforeThePictureAndShowsOnceTheMomentIsKept) {
  for (const bool fails : {false, true}) {
    SCOPED_TRACE(fails ? "the picture fails" : "the picture is taken");
    FakeWindows windows;
    windows.main_front = true;
    bool open_at_picture = false;
    bool coming_at_picture = false;
    int revealed_at_picture = -1;
    std::optional<WatchReceiver<bool>> coming;
    auto plain = desktop_.picture;
    CaptureDesktop desktop = desktop_;
    desktop.picture = [&](const DisplayInfo& d) {
      open_at_picture = windows.capture_is_open;
      coming_at_picture = coming->borrow();
      revealed_at_picture = windows.revealed;
      picture_fails_ = fails;
      return plain(d);
    };
    CaptureRoad road(windows, desktop);
    coming.emplace(road.coming());
    std::optional<PendingCapture> kept_at_reveal;
    bool coming_at_reveal = true;
    windows.on_reveal = [&] {
      kept_at_reveal = road.slot().read();
      coming_at_reveal = coming->borrow();
    };
    road.capture_moment({"ses-1", "https://o", std::nullopt});
    picture_fails_ = false;

    EXPECT_TRUE(open_at_picture);
    EXPECT_TRUE(coming_at_picture);
    EXPECT_EQ(revealed_at_picture, 0);
    EXPECT_FALSE(coming->borrow());
    if (!fails) {
      EXPECT_EQ(windows.revealed, 1);
      ASSERT_TRUE(kept_at_reveal.has_value());
      EXPECT_EQ(kept_at_reveal->id, 1u);
      EXPECT_FALSE(coming_at_reveal);
      EXPECT_EQ(windows.closed, 0);
      // Its end forgets the moment and brings main back.
      windows.destroy();
      EXPECT_FALSE(road.slot().read().has_value());
      EXPECT_EQ(windows.main_shown, 1);
    } else {
      EXPECT_EQ(windows.revealed, 0);
      EXPECT_EQ(windows.closed, 1);
      EXPECT_EQ(windows.main_shown, 1);
      // The hidden window's end, which follows its close, changes nothing more.
      windows.destroy();
      EXPECT_EQ(windows.main_shown, 1);
      EXPECT_FALSE(road.slot().read().has_value());
    }
  }
}

TEST_F(CaptureRoadTest, MainBehindOtherWindowsIsLeftAlone) {
  CaptureRoad road(windows_, desktop_);
  road.capture_moment({"ses-1", "https://o", std::nullopt});
  EXPECT_EQ(windows_.minimised, 0);
  windows_.destroy();
  EXPECT_EQ(windows_.main_shown, 0);
}

TEST_F(CaptureRoadTest, AnOpenCaptureWindowIsBroughtForwardAndKeepsItsMoment) {
  CaptureRoad road(windows_, desktop_);
  road.capture_moment({"ses-1", "https://o", std::nullopt});
  ASSERT_EQ(pictures_, 1);
  road.capture_moment({"ses-2", "https://o", std::nullopt});
  EXPECT_EQ(pictures_, 1);
  EXPECT_EQ(windows_.brought_forward, 1);
  EXPECT_EQ(road.slot().read()->session_id, "ses-1");
}

TEST_F(CaptureRoadTest, ALateDestroyedEventLeavesTheNewerMoment) {
  CaptureRoad road(windows_, desktop_);
  road.capture_moment({"ses-1", "https://o", std::nullopt});
  auto first_destroyed = windows_.destroy;
  windows_.capture_is_open = false;
  road.capture_moment({"ses-2", "https://o", std::nullopt});
  ASSERT_EQ(road.slot().read()->id, 2u);
  first_destroyed();
  ASSERT_TRUE(road.slot().read().has_value());
  EXPECT_EQ(road.slot().read()->id, 2u);
  road.close_capture(1);
  EXPECT_EQ(road.slot().read()->id, 2u);
  road.close_capture(std::nullopt);
  EXPECT_FALSE(road.slot().read().has_value());
  EXPECT_EQ(windows_.closed, 2);
}

TEST_F(CaptureRoadTest, AFailingPictureShowsMainAgainAndSaysWhy) {
  windows_.main_front = true;
  picture_fails_ = true;
  CaptureRoad road(windows_, desktop_);
  road.capture_moment({"ses-1", "https://o", std::nullopt});
  EXPECT_EQ(windows_.main_shown, 1);
  EXPECT_EQ(notices_, std::vector<std::string>{
                          "Screen not captured: The screen could not be read. Try again."});
  EXPECT_FALSE(road.slot().read().has_value());
  // The road is free again.
  picture_fails_ = false;
  road.capture_moment({"ses-1", "https://o", std::nullopt});
  EXPECT_TRUE(road.slot().read().has_value());
}

// Whatever throws on the road ends that moment with the sentence and
// leaves the road free: the job is on the blocking pool, where an exception
// would end the program, and a flag left set would refuse every moment after.
TEST_F(CaptureRoadTest, AThrowingStepEndsTheMomentWithASentenceAndFreesTheRoad) {
  struct Case {
    const char* what;
    std::function<void()> picture_throws;
    bool build_throws;
    int main_shown;  // main is minimised only once the window is built
  };
  const Case cases[] = {
      {"picture: a standard exception", [] { throw std::runtime_error("no such atom"); }, false, 1},
      {"picture: out of memory", [] { throw std::bad_alloc(); }, false, 1},
      {"picture: not a standard exception", [] { throw 42; }, false, 1},
      {"window build", nullptr, true, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    FakeWindows windows;
    windows.main_front = true;
    windows.build_throws = c.build_throws;
    picture_throws_ = c.picture_throws;
    notices_.clear();
    CaptureRoad road(windows, desktop_);
    EXPECT_NO_THROW(road.capture_moment({"ses-1", "https://o", std::nullopt}));
    EXPECT_EQ(notices_, std::vector<std::string>{
                            "Screen not captured: The screen could not be read. Try again."});
    EXPECT_EQ(windows.main_shown, c.main_shown);
    EXPECT_EQ(windows.minimised, c.main_shown);
    EXPECT_FALSE(road.slot().read().has_value());

    // The next request takes its moment.
    picture_throws_ = nullptr;
    windows.build_throws = false;
    const int before = pictures_;
    EXPECT_NO_THROW(road.capture_moment({"ses-1", "https://o", std::nullopt}));
    EXPECT_EQ(pictures_, before + 1);
    EXPECT_TRUE(road.slot().read().has_value());
  }
}

TEST_F(CaptureRoadTest, NoDisplayAndAWindowThatCannotOpenAreSaid) {
  displays_.clear();
  CaptureRoad road(windows_, desktop_);
  road.capture_moment({"ses-1", "https://o", std::nullopt});
  EXPECT_EQ(pictures_, 0);
  displays_ = {{0, 0, 800, 600, 1, true}};
  windows_.build_works = false;
  road.capture_moment({"ses-1", "https://o", std::nullopt});
  EXPECT_FALSE(road.slot().read().has_value());
  EXPECT_EQ(notices_,
            (std::vector<std::string>{
                "Screen not captured: The screen could not be found.",
                "Screen not captured: the capture window could not open: no window today"}));
}

TEST_F(CaptureRoadTest, AStormOfRequestsTakesOnePicture) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  auto plain = desktop_.picture;
  desktop_.picture = [&, plain](const DisplayInfo& d) {
    released.wait();
    return plain(d);
  };
  CaptureRoad road(windows_, desktop_);
  std::vector<std::thread> storm;
  std::atomic<int> done{0};
  for (int i = 0; i < 10; ++i) {
    storm.emplace_back([&] {
      road.capture_moment({"ses-1", "https://o", std::nullopt});
      ++done;
    });
  }
  // Nine are dropped at once; the first waits for its picture.
  ASSERT_TRUE(testing::eventually([&] { return done == 9; }, std::chrono::seconds(30),
                                  "nine requests dropped"));
  release.set_value();
  for (auto& t : storm) t.join();
  EXPECT_EQ(pictures_, 1);
  EXPECT_TRUE(notices_.empty());
  // Busy is clear again: with the window gone, the next request takes one.
  windows_.destroy();
  windows_.capture_is_open = false;
  road.capture_moment({"ses-1", "https://o", std::nullopt});
  EXPECT_EQ(pictures_, 2);
}

}  // namespace
}  // namespace tessavon::screen
