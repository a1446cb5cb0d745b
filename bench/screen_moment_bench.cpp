// A screen moment's picture on a busy 1920 x 1080 screen (photos, a call's
// video tiles and pages of text), beside what ImageMagick's `import -window
// root png:` does, made in this same process so that no program's start
// counts on either side: the whole root read with one GetImage request and
// written as PNG by libpng with ImageMagick's settings for it (compression
// level 7, every row filter tried). The program's side is its grab of the
// display and the PNG it uploads of the whole picture (`cut_moment_png`), and
// the grab and the preview window "capture" shows. The two sides alternate
// round by round, so a change of the machine's load lands on both; the
// counters are the medians of the rounds (wall time) and their ratio. Then
// the moment's whole road in the program, from its request until window
// "capture" shows the picture, beside the goal of 1 s, with window "main" in
// each of its stands. Run inside scripts/with-desktop, whose screen is
// 1920 x 1080.

#include <png.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <cairo.h>
#include <gtk/gtk.h>
#include <pango/pangocairo.h>
#include <xcb/xcb.h>

#include "app/capture_room.hpp"
#include "base/runtime.hpp"
#include "context/app_context.hpp"
#include "page_support.hpp"
#include "platform/main_thread.hpp"
#include "platform/screen.hpp"
#include "platform/web_view.hpp"
#include "screen/capture.hpp"
#include "screen/moment_picture.hpp"
#include "shell/commands/capture_commands.hpp"
#include "shell/page_shell.hpp"
#include "shell/windows/main_window.hpp"

namespace {

using namespace tessavon;
using Clock = std::chrono::steady_clock;

constexpr int kWidth = 1920;
constexpr int kHeight = 1080;
constexpr int kRounds = 9;

// A busy screen: photos and video tiles (smooth noise of a few octaves with
// a camera's grain of `grain` levels) beside pages of text, drawn as a
// desktop draws them.
std::vector<std::uint8_t> busy_screen(float grain_levels) {
  cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_RGB24, kWidth, kHeight);
  cairo_t* cr = cairo_create(surface);
  cairo_set_source_rgb(cr, 0.97, 0.97, 0.98);
  cairo_paint(cr);
  cairo_surface_flush(surface);
  unsigned char* data = cairo_image_surface_get_data(surface);
  const int stride = cairo_image_surface_get_stride(surface);
  std::mt19937 random(7);
  constexpr int kLattice = 128;
  std::vector<float> lattice(kLattice * kLattice * 3);
  for (auto& v : lattice) v = std::uniform_real_distribution<float>(0, 1)(random);
  const auto noise = [&](float x, float y, int c) {
    const int xi = static_cast<int>(std::floor(x)), yi = static_cast<int>(std::floor(y));
    float fx = x - xi, fy = y - yi;
    fx = fx * fx * (3 - 2 * fx);
    fy = fy * fy * (3 - 2 * fy);
    const auto at = [&](int a, int b) {
      a = ((a % kLattice) + kLattice) % kLattice;
      b = ((b % kLattice) + kLattice) % kLattice;
      return lattice[(b * kLattice + a) * 3 + c];
    };
    const float top = at(xi, yi) + (at(xi + 1, yi) - at(xi, yi)) * fx;
    const float bottom = at(xi, yi + 1) + (at(xi + 1, yi + 1) - at(xi, yi + 1)) * fx;
    return top + (bottom - top) * fy;
  };
  std::normal_distribution<float> grain(0, grain_levels);
  struct Box {
    int x, y, w, h;
  };
  const Box photos[] = {{0, 60, 640, 360},     {640, 60, 640, 360},   {0, 420, 640, 360},
                        {640, 420, 640, 360},  {1300, 90, 300, 170},  {1610, 90, 300, 170},
                        {1300, 270, 300, 170}, {1610, 270, 300, 170}, {60, 800, 360, 240}};
  int k = 0;
  for (const Box& b : photos) {
    ++k;
    for (int y = b.y; y < b.y + b.h; ++y) {
      for (int x = b.x; x < b.x + b.w; ++x) {
        float v[3];
        for (int c = 0; c < 3; ++c) {
          float sum = 0, amp = 1, f = 1.0f / 90;
          for (int o = 0; o < 5; ++o) {
            sum += amp * noise(x * f + k * 13, y * f + o * 7, c);
            amp *= 0.5f;
            f *= 2.2f;
          }
          v[c] = sum / 1.9f * 255;
        }
        const auto clamp = [](float q) {
          return static_cast<std::uint8_t>(std::clamp(q, 0.f, 255.f));
        };
        unsigned char* p = data + y * stride + x * 4;
        p[0] = clamp(v[2] * 0.8f + grain(random));
        p[1] = clamp(v[1] * 0.9f + grain(random));
        p[2] = clamp(v[0] + grain(random));
      }
    }
  }
  cairo_surface_mark_dirty(surface);
  static const char* const words[] = {
      "meeting", "notes",     "the",      "quarterly", "review", "and",     "action",
      "items",   "for",       "design",   "team",      "we",     "agreed",  "to",
      "ship",    "Thursday",  "customer", "feedback",  "shows",  "latency", "budget",
      "owner",   "follow-up", "decision", "roadmap",   "Q3",     "metrics", "is",
      "on",      "track",     "with",     "risks",     "noted",  "in",      "doc"};
  PangoLayout* layout = pango_cairo_create_layout(cr);
  const auto paragraph = [&](int x, int y, int width, int lines, const char* font, double grey) {
    std::string text;
    for (int i = 0; i < lines * 12; ++i) {
      text += words[random() % std::size(words)];
      text += random() % 9 == 0 ? ". " : " ";
    }
    PangoFontDescription* description = pango_font_description_from_string(font);
    pango_layout_set_font_description(layout, description);
    pango_font_description_free(description);
    pango_layout_set_width(layout, width * PANGO_SCALE);
    pango_layout_set_text(layout, text.c_str(), -1);
    cairo_set_source_rgb(cr, grey, grey, grey + 0.05);
    cairo_move_to(cr, x, y);
    pango_cairo_show_layout(cr, layout);
  };
  cairo_set_source_rgb(cr, 0.16, 0.17, 0.2);
  cairo_rectangle(cr, 0, 0, kWidth, 60);
  cairo_fill(cr);
  paragraph(20, 18, 1800, 1, "Sans Bold 12", 0.9);
  paragraph(440, 790, 800, 3, "Serif 12", 0.1);
  paragraph(440, 860, 780, 10, "Sans 10", 0.2);
  cairo_set_source_rgb(cr, 0.93, 0.94, 0.97);
  cairo_rectangle(cr, 1290, 460, 630, 620);
  cairo_fill(cr);
  for (int i = 0; i < 14; ++i)
    paragraph(1300, 470 + i * 43, 600, 2, i % 2 ? "Sans 9" : "Sans Bold 9", 0.15);
  g_object_unref(layout);
  cairo_destroy(cr);
  cairo_surface_flush(surface);
  std::vector<std::uint8_t> pixels(std::size_t{kWidth} * kHeight * 4);
  for (int y = 0; y < kHeight; ++y) {
    std::memcpy(&pixels[std::size_t(y) * kWidth * 4], data + y * stride, std::size_t{kWidth} * 4);
  }
  cairo_surface_destroy(surface);
  return pixels;
}

// The busy screen over the whole root, drawn by the X server itself (a
// window's background), above every other window.
class BusyScreen {
 public:
  explicit BusyScreen(float grain = 7) : conn_(xcb_connect(nullptr, nullptr)) {
    if (xcb_connection_has_error(conn_) != 0) return;
    const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(conn_)).data;
    if (screen->root_depth != 24) return;
    const auto pixels = busy_screen(grain);
    const xcb_pixmap_t pixmap = xcb_generate_id(conn_);
    xcb_create_pixmap(conn_, screen->root_depth, pixmap, screen->root, kWidth, kHeight);
    const xcb_gcontext_t gc = xcb_generate_id(conn_);
    xcb_create_gc(conn_, gc, pixmap, 0, nullptr);
    for (int y = 0; y < kHeight; y += 64) {
      const int rows = std::min(64, kHeight - y);
      xcb_put_image(conn_, XCB_IMAGE_FORMAT_Z_PIXMAP, pixmap, gc, kWidth, rows, 0, y, 0,
                    screen->root_depth, kWidth * rows * 4, &pixels[std::size_t(y) * kWidth * 4]);
    }
    window_ = xcb_generate_id(conn_);
    const std::uint32_t values[] = {pixmap, 1};
    xcb_create_window(conn_, XCB_COPY_FROM_PARENT, window_, screen->root, 0, 0, kWidth, kHeight, 0,
                      XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual,
                      XCB_CW_BACK_PIXMAP | XCB_CW_OVERRIDE_REDIRECT, values);
    xcb_map_window(conn_, window_);
    xcb_free_pixmap(conn_, pixmap);
    xcb_free_gc(conn_, gc);
    std::free(xcb_get_input_focus_reply(conn_, xcb_get_input_focus(conn_), nullptr));
  }
  ~BusyScreen() {
    if (window_ != 0) xcb_destroy_window(conn_, window_);
    xcb_flush(conn_);
    xcb_disconnect(conn_);
  }
  bool shown() const { return window_ != 0; }

 private:
  xcb_connection_t* conn_;
  xcb_window_t window_ = 0;
};

// The reference's PNG writer: libpng into memory.
void append_png(png_structp png, png_bytep data, png_size_t length) {
  static_cast<std::string*>(png_get_io_ptr(png))
      ->append(reinterpret_cast<const char*>(data), length);
}
void no_flush(png_structp) {}

// What `import -window root png:` does after its start: a connection, the
// root read whole with GetImage, its pixels as RGB, a PNG at ImageMagick's
// settings (its default quality 75: zlib level 7, adaptive filtering). Its
// wall time and the PNG's bytes, or none when it fails.
std::optional<double> reference_round(std::size_t& bytes) {
  const auto start = Clock::now();
  int screen_number = 0;
  std::unique_ptr<xcb_connection_t, void (*)(xcb_connection_t*)> conn(
      xcb_connect(nullptr, &screen_number), xcb_disconnect);
  if (xcb_connection_has_error(conn.get()) != 0) return std::nullopt;
  auto screens = xcb_setup_roots_iterator(xcb_get_setup(conn.get()));
  for (int i = 0; i < screen_number && screens.rem > 0; ++i) xcb_screen_next(&screens);
  const xcb_screen_t* screen = screens.data;
  if (screens.rem == 0 || screen->root_depth != 24) return std::nullopt;
  const int w = screen->width_in_pixels, h = screen->height_in_pixels;
  std::unique_ptr<xcb_get_image_reply_t, void (*)(void*)> image(
      xcb_get_image_reply(
          conn.get(),
          xcb_get_image(conn.get(), XCB_IMAGE_FORMAT_Z_PIXMAP, screen->root, 0, 0,
                        static_cast<std::uint16_t>(w), static_cast<std::uint16_t>(h), ~0u),
          nullptr),
      std::free);
  if (!image || xcb_get_image_data_length(image.get()) < w * h * 4) return std::nullopt;
  const std::uint8_t* bgrx = xcb_get_image_data(image.get());
  std::vector<std::uint8_t> rgb(std::size_t(w) * h * 3);
  for (std::size_t i = 0, n = std::size_t(w) * h; i < n; ++i) {
    rgb[i * 3] = bgrx[i * 4 + 2];
    rgb[i * 3 + 1] = bgrx[i * 4 + 1];
    rgb[i * 3 + 2] = bgrx[i * 4];
  }
  image.reset();
  std::string out;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    return std::nullopt;
  }
  png_set_write_fn(png, &out, &append_png, &no_flush);
  png_set_IHDR(png, info, w, h, 8, PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_set_filter(png, PNG_FILTER_TYPE_BASE, PNG_ALL_FILTERS);
  png_set_compression_level(png, 7);
  png_write_info(png, info);
  for (int y = 0; y < h; ++y) png_write_row(png, &rgb[std::size_t(y) * w * 3]);
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  bytes = out.size();
  return std::chrono::duration<double>(Clock::now() - start).count();
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

// One round of the program's side: the display's picture, then `make` of it.
template <class Make>
std::optional<double> program_round(const platform::DisplayInfo& display, Make make,
                                    std::size_t& bytes) {
  const auto start = Clock::now();
  auto taken = platform::screen_picture(display.id, platform::OwnWindows{});
  if (!taken.ok()) return std::nullopt;
  auto made = make(taken.value().picture);
  if (!made) return std::nullopt;
  bytes = *made;
  return std::chrono::duration<double>(Clock::now() - start).count();
}

template <class Make>
void beside_reference(benchmark::State& state, Make make) {
  if (std::getenv("DISPLAY") == nullptr) {
    state.SkipWithError("needs an X display (scripts/with-desktop)");
    return;
  }
  BusyScreen busy(static_cast<float>(state.range(0)));
  const auto displays = platform::list_displays();
  if (!busy.shown() || displays.empty()) {
    state.SkipWithError("no 24-bit X screen to show the busy picture on");
    return;
  }
  std::vector<double> ours, theirs;
  std::size_t bytes = 0, reference_bytes = 0;
  for (auto _ : state) {
    for (int round = 0; round < kRounds; ++round) {
      // Alternating which goes first.
      for (int side = 0; side < 2; ++side) {
        if ((round + side) % 2 == 0) {
          const auto t = program_round(displays.front(), make, bytes);
          if (!t) {
            state.SkipWithError("the program's picture failed");
            return;
          }
          ours.push_back(*t);
        } else {
          const auto t = reference_round(reference_bytes);
          if (!t) {
            state.SkipWithError("the reference's picture failed");
            return;
          }
          theirs.push_back(*t);
        }
      }
    }
    state.SetIterationTime(median(ours));
  }
  state.counters["program_s"] = median(ours);
  state.counters["reference_s"] = median(theirs);
  state.counters["ratio"] = median(theirs) > 0 ? median(ours) / median(theirs) : 0;
  state.counters["png_bytes"] = static_cast<double>(bytes);
  state.counters["reference_png_bytes"] = static_cast<double>(reference_bytes);
  double load[1] = {0};
  if (getloadavg(load, 1) == 1) state.counters["load"] = load[0];
}

// Grab and the PNG a Save of the whole picture uploads.
void BM_GrabAndUploadPngBesideAPlainOne(benchmark::State& state) {
  beside_reference(state, [](const platform::ScreenPicture& picture) -> std::optional<std::size_t> {
    auto png = screen::cut_moment_png(picture, screen::Sel{0, 0, 1, 1});
    if (!png.ok()) return std::nullopt;
    return png.value().bytes.size();
  });
}
// Grain of 7 levels: the PNG at 1920 pixels just fits the upload's limit;
// of 12: it does not, and the picture is sent at 1440.
BENCHMARK(BM_GrabAndUploadPngBesideAPlainOne)
    ->Arg(7)
    ->Arg(12)
    ->UseManualTime()
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

// Grab and the preview window "capture" opens with.
void BM_GrabAndPreviewBesideAPlainPng(benchmark::State& state) {
  beside_reference(state, [](const platform::ScreenPicture& picture) -> std::optional<std::size_t> {
    auto preview = screen::moment_preview(picture);
    if (!preview.ok()) return std::nullopt;
    return preview.value().size();
  });
}
BENCHMARK(BM_GrabAndPreviewBesideAPlainPng)
    ->Arg(7)
    ->UseManualTime()
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

// Window "main" as the road reaches it: shown again after the moment.
struct MainHost final : shell::MainWindowHost {
  void show_portal(std::optional<std::string>) override {
    platform::run_on_main([] { platform::page_host().show_window(shell::kMainWindow, true); });
  }
  void load_quietly(const std::string&) override {}
};

// How window "main" stands when the moment is asked for.
enum class Main { none, behind, in_front };
Main main_stand = Main::none;

// From a moment's request (as the recorder makes it) until window "capture"
// shows its picture: the grab with the program's windows hidden, the
// preview, the window built and its page loaded, the preview carried over
// the bridge and drawn. Three stands of window "main": none (no page of the
// program runs, as before window "main" is first opened), behind other
// windows with its status strip running (during a recording), and in front
// (the road minimises it and waits for the window manager, then 450 ms).
// `window_s` is the part until window "capture" is built (the grab and the
// preview among it), `median_s` the whole; the goal is 1 s.
void BM_RequestUntilTheCaptureWindowShowsIt(benchmark::State& state) {
  if (std::getenv("DISPLAY") == nullptr) {
    state.SkipWithError("needs an X display (scripts/with-desktop)");
    return;
  }
  setenv("WEBKIT_DISABLE_DMABUF_RENDERER", "1", 1);
  if (geteuid() == 0) setenv("WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS", "1", 1);
  gtk_init_check(nullptr, nullptr);
  BusyScreen busy;
  if (!busy.shown()) {
    state.SkipWithError("no 24-bit X screen to show the busy picture on");
    return;
  }
  main_stand = static_cast<Main>(state.range(0));
  // Kept to the end of the process, as the program keeps them.
  static auto* runtime = new Runtime();
  static auto* app =
      new context::AppContext(std::move(context::build_app_context("http://127.0.0.1:9").value()));
  static auto* commands = new shell::CommandBodies(runtime->executor());
  static auto* main = new MainHost();
  static auto* token = new TokenStore(nullptr, std::nullopt);
  static CaptureRoom* room = [] {
    CaptureRoom::Parts parts;
    parts.host = &platform::page_host();
    parts.main = main;
    parts.main_in_front = [] {
      return main_stand == Main::in_front &&
             platform::page_host().window_active(shell::kMainWindow);
    };
    parts.blocking = &runtime->blocking();
    parts.token = token;
    parts.origin = [] { return std::string("http://127.0.0.1:9"); };
    return new CaptureRoom(std::move(parts));
  }();
  static auto* pages = [] {
    shell::add_capture_commands(*commands, room);
    auto* made = new shell::PageShell(platform::page_host(), *app, *commands);
    made->start();
    return made;
  }();
  (void)pages;

  auto& host = platform::page_host();
  if (main_stand == Main::none) {
    host.close_window(shell::kMainWindow);
  } else if (!host.has_window(shell::kMainWindow)) {
    // Window "main" with its status strip, a page of the program.
    host.open_window({shell::kMainWindow, "Tessavon", 1100, 700, false});
    auto* strip = host.add_view(shell::kMainWindow, shell::kStatusView, platform::ViewKind::page);
    strip->navigate(shell::page_url("/status.html"));
    host.show_window(shell::kMainWindow, true);
    bench::spin_until(
        [&] { return bench::js(strip, "return document.readyState === 'complete';") == "true"; });
  }
  std::vector<double> rounds, windows;
  for (auto _ : state) {
    if (main_stand == Main::in_front) {
      host.show_window(shell::kMainWindow, true);
      bench::spin_until([&] { return host.window_active(shell::kMainWindow); });
    }
    const auto asked = Clock::now();
    std::optional<Clock::time_point> built;
    room->take("s-1", "http://127.0.0.1:9", std::string("Weekly sync"));
    const bool shown = bench::spin_until([&] {
      platform::WebView* view = host.find_view(shell::kCaptureWindow, shell::kCaptureView);
      if (view == nullptr) return false;
      if (!built) built = Clock::now();
      return bench::js(view,
                       "const s = document.getElementById('shot');"
                       "return !!s && s.complete && s.naturalWidth === 1400;") == "true";
    });
    const auto seen = Clock::now();
    if (!shown) {
      state.SkipWithError("window \"capture\" did not show the picture");
      return;
    }
    rounds.push_back(std::chrono::duration<double>(seen - asked).count());
    windows.push_back(std::chrono::duration<double>(*built - asked).count());
    state.SetIterationTime(rounds.back());
    host.close_window(shell::kCaptureWindow);
    bench::spin_until([&] { return !host.has_window(shell::kCaptureWindow); });
  }
  state.counters["median_s"] = median(rounds);
  state.counters["window_s"] = median(windows);
  state.counters["goal_s"] = 1;
  double load[1] = {0};
  if (getloadavg(load, 1) == 1) state.counters["load"] = load[0];
}
BENCHMARK(BM_RequestUntilTheCaptureWindowShowsIt)
    ->ArgName("main")
    ->Arg(static_cast<int>(Main::none))
    ->Arg(static_cast<int>(Main::behind))
    ->Arg(static_cast<int>(Main::in_front))
    ->Iterations(9)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
