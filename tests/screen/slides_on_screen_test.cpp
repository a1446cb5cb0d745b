// The slide watcher looking at a real X server: a window titled "Zoom
// Meeting" of a process named zoom, painted by another client, against the
// stand-in service; the rounds' pauses step a clock at once.
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <random>

#include <gtest/gtest.h>
#include <xcb/xcb.h>

#include "base/runtime.hpp"
#include "screen/slides.hpp"
#include "support/fake_clock.hpp"
#include "support/private_x.hpp"
#include "support/service_peer.hpp"

namespace tessavon::screen {
namespace {

using namespace std::chrono_literals;
using standin::Reply;

constexpr std::int16_t kLeft = 100;
constexpr std::int16_t kTop = 80;
constexpr std::uint16_t kWidth = 640;
constexpr std::uint16_t kHeight = 400;
constexpr std::uint16_t kBlock = 40;

// Another client of the X server: the meeting's window and what it shows,
// in blocks of grey.
class MeetingPainter {
 public:
  explicit MeetingPainter(const std::string& display)
      : conn_(xcb_connect(display.c_str(), nullptr)) {
    screen_ = xcb_setup_roots_iterator(xcb_get_setup(conn_)).data;
    window_ = xcb_generate_id(conn_);
    const std::uint32_t values[] = {0, 1};  // a black background, override-redirect
    xcb_create_window(conn_, XCB_COPY_FROM_PARENT, window_, screen_->root, kLeft, kTop, kWidth,
                      kHeight, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT, screen_->root_visual,
                      XCB_CW_BACK_PIXEL | XCB_CW_OVERRIDE_REDIRECT, values);
    xcb_map_window(conn_, window_);
    gc_ = xcb_generate_id(conn_);
    xcb_create_gc(conn_, gc_, window_, 0, nullptr);
    sync();
  }
  ~MeetingPainter() { xcb_disconnect(conn_); }

  xcb_window_t window() const { return window_; }

  // Paints each block (bx, by) with `grey(bx, by)`; returns once the server has.
  template <class Grey>
  void paint(Grey grey) {
    for (std::uint16_t by = 0; by < kHeight / kBlock; ++by) {
      for (std::uint16_t bx = 0; bx < kWidth / kBlock; ++bx) {
        const std::uint32_t g = grey(bx, by) & 0xff;
        const std::uint32_t colour = (g << 16) | (g << 8) | g;
        xcb_change_gc(conn_, gc_, XCB_GC_FOREGROUND, &colour);
        const xcb_rectangle_t block{static_cast<std::int16_t>(bx * kBlock),
                                    static_cast<std::int16_t>(by * kBlock), kBlock, kBlock};
        xcb_poly_fill_rectangle(conn_, window_, gc_, 1, &block);
      }
    }
    sync();
  }

 private:
  void sync() { std::free(xcb_get_input_focus_reply(conn_, xcb_get_input_focus(conn_), nullptr)); }

  xcb_connection_t* conn_;
  xcb_screen_t* screen_ = nullptr;
  xcb_window_t window_ = 0;
  xcb_gcontext_t gc_ = 0;
};

class SlidesOnScreenTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::getenv("TESSAVON_DESKTOP_SESSION")) GTEST_SKIP() << "needs scripts/with-desktop";
    ASSERT_TRUE(x_.ready()) << x_.error();
    if (platform::list_displays(x_.display()).empty()) {
      ASSERT_EQ(std::system(("DISPLAY=" + x_.display() +
                             " xrandr --setmonitor S 1280/338x800/211+0+0 screen >/dev/null")
                                .c_str()),
                0);
    }
    // The meeting's process: a child that only waits, named zoom. It says
    // when it has its name: a look before that would see the test's name.
    int named[2];
    ASSERT_EQ(pipe(named), 0);
    zoom_ = fork();
    if (zoom_ == 0) {
      prctl(PR_SET_NAME, "zoom", 0, 0, 0);
      const char done = 1;
      (void)!write(named[1], &done, 1);
      for (;;) pause();
    }
    close(named[1]);
    char done = 0;
    const bool told = read(named[0], &done, 1) == 1;
    close(named[0]);
    ASSERT_GT(zoom_, 0);
    ASSERT_TRUE(told) << "the meeting's process did not take its name";
    painter_.emplace(x_.display());
    const xcb_window_t w = painter_->window();
    x_.set_text(w, "_NET_WM_NAME", "UTF8_STRING", "Zoom Meeting");
    x_.set_cardinals(w, "_NET_WM_PID", "CARDINAL", {static_cast<std::uint32_t>(zoom_)});
    x_.set_cardinals(XCB_WINDOW_NONE, "_NET_CLIENT_LIST_STACKING", "WINDOW", {w});
    x_.sync();
    server_->always("GET", "/v1/auth/me", Reply::json(200, R"({"auto_slides":true})"));
    server_->always("POST", "/v1/meeting-sessions/s-1/screen-moments",
                    Reply::json(201, R"({"kept":true})"));
  }

  void TearDown() override {
    if (zoom_ > 0) {
      kill(zoom_, SIGKILL);
      waitpid(zoom_, nullptr, 0);
    }
    rt_.stop();
  }

  // Watches the window while `show(round)` paints what each round sees;
  // the recording ends after `rounds` looks. Gives the offers' kinds.
  template <class Show>
  std::vector<std::string> watch(std::size_t rounds, Show show) {
    SlideWatchInputs in;
    in.api = std::make_shared<const Api>(make_api(rt_.blocking(), server_->origin(), "token-1"));
    in.session_id = "s-1";
    in.app = CallApp::Zoom;
    in.stop = std::make_shared<std::atomic<bool>>(false);
    in.heard = std::make_shared<std::atomic<bool>>(false);
    in.recording_state = [this, rounds]() -> std::optional<bool> {
      if (looks_ >= rounds) return std::nullopt;
      return false;
    };
    SlideWatchDesktop d;
    auto look_desktop = std::make_shared<LookDesktop>(desktop_for_look(x_.display()));
    d.look = [this, look_desktop, show](CallApp app, const std::optional<std::string>& code) {
      show(looks_);
      auto look = look_at_call(app, code, *look_desktop);
      ++looks_;
      if (look) ++seen_;
      return look;
    };
    d.current_token = [] { return std::optional<std::string>("token-1"); };
    d.blocking = &rt_.blocking();
    d.clock = &clock_;
    d.wait = [this](std::chrono::milliseconds by) -> asio::awaitable<void> {
      clock_.advance(by);
      co_return;
    };
    looks_ = 0;
    seen_ = 0;
    auto inputs = std::make_shared<const SlideWatchInputs>(std::move(in));
    auto seen = std::make_shared<const SlideWatchDesktop>(std::move(d));
    testing::run_task(rt_, [inputs, seen]() -> asio::awaitable<bool> {
      auto task = offer_slides_task(inputs, seen);
      co_await std::move(task);
      co_return true;
    });
    std::vector<std::string> kinds;
    for (const auto& r : server_->received("/v1/meeting-sessions/s-1/screen-moments")) {
      kinds.push_back(r.body.find("name=\"kind\"\r\n\r\nslide\r\n") != std::string::npos ? "slide"
                                                                                         : "?");
    }
    return kinds;
  }

  testing::PrivateX x_;
  pid_t zoom_ = -1;
  std::optional<MeetingPainter> painter_;
  Runtime rt_;
  std::unique_ptr<standin::Server> server_ = testing::http_standin();
  testing::FakeClock clock_;
  std::size_t looks_ = 0;
  std::size_t seen_ = 0;
};

TEST_F(SlidesOnScreenTest, TwoSlidesShownInTurnAreOfferedOnceEach) {
  const auto first = [](int bx, int by) { return 30 + ((bx * 3 + by * 5) % 7) * 30; };
  const auto second = [](int bx, int by) { return 30 + ((bx * 5 + by * 2 + 3) % 7) * 30; };
  const auto kinds = watch(12, [&](std::size_t round) {
    if (round < 4) {
      painter_->paint(first);
    } else {
      painter_->paint(second);
    }
  });
  EXPECT_EQ(seen_, 12u) << "every round saw the meeting";
  EXPECT_EQ(kinds, (std::vector<std::string>{"slide", "slide"}));
}

TEST_F(SlidesOnScreenTest, MovingNoiseIsNeverOffered) {
  std::mt19937 random(11);
  const auto kinds = watch(15, [&](std::size_t) {
    painter_->paint([&](int, int) { return static_cast<int>(random() % 256); });
  });
  EXPECT_EQ(seen_, 15u);
  EXPECT_TRUE(kinds.empty());
}

}  // namespace
}  // namespace tessavon::screen
