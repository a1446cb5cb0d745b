// Screen moments through the whole program: the real App with window
// "main" in WebKitGTK, the desktop's keyring, a sound server of the test's
// own and the stand-in service, under the test desktop's window manager.
// While a call is recorded, the capture shortcut pressed on the keyboard
// (XTest) minimises window "main", takes the picture of the screen and opens
// window "capture"; there a drag chooses a part, a note and a mark are given
// and Save sends the moment to the stand-in, whose multipart form is read
// back by an independent parser. A picture that cannot be read, a storm of
// presses, a moment kept past a change of the service's address and a
// moment of a 3840 x 2160 screen go the same road. These tests move the
// desktop's focus and pointer, so none runs beside them (RUN_SERIAL).

#include <unistd.h>
#include <xcb/xcb.h>

#include <glib.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/post.hpp>
#include <nlohmann/json.hpp>

#include "app/app.hpp"
#include "app/startup.hpp"
#include "platform/main_thread.hpp"
#include "platform/monitors.hpp"
#include "platform/notifier.hpp"
#include "platform/screen.hpp"
#include "recorder/shortcut.hpp"
#include "screen/capture.hpp"
#include "screen/moment_picture.hpp"
#include "shell/page_shell.hpp"
#include "shell/windows/bar_window.hpp"
#include "shell/windows/capture_window.hpp"
#include "shell/windows/main_window.hpp"
#include "standin/standin.hpp"
#include "state/local_state.hpp"
#include "state/notify.hpp"
#include "state/settings.hpp"
#include "support/form_parts.hpp"
#include "support/log_capture.hpp"
#include "support/no_tray.hpp"
#include "support/page_wait.hpp"
#include "support/private_pulse.hpp"
#include "support/private_x.hpp"
#include "support/temp_dir.hpp"
#include "support/x_tools.hpp"

namespace tessavon {
namespace {

using namespace std::chrono_literals;
using standin::Reply;
using testing::js;
using testing::output_of;
using testing::spin_until;
using testing::X;

constexpr const char* kSession = "standin-session-1";

// A window of another client in one known colour, drawn by the X server
// itself (its background), in the screen's top left corner, out of the way
// of the windows the test works in.
class ColourWindow {
 public:
  static constexpr int kX = 24, kY = 24, kWidth = 160, kHeight = 120;
  static constexpr std::uint32_t kColour = 0x3366cc;  // red 0x33, green 0x66, blue 0xcc

  ColourWindow() : conn_(xcb_connect(nullptr, nullptr)) {
    if (xcb_connection_has_error(conn_) != 0) return;
    const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(conn_)).data;
    window_ = xcb_generate_id(conn_);
    // Unmanaged (override-redirect): the window manager gives it no focus.
    const std::uint32_t values[] = {kColour, 1};
    xcb_create_window(conn_, XCB_COPY_FROM_PARENT, window_, screen->root, kX, kY, kWidth, kHeight,
                      0, XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual,
                      XCB_CW_BACK_PIXEL | XCB_CW_OVERRIDE_REDIRECT, values);
    xcb_map_window(conn_, window_);
    // A round trip: the window is mapped once it answers.
    free(xcb_get_input_focus_reply(conn_, xcb_get_input_focus(conn_), nullptr));
  }
  ~ColourWindow() {
    if (window_ != XCB_WINDOW_NONE) xcb_destroy_window(conn_, window_);
    xcb_flush(conn_);
    xcb_disconnect(conn_);
  }
  bool ok() const { return window_ != XCB_WINDOW_NONE; }

 private:
  xcb_connection_t* conn_;
  xcb_window_t window_ = XCB_WINDOW_NONE;
};

// The notices the program hands to the desktop, as the desktop's notifier
// is handed them (its way over D-Bus is the notifier's own test).
class HeardNotices final : public platform::Notifier {
 public:
  void notify(const std::string& title, const std::string& body) override {
    std::lock_guard held(lock_);
    heard_.emplace_back(title, body);
  }
  std::vector<std::pair<std::string, std::string>> heard() const {
    std::lock_guard held(lock_);
    return heard_;
  }

 private:
  mutable std::mutex lock_;
  std::vector<std::pair<std::string, std::string>> heard_;
};

class ScreenMoment : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::getenv("TESSAVON_DESKTOP_SESSION")) GTEST_SKIP() << "needs scripts/with-desktop";
    ASSERT_TRUE(pulse.ready()) << pulse.error();
    ::setenv("PULSE_SERVER", pulse.address().c_str(), 1);
    ASSERT_TRUE(testing::start_web_views()) << "no display";
    ASSERT_TRUE(colour.ok());
    auto heard = std::make_unique<HeardNotices>();
    notices = heard.get();
    install_notifier(std::move(heard));

    AppConfig config = testing::stand_in_app_config(dir.path(), site.origin(), account);
    // The tray cannot be had here; the keyboard shortcuts are the desktop's own.
    config.make_shortcuts = platform::make_global_shortcuts;
    app = std::make_unique<App>(std::move(config));
    (void)change_settings(app->shared(), [this](Settings& s) {
      s.app_origin = site.origin();
      s.auto_record = false;
      s.live_transcript = false;
      s.shortcut_enabled = true;
      s.notify_report_ready = false;
      s.notify_recording_started = false;
    });
  }

  void TearDown() override {
    // Window "capture" goes with the App whose moment it shows: the page
    // host is the process's.
    if (app && host().has_window(shell::kCaptureWindow)) {
      host().close_window(shell::kCaptureWindow);
      EXPECT_TRUE(spin_until([&] { return !host().has_window(shell::kCaptureWindow); }));
    }
    // A recording is stopped as the program's quit stops it: the App's end
    // does not wait for the audio pump's thread.
    if (app && status().phase == RecorderPhase::Recording &&
        !app->shared().commands.try_send(RecorderCommand(RecorderCommand::Stop{}))) {
      EXPECT_TRUE(spin_until(
          [&] {
            const auto p = status().phase;
            return p != RecorderPhase::Recording && p != RecorderPhase::Stopping;
          },
          60s));
    }
    if (app) app->shared().token.set_token(std::nullopt);
    app.reset();
    install_notifier(nullptr);
    if (zoom > 0) pulse.end_client(zoom);
    ::unsetenv("PULSE_SERVER");
  }

  RecorderSnapshot status() { return app->shared().status.get(); }
  platform::PageHost& host() { return platform::page_host(); }
  shell::MainWindow& main() { return static_cast<shell::MainWindow&>(app->main_window()); }
  std::string capture_js(const std::string& body) {
    return js(host().find_view(shell::kCaptureWindow, shell::kCaptureView), body);
  }
  static std::string uploads_path() {
    return std::string("/v1/meeting-sessions/") + kSession + "/screen-moments";
  }
  std::vector<standin::Received> uploads() const { return site.received(uploads_path()); }
  std::size_t log_lines_with(const std::string& text) const {
    std::size_t n = 0;
    for (const auto& line : log.lines()) n += line.find(text) != std::string::npos ? 1 : 0;
    return n;
  }

  // Signed in as the portal's sign-in does it: the token kept, the recorder told.
  void sign_in(const std::string& token) {
    ASSERT_TRUE(app->shared().token.set_token(token));
    ASSERT_FALSE(
        app->shared().commands.try_send(RecorderCommand(RecorderCommand::SignInChanged{})));
    ASSERT_TRUE(spin_until([&] { return status().signed_in; }, 60s));
  }

  void start_signed_in() {
    const auto icon = platform::RgbaImage{std::vector<std::uint8_t>(32 * 32 * 4, 0), 32, 32};
    ASSERT_TRUE(testing::start_app(*app, {"tessavon"}, false, icon));
    sign_in("standin-moment-token");
  }

  // A meeting application holds the microphone, and its call is recorded
  // with the capture shortcut held for it.
  void record_a_call() {
    pulse.play("mic_feed", testing::tone(440, 60, 0.5f));
    zoom = pulse.record_as("zoom", "virtual_mic");
    ASSERT_GT(zoom, 0);
    // A user who has seen the recorder's note: Record records at once.
    save_local_state(app->shared(), [](LocalState& s) { s.note_seen = true; });
    ASSERT_FALSE(app->shared().commands.try_send(RecorderCommand(RecorderCommand::Start{})));
    ASSERT_TRUE(spin_until(
        [&] {
          const auto s = status();
          return s.phase == RecorderPhase::Recording && s.session_id == kSession;
        },
        60s));
    const std::string held =
        std::string("keyboard shortcut ") + kCaptureShortcutText + " is on for this meeting";
    ASSERT_TRUE(spin_until([&] { return log.contains(held); }, 60s)) << held;
  }

  // Window "main" in front, where a moment makes room by minimising it.
  void main_in_front() {
    host().show_window(shell::kMainWindow, true);
    ASSERT_TRUE(spin_until([&] { return main().in_front(); }, 60s));
  }

  // The capture shortcut pressed `times` times on the test desktop's keyboard.
  void press_capture(int times = 1) {
    std::string keys;
    for (int i = 0; i < times; ++i) keys += " ctrl+alt+shift+s";
    ASSERT_EQ(output_of("DISPLAY=" + desktop + " xdotool key --clearmodifiers --delay 20" + keys +
                        "; echo $?"),
              "0\n");
  }

  // Window "capture" showing its moment's preview of `size` ("1400x788").
  bool capture_shows(const std::string& size) {
    return spin_until(
        [&] {
          return host().find_view(shell::kCaptureWindow, shell::kCaptureView) != nullptr &&
                 capture_js(
                     "const s = document.getElementById('shot');"
                     "return !document.getElementById('frame').hidden && s.complete"
                     " && s.naturalWidth + 'x' + s.naturalHeight;") == '"' + size + '"';
        },
        60s);
  }

  // A drag with the pointer over the picture in window "capture", from
  // (x0, y0) to (x1, y1) as fractions of the picture; `part` is the page's
  // choice worked out again from the points the page was given.
  void drag(double x0, double y0, double x1, double y1, screen::Sel& part) {
    capture_js(
        "window.__points = [];"
        "for (const kind of ['pointerdown', 'pointermove']) {"
        "  document.getElementById('frame').addEventListener(kind, (e) =>"
        "    window.__points.push([kind, e.clientX, e.clientY]));"
        "}"
        "return true;");
    const auto frame = nlohmann::json::parse(
        capture_js("const r = document.getElementById('frame').getBoundingClientRect();"
                   "return [r.left, r.top, r.width, r.height];"));
    const std::string capture_id = X::window("Capture screen");
    ASSERT_FALSE(capture_id.empty());
    const auto to = [&](double fx, double fy) {
      const int x = static_cast<int>(frame[0].get<double>() + fx * frame[2].get<double>());
      const int y = static_cast<int>(frame[1].get<double>() + fy * frame[3].get<double>());
      return " mousemove --window " + capture_id + " " + std::to_string(x) + " " +
             std::to_string(y);
    };
    ASSERT_EQ(output_of("xdotool" + to(x0, y0) + " mousedown 1" + to((x0 + x1) / 2, (y0 + y1) / 2) +
                        to(x1, y1) + " mouseup 1; echo $?"),
              "0\n");
    ASSERT_TRUE(spin_until([&] {
      return capture_js(
                 "return !document.getElementById('sel').hidden"
                 " && window.__points.length >= 2;") == "true";
    }));
    const auto sel = nlohmann::json::parse(capture_js(
        "const r = document.getElementById('frame').getBoundingClientRect();"
        "const clamp = (v) => Math.min(1, Math.max(0, v));"
        "const down = window.__points.filter((p) => p[0] === 'pointerdown').pop();"
        "const last = window.__points[window.__points.length - 1];"
        "const a = [clamp((down[1] - r.left) / r.width), clamp((down[2] - r.top) / r.height)];"
        "const b = [clamp((last[1] - r.left) / r.width), clamp((last[2] - r.top) / r.height)];"
        "return [Math.min(a[0], b[0]), Math.min(a[1], b[1]),"
        "        Math.abs(b[0] - a[0]), Math.abs(b[1] - a[1])];"));
    part = screen::Sel{sel[0].get<double>(), sel[1].get<double>(), sel[2].get<double>(),
                       sel[3].get<double>()};
    EXPECT_NEAR(part.left, x0, 0.01);
    EXPECT_NEAR(part.width, x1 - x0, 0.01);
  }

  testing::LogCapture log;  // first: it hears everything below
  testing::PrivatePulse pulse;
  testing::TempDir dir;
  standin::Server site;
  ColourWindow colour;
  std::string account = "portal-token-moment-" + std::to_string(::getpid());
  // The test desktop's X display, as the process found it.
  std::string desktop = std::getenv("DISPLAY") != nullptr ? std::getenv("DISPLAY") : "";
  HeardNotices* notices = nullptr;  // the desktop's notifier while the test runs
  std::unique_ptr<App> app;
  pid_t zoom = -1;
};

TEST_F(
    ScreenMoment,
    AShortcutPressInARecordingMinimisesMainAndTheCroppedPictureNoteAndTaskReachTheServiceAfterARetry) {
  ASSERT_NO_FATAL_FAILURE(start_signed_in());
  ASSERT_NO_FATAL_FAILURE(record_a_call());

  // Window "main" in front: the moment makes room by minimising it.
  ASSERT_NO_FATAL_FAILURE(main_in_front());
  ASSERT_NO_FATAL_FAILURE(press_capture());
  ASSERT_TRUE(spin_until([&] { return host().window_minimized(shell::kMainWindow); }, 60s));

  // Window "capture", 960 x 720 and centred in the work area, shows the
  // moment's 1400 x 788 preview of the 1920 x 1080 screen.
  ASSERT_TRUE(capture_shows("1400x788"));
  const auto monitors = platform::list_monitors();
  ASSERT_FALSE(monitors.empty());
  const auto& area = monitors.front().work_area;
  EXPECT_TRUE(spin_until([&] {
    return host().window_size(shell::kCaptureWindow) == std::pair<int, int>{960, 720};
  }));
  EXPECT_TRUE(spin_until([&] {
    const auto at = host().window_position(shell::kCaptureWindow);
    return at && at->x == area.x + (area.width - 960) / 2 &&
           at->y == area.y + (area.height - 720) / 2;
  }));
  const auto moment = app->capture()->road().slot().read();
  ASSERT_TRUE(moment);
  EXPECT_EQ(moment->id, 1u);
  EXPECT_EQ(moment->session_id, kSession);
  ASSERT_TRUE(moment->picture);
  const platform::ScreenPicture& picture = *moment->picture;
  ASSERT_EQ(picture.width, 1920u);
  ASSERT_EQ(picture.height, 1080u);
  // The other client's window, in its colour, blue first.
  const std::size_t at =
      (std::size_t{ColourWindow::kY + 10} * picture.width + ColourWindow::kX + 10) * 4;
  EXPECT_EQ(picture.pixels[at], 0xcc);
  EXPECT_EQ(picture.pixels[at + 1], 0x66);
  EXPECT_EQ(picture.pixels[at + 2], 0x33);

  // A drag over the picture with the pointer chooses a part.
  screen::Sel part;
  ASSERT_NO_FATAL_FAILURE(drag(0.2, 0.25, 0.7, 0.8, part));

  // A note longer than the service keeps and the mark "Task"; the first
  // Save meets a failing service and the moment stays.
  site.script("POST", uploads_path(), Reply::json(500, R"({"detail":"The notes store is down."})"));
  ASSERT_EQ(capture_js("document.getElementById('note').value = 'n'.repeat(300);"
                       "document.querySelector('.chip[data-mark=task]').click();"
                       "document.getElementById('save').click(); return true;"),
            "true");
  ASSERT_TRUE(spin_until(
      [&] {
        return capture_js("return document.getElementById('err').textContent;") ==
               "\"The notes store is down.\"";
      },
      60s));
  EXPECT_EQ(uploads().size(), 1u);
  ASSERT_TRUE(app->capture()->road().slot().read());
  EXPECT_EQ(app->capture()->road().slot().read()->id, 1u);
  EXPECT_TRUE(host().has_window(shell::kCaptureWindow));

  // The second Save sends it: the window closes and window "main" is back.
  ASSERT_TRUE(spin_until(
      [&] { return capture_js("return document.getElementById('save').disabled;") == "false"; }));
  capture_js("document.getElementById('save').click(); return true;");
  ASSERT_TRUE(spin_until([&] { return uploads().size() == 2; }, 60s));
  EXPECT_TRUE(spin_until([&] { return !host().has_window(shell::kCaptureWindow); }, 60s));
  EXPECT_TRUE(spin_until([&] { return !host().window_minimized(shell::kMainWindow); }, 60s));
  EXPECT_FALSE(app->capture()->road().slot().read());

  const auto sent = uploads().back();
  EXPECT_EQ(sent.headers.at("authorization"), "Bearer standin-moment-token");
  const auto form = testing::parsed_form(sent.headers.at("content-type"), sent.body, dir.path());
  ASSERT_EQ(form.size(), 4u) << sent.body.substr(0, 400);
  EXPECT_EQ(form.at("captured_at_ms").bytes, std::to_string(moment->captured_at_ms));
  EXPECT_EQ(form.at("note").bytes, std::string(280, 'n'));
  EXPECT_EQ(form.at("mark_type").bytes, "task");
  EXPECT_EQ(form.at("file").filename, "screen.png");
  EXPECT_EQ(form.at("file").content_type, "image/png");
  // The very PNG of the part chosen of the screen's picture.
  const auto expected = screen::cut_moment_png(picture, part);
  ASSERT_TRUE(expected.ok()) << expected.error();
  EXPECT_NEAR(expected->width, 960u, 20u);
  EXPECT_EQ(form.at("file").bytes, expected->bytes);
}

// Pixels of `picture` within `box` in the colour the floating bar is
// painted in for the test (magenta, which nothing else on the test desktop
// shows).
std::size_t marked_pixels(const platform::ScreenPicture& picture, const platform::PixelRect& box) {
  std::size_t n = 0;
  for (int y = std::max(box.y, 0); y < box.y + box.height && y < int(picture.height); ++y) {
    for (int x = std::max(box.x, 0); x < box.x + box.width && x < int(picture.width); ++x) {
      const std::uint8_t* p = &picture.pixels[(std::size_t(y) * picture.width + x) * 4];
      n += p[0] > 0xf0 && p[1] < 0x10 && p[2] > 0xf0 ? 1 : 0;
    }
  }
  return n;
}

// The floating bar stands over the call while it is recorded; the moment
// hides it for its picture, and nothing may show it again before the
// picture is taken: neither the bar's focus tick, which brings it back four
// times a second while window "main" is not in front, nor a wait for
// window "main" when it is minimised already (by the user, or by the
// moment itself), which would hold the picture back for the tick to come.
TEST_F(ScreenMoment, TheFloatingBarIsNotInTheMomentWhileWindowMainIsMinimised) {
  ASSERT_NO_FATAL_FAILURE(start_signed_in());
  ASSERT_NO_FATAL_FAILURE(record_a_call());
  ASSERT_TRUE(spin_until(
      [&] { return host().find_view(shell::kBarWindow, shell::kBarView) != nullptr; }, 60s));
  platform::WebView* bar = host().find_view(shell::kBarWindow, shell::kBarView);
  ASSERT_TRUE(spin_until(
      [&] {
        return js(bar,
                  "return document.readyState === 'complete'"
                  " && location.pathname.endsWith('/bar.html');") == "true";
      },
      60s));
  ASSERT_EQ(js(bar,
               "const s = document.createElement('style');"
               "s.textContent = 'html, body { background: #ff00ff !important; }"
               " body * { visibility: hidden !important; }';"
               "document.head.appendChild(s); return true;"),
            "true");
  // Where the bar stands, and that it shows there in its colour when it is
  // not stepping aside.
  platform::PixelRect box;
  const auto bar_on_screen = [&] {
    const auto at = host().window_position(shell::kBarWindow);
    const auto size = host().window_size(shell::kBarWindow);
    if (!at || !size) return false;
    box = platform::PixelRect{at->x, at->y, size->first, size->second};
    const auto seen = platform::screen_area_picture(box);
    return seen.ok() && marked_pixels(seen.value().picture, {0, 0, box.width, box.height}) * 2 >
                            std::size_t(box.width) * std::size_t(box.height);
  };

  struct Case {
    const char* what;
    bool main_minimised_first;  // else in front, and the moment minimises it
  };
  const Case cases[] = {{"window main minimised by the user", true},
                        {"window main minimised by the moment", false}};
  std::uint64_t moments = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.main_minimised_first) {
      ASSERT_TRUE(host().minimize_window(shell::kMainWindow));
      ASSERT_TRUE(spin_until([&] { return host().window_minimized(shell::kMainWindow); }, 60s));
      ASSERT_TRUE(spin_until(bar_on_screen, 60s)) << "the bar does not show";
    } else {
      ASSERT_TRUE(spin_until(bar_on_screen, 60s)) << "the bar does not show";
      ASSERT_NO_FATAL_FAILURE(main_in_front());
    }
    ASSERT_NO_FATAL_FAILURE(press_capture());
    ASSERT_TRUE(capture_shows("1400x788"));
    const auto moment = app->capture()->road().slot().read();
    ASSERT_TRUE(moment);
    EXPECT_EQ(moment->id, ++moments);
    ASSERT_TRUE(moment->picture);
    EXPECT_EQ(marked_pixels(*moment->picture, box), 0u)
        << "the bar is in the picture at " << box.x << ", " << box.y;
    // Back once the picture is taken.
    EXPECT_TRUE(spin_until(bar_on_screen, 60s));

    host().close_window(shell::kCaptureWindow);
    ASSERT_TRUE(spin_until([&] { return !host().has_window(shell::kCaptureWindow); }, 60s));
  }
}

// The moment's pictures read an X server of 16 bits a pixel, which a
// picture cannot be made of: the program's own windows stay on the test
// desktop (GTK keeps the display it opened), while every connection the
// moment opens to read the screen goes to DISPLAY, which names that server
// for the press. So the real grab meets a real server's pixel format.
TEST_F(ScreenMoment, APictureThatCannotBeReadBringsMainBackAndNotifiesScreenNotCapturedWithWhy) {
  ASSERT_NO_FATAL_FAILURE(start_signed_in());
  ASSERT_NO_FATAL_FAILURE(record_a_call());
  testing::PrivateX shallow("1920x1080x16");
  ASSERT_TRUE(shallow.ready()) << shallow.error();
  ASSERT_NO_FATAL_FAILURE(main_in_front());

  {
    struct Reading {
      Reading(const std::string& from, const std::string& back) : back(back) {
        ::setenv("DISPLAY", from.c_str(), 1);
      }
      ~Reading() { ::setenv("DISPLAY", back.c_str(), 1); }
      std::string back;
    } reading(shallow.display(), desktop);
    ASSERT_NO_FATAL_FAILURE(press_capture());
    // Minimised for the picture, and back once it failed, with the reason
    // told on the desktop.
    ASSERT_TRUE(spin_until([&] { return host().window_minimized(shell::kMainWindow); }, 60s));
    ASSERT_TRUE(spin_until([&] { return !notices->heard().empty(); }, 60s));
  }
  EXPECT_TRUE(spin_until([&] { return !host().window_minimized(shell::kMainWindow); }, 60s));

  const auto heard = notices->heard();
  ASSERT_EQ(heard.size(), 1u);
  EXPECT_EQ(heard[0].first, "Screen not captured");
  EXPECT_EQ(heard[0].second, "The screen could not be read. Try again.");
  EXPECT_TRUE(log.contains("not four bytes a pixel, blue first (depth 16, 16 bits a pixel)"));
  EXPECT_TRUE(log.contains("screen moment not taken: The screen could not be read. Try again."));
  EXPECT_FALSE(app->capture()->road().slot().read());
  EXPECT_FALSE(host().has_window(shell::kCaptureWindow));

  // The next press, on a screen that can be read, takes its moment.
  ASSERT_NO_FATAL_FAILURE(press_capture());
  ASSERT_TRUE(capture_shows("1400x788"));
  EXPECT_EQ(notices->heard().size(), 1u);
}

// Ten presses within a fifth of a second: the first takes the moment while
// window "main" makes room, the rest are dropped or bring its window
// forward.
TEST_F(ScreenMoment, AStormOfShortcutPressesTakesOnePicture) {
  ASSERT_NO_FATAL_FAILURE(start_signed_in());
  ASSERT_NO_FATAL_FAILURE(record_a_call());
  ASSERT_NO_FATAL_FAILURE(main_in_front());

  ASSERT_NO_FATAL_FAILURE(press_capture(10));
  const std::string asked = std::string("screen moment asked for in session ") + kSession;
  ASSERT_TRUE(spin_until([&] { return log_lines_with(asked) == 10; }, 60s))
      << log_lines_with(asked) << " of 10 presses reached the recorder";
  ASSERT_TRUE(capture_shows("1400x788"));
  // Once its window is open, no request takes another.
  EXPECT_EQ(log_lines_with("screen moment: 1920 by 1080 taken"), 1u);
  EXPECT_EQ(log_lines_with("of ours left out"), 1u);
  const auto moment = app->capture()->road().slot().read();
  ASSERT_TRUE(moment);
  EXPECT_EQ(moment->id, 1u);
  EXPECT_TRUE(notices->heard().empty());
  EXPECT_FALSE(X::window("Capture screen").empty());
}

// The moment is kept in its window while the recording ends and the user
// moves the program to another service and signs in there: its Save sends
// nothing, to either address, and says that the moment is gone.
TEST_F(ScreenMoment, AMomentOfAnAddressNoLongerTheProgramsSendsNothingAndIsGone) {
  ASSERT_NO_FATAL_FAILURE(start_signed_in());
  ASSERT_NO_FATAL_FAILURE(record_a_call());
  ASSERT_NO_FATAL_FAILURE(press_capture());
  ASSERT_TRUE(capture_shows("1400x788"));
  ASSERT_EQ(app->capture()->road().slot().read()->origin, site.origin());

  // The address changes only once nothing records.
  ASSERT_FALSE(app->shared().commands.try_send(RecorderCommand(RecorderCommand::Stop{})));
  ASSERT_TRUE(spin_until(
      [&] {
        const auto p = status().phase;
        return p != RecorderPhase::Recording && p != RecorderPhase::Stopping;
      },
      60s));
  // The status strip's settings change the address, which signs out.
  standin::Server other;
  platform::WebView* strip = host().find_view(shell::kMainWindow, shell::kStatusView);
  ASSERT_NE(strip, nullptr);
  ASSERT_TRUE(spin_until(
      [&] { return js(strip, "return typeof window.__TESSAVON_BRIDGE__;") == "\"object\""; }));
  // Not waited for in the page: window "main" is built again, strip and
  // all, before the change answers.
  ASSERT_EQ(js(strip,
               "const s = await window.__TESSAVON_BRIDGE__.invoke('get_settings');"
               "s.app_origin = '" +
                   other.origin() +
                   "';"
                   "window.__TESSAVON_BRIDGE__.invoke('set_settings', {settings: s});"
                   "return true;"),
            "true");
  ASSERT_TRUE(spin_until([&] { return current_origin(app->shared()) == other.origin(); }, 60s));
  ASSERT_TRUE(spin_until([&] { return !status().signed_in; }, 60s));
  ASSERT_NO_FATAL_FAILURE(sign_in("other-service-token"));

  ASSERT_TRUE(host().has_window(shell::kCaptureWindow));
  capture_js(
      "document.getElementById('note').value = 'for the old service';"
      "document.getElementById('save').click(); return true;");
  ASSERT_TRUE(spin_until(
      [&] {
        return capture_js("return document.getElementById('err').textContent;") ==
               "\"This screen moment is gone. Capture the screen again.\"";
      },
      60s));
  EXPECT_TRUE(uploads().empty());
  EXPECT_TRUE(other.received(uploads_path()).empty());
  EXPECT_FALSE(app->capture()->road().slot().read());
  EXPECT_TRUE(log.contains("dropped, not sent"));
}

// Window "capture" takes keys into its note as soon as it shows in front,
// without a click: it is built with its page while the picture is taken,
// and shows once the page has loaded with the note focused and the moment
// kept. The picture it shows was taken before it showed: the window is not
// in its own moment.
TEST_F(ScreenMoment, TheNoteTakesKeysAsSoonAsTheWindowShows) {
  ASSERT_NO_FATAL_FAILURE(start_signed_in());
  ASSERT_NO_FATAL_FAILURE(record_a_call());
  ASSERT_NO_FATAL_FAILURE(press_capture());
  ASSERT_TRUE(spin_until([&] { return host().window_in_front(shell::kCaptureWindow); }, 60s));
  ASSERT_EQ(output_of("DISPLAY=" + desktop + " xdotool type --delay 20 'pie chart'; echo $?"),
            "0\n");
  ASSERT_TRUE(capture_shows("1400x788"));
  EXPECT_TRUE(spin_until([&] {
    return capture_js("return document.getElementById('note').value;") == "\"pie chart\"";
  })) << capture_js("return document.getElementById('note').value;");
  ASSERT_EQ(log_lines_with("screen moment: 1920 by 1080 taken"), 1u);
}

// A moment of a 3840 x 2160 screen (the test desktop's is 1920 x 1080) left
// for window "capture" as the road leaves one: the page shows its preview,
// a drag chooses a part, and the part saved is the picture's very pixels at
// full size.
TEST_F(ScreenMoment,
       TheCaptureWindowShowsAWideScreenScaledDownAndSendsTheSelectedAreaAtFullResolution) {
  ASSERT_NO_FATAL_FAILURE(start_signed_in());
  // A picture whose every pixel tells where it is.
  auto picture = std::make_shared<platform::ScreenPicture>();
  picture->width = 3840;
  picture->height = 2160;
  picture->pixels.resize(std::size_t{3840} * 2160 * 4);
  for (std::uint32_t y = 0; y < 2160; ++y) {
    for (std::uint32_t x = 0; x < 3840; ++x) {
      std::uint8_t* px = &picture->pixels[(std::size_t{y} * 3840 + x) * 4];
      px[0] = static_cast<std::uint8_t>(x);
      px[1] = static_cast<std::uint8_t>(y);
      px[2] = static_cast<std::uint8_t>((x >> 8) | ((y >> 8) << 4));
      px[3] = 0xff;
    }
  }
  auto preview = screen::moment_preview(*picture);
  ASSERT_TRUE(preview.ok()) << preview.error();
  CaptureRoom& room = *app->capture();
  const std::uint64_t id = room.road().slot().next_id();
  room.road().slot().store(screen::PendingCapture{kSession, site.origin(), preview.value(),
                                                  "Weekly sync", picture, id, 1700000000000});
  // Opened as the road opens it: from a worker, the main loop running.
  auto opened = std::async(std::launch::async, [&room, id] {
    return room.open_capture(screen::capture_geometry(room.work_area_at(960, 540)),
                             [&room, id] { room.road().slot().forget(id); });
  });
  ASSERT_TRUE(spin_until([&] { return opened.wait_for(0s) == std::future_status::ready; }, 60s));
  const Status open = opened.get();
  ASSERT_TRUE(open.ok()) << open.error();
  room.reveal_capture();
  ASSERT_TRUE(capture_shows("1400x788"));

  screen::Sel part;
  ASSERT_NO_FATAL_FAILURE(drag(0.3, 0.35, 0.7, 0.75, part));
  capture_js("document.getElementById('save').click(); return true;");
  ASSERT_TRUE(spin_until([&] { return uploads().size() == 1; }, 60s));
  EXPECT_TRUE(spin_until([&] { return !host().has_window(shell::kCaptureWindow); }, 60s));

  const auto sent = uploads().back();
  const auto form = testing::parsed_form(sent.headers.at("content-type"), sent.body, dir.path());
  ASSERT_EQ(form.count("file"), 1u);
  const auto png = decode_png_rgba(form.at("file").bytes);
  ASSERT_TRUE(png.ok()) << png.error();
  // About 1536 x 864: under the 1920 pixels an upload may have, so not scaled.
  const screen::PixelBox box = screen::selected_box(part, 3840, 2160);
  EXPECT_NEAR(box.width, 1536u, 40u);
  ASSERT_EQ(png->width, box.width);
  ASSERT_EQ(png->height, box.height);
  std::size_t differ = 0;
  for (std::uint32_t y = 0; y < box.height; ++y) {
    for (std::uint32_t x = 0; x < box.width; ++x) {
      const std::uint8_t* want = &picture->pixels[(std::size_t{box.y + y} * 3840 + box.x + x) * 4];
      const std::uint8_t* got = &png->bytes[(std::size_t{y} * box.width + x) * 4];
      differ += got[0] != want[2] || got[1] != want[1] || got[2] != want[0] ? 1 : 0;
    }
  }
  EXPECT_EQ(differ, 0u) << "of " << box.width * box.height << " pixels";
}

// Window "capture" opened for a moment from the road's worker while the
// main loop is held busy for seconds (a job that sleeps, as a loaded
// machine's main loop is held): the window waits for the loop and opens,
// the moment is not given up. A wait for a main loop that does not turn
// ends with the App, and its job never runs afterwards.
TEST_F(ScreenMoment, TheCaptureWindowWaitsForABusyMainLoopAndAWaitEndsWithTheApp) {
  ASSERT_NO_FATAL_FAILURE(start_signed_in());
  auto picture = std::make_shared<platform::ScreenPicture>();
  picture->width = 1920;
  picture->height = 1080;
  picture->pixels.assign(std::size_t{1920} * 1080 * 4, 0x80);
  auto preview = screen::moment_preview(*picture);
  ASSERT_TRUE(preview.ok()) << preview.error();
  CaptureRoom& room = *app->capture();
  const auto place = screen::capture_geometry(room.work_area_at(960, 540));
  const auto store = [&] {
    const std::uint64_t id = room.road().slot().next_id();
    room.road().slot().store(screen::PendingCapture{kSession, site.origin(), preview.value(),
                                                    "Weekly sync", picture, id, 1700000000000});
    return id;
  };

  const std::uint64_t id = store();
  platform::run_on_main([] { std::this_thread::sleep_for(6s); });
  auto opened = std::async(std::launch::async, [&room, &place, id] {
    return room.open_capture(place, [&room, id] { room.road().slot().forget(id); });
  });
  ASSERT_TRUE(spin_until([&] { return opened.wait_for(0s) == std::future_status::ready; }, 60s));
  const Status open = opened.get();
  ASSERT_TRUE(open.ok()) << open.error();
  room.reveal_capture();
  ASSERT_TRUE(capture_shows("1400x788"));
  host().close_window(shell::kCaptureWindow);
  ASSERT_TRUE(spin_until([&] { return !host().has_window(shell::kCaptureWindow); }, 60s));

  // Opened from the App's blocking pool, as the road opens it; the main
  // loop is not turned from here until the App has gone.
  const std::uint64_t later = store();
  std::atomic<bool> asking{false};
  std::promise<Status> answered;
  auto waiting = answered.get_future();
  boost::asio::post(app->runtime().blocking(), [&room, &place, &asking, &answered, later] {
    asking = true;
    answered.set_value(
        room.open_capture(place, [&room, later] { room.road().slot().forget(later); }));
  });
  const auto hang = std::chrono::steady_clock::now() + 60s;
  while (!asking && std::chrono::steady_clock::now() < hang) std::this_thread::yield();
  ASSERT_TRUE(asking);
  app.reset();
  ASSERT_EQ(waiting.wait_for(0s), std::future_status::ready);
  const Status left = waiting.get();
  ASSERT_FALSE(left);
  EXPECT_EQ(left.error(), "the program ended before the main loop took the job");
  while (g_main_context_iteration(nullptr, FALSE)) {
  }
  EXPECT_FALSE(host().has_window(shell::kCaptureWindow));
}

}  // namespace
}  // namespace tessavon
