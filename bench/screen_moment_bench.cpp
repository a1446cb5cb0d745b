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
// the moment's whole road in a recording program, from the key press until
// window "capture" shows the picture on the screen, beside the goal of 1 s,
// with window "main" in each of its stands. Run inside scripts/with-desktop, whose screen is
// 1920 x 1080.

#include <X11/keysym.h>
#include <png.h>
#include <unistd.h>
#include <xcb/xcb_keysyms.h>
#include <xcb/xtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <cairo.h>
#include <gtk/gtk.h>
#include <pango/pangocairo.h>
#include <xcb/xcb.h>

#include "app/app.hpp"
#include "app/capture_room.hpp"
#include "platform/global_shortcuts.hpp"
#include "platform/screen.hpp"
#include "platform/web_view.hpp"
#include "recorder/shortcut.hpp"
#include "screen/capture.hpp"
#include "screen/moment_picture.hpp"
#include "shell/windows/capture_window.hpp"
#include "shell/windows/main_window.hpp"
#include "standin/standin.hpp"
#include "state/local_state.hpp"
#include "state/settings.hpp"
#include "support/log_capture.hpp"
#include "support/no_tray.hpp"
#include "support/page_wait.hpp"
#include "support/private_pulse.hpp"
#include "support/temp_dir.hpp"

namespace {

using namespace tessavon;
using Clock = std::chrono::steady_clock;
namespace support = tessavon::testing;

constexpr int kWidth = 1920;
constexpr int kHeight = 1080;
constexpr int kRounds = 9;

// A busy screen: photos and video tiles (smooth noise of a few octaves with
// a camera's grain of `grain` levels) beside pages of text, drawn as a
// desktop draws them.
std::vector<std::uint8_t> busy_screen(float grain_levels, bool marked) {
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
  if (marked) {
    // A patch in the screen's middle, of a colour nothing else shows.
    cairo_set_source_rgb(cr, 1, 0, 1);
    cairo_rectangle(cr, 760, 390, 400, 300);
    cairo_fill(cr);
  }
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
  explicit BusyScreen(float grain = 7, bool marked = false) : conn_(xcb_connect(nullptr, nullptr)) {
    if (xcb_connection_has_error(conn_) != 0) return;
    const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(conn_)).data;
    if (screen->root_depth != 24) return;
    const auto pixels = busy_screen(grain, marked);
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
    if (marked) {
      // Under every other window, as a desktop's background: the program's
      // windows show over it.
      const std::uint32_t below[] = {XCB_STACK_MODE_BELOW};
      xcb_configure_window(conn_, window_, XCB_CONFIG_WINDOW_STACK_MODE, below);
    }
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

// The moment from the user's key press in a recording program: the App as
// the program builds it, against the stand-in service on loopback, signed
// in and recording a call whose meeting application holds the microphone,
// with the desktop's own keyboard shortcuts. Ctrl+Alt+Shift+S is pressed on
// the desktop's keyboard (XTest) and the time runs until window "capture"
// shows the moment's picture on the screen as the X server shows it: a
// patch of the busy screen in a colour nothing else shows, read back from
// the window's own pixels by a connection of this thread's, every 10 ms.
// Three stands of window "main": never opened (the program started
// `--minimized`, the floating bar over the call), behind another program's
// window, and in front (the road minimises it first).
enum class Main { never_opened, behind, in_front };

constexpr std::uint32_t kPatch = 0xff00ff;  // magenta: the busy screen's marked patch

// A connection of its own that types on the desktop's keyboard and watches
// for window "capture" to show the patch.
class KeyAndScreen {
 public:
  KeyAndScreen() : conn_(xcb_connect(nullptr, nullptr)) {
    if (xcb_connection_has_error(conn_) != 0) return;
    root_ = xcb_setup_roots_iterator(xcb_get_setup(conn_)).data->root;
    xcb_key_symbols_t* symbols = xcb_key_symbols_alloc(conn_);
    for (xcb_keysym_t sym : {XK_Control_L, XK_Alt_L, XK_Shift_L, XK_s}) {
      xcb_keycode_t* codes = xcb_key_symbols_get_keycode(symbols, sym);
      if (codes != nullptr && codes[0] != XCB_NO_SYMBOL) keys_.push_back(codes[0]);
      std::free(codes);
    }
    xcb_key_symbols_free(symbols);
    const auto atom = [&](const char* name) {
      std::unique_ptr<xcb_intern_atom_reply_t, void (*)(void*)> r(
          xcb_intern_atom_reply(
              conn_, xcb_intern_atom(conn_, 0, static_cast<std::uint16_t>(std::strlen(name)), name),
              nullptr),
          std::free);
      return r ? r->atom : XCB_ATOM_NONE;
    };
    net_name_ = atom("_NET_WM_NAME");
    utf8_ = atom("UTF8_STRING");
  }
  ~KeyAndScreen() { xcb_disconnect(conn_); }
  bool ok() const { return xcb_connection_has_error(conn_) == 0 && keys_.size() == 4; }

  // Presses and releases Ctrl+Alt+Shift+S; the time of the press.
  Clock::time_point press() {
    const auto at = Clock::now();
    for (xcb_keycode_t key : keys_) {
      xcb_test_fake_input(conn_, XCB_KEY_PRESS, key, XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
    }
    for (auto key = keys_.rbegin(); key != keys_.rend(); ++key) {
      xcb_test_fake_input(conn_, XCB_KEY_RELEASE, *key, XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
    }
    xcb_flush(conn_);
    return at;
  }

  // Waits until a window titled "Capture screen" shows the patch as the
  // picture holds it, shrunk to the window (between `least` and `most` of
  // its pixels: a window not painted yet may still show the screen under
  // it, the patch at its whole size), or `bound` has passed; when it did.
  std::optional<Clock::time_point> wait_shown(std::size_t least, std::size_t most,
                                              std::chrono::seconds bound) {
    const auto end = Clock::now() + bound;
    while (Clock::now() < end) {
      const xcb_window_t window = find("Capture screen", root_, 0);
      const std::size_t n = window != XCB_WINDOW_NONE ? patch_pixels(window) : 0;
      if (n >= least && n <= most) return Clock::now();
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return std::nullopt;
  }

 private:
  std::string title_of(xcb_window_t window) {
    std::unique_ptr<xcb_get_property_reply_t, void (*)(void*)> r(
        xcb_get_property_reply(conn_, xcb_get_property(conn_, 0, window, net_name_, utf8_, 0, 64),
                               nullptr),
        std::free);
    if (!r || xcb_get_property_value_length(r.get()) <= 0) return {};
    return std::string(static_cast<const char*>(xcb_get_property_value(r.get())),
                       static_cast<std::size_t>(xcb_get_property_value_length(r.get())));
  }
  // The viewable window titled `title` at most two levels below `under` (a
  // window manager's frame holds the program's window).
  xcb_window_t find(const std::string& title, xcb_window_t under, int depth) {
    std::unique_ptr<xcb_query_tree_reply_t, void (*)(void*)> tree(
        xcb_query_tree_reply(conn_, xcb_query_tree(conn_, under), nullptr), std::free);
    if (!tree) return XCB_WINDOW_NONE;
    const xcb_window_t* children = xcb_query_tree_children(tree.get());
    for (int i = xcb_query_tree_children_length(tree.get()) - 1; i >= 0; --i) {
      std::unique_ptr<xcb_get_window_attributes_reply_t, void (*)(void*)> a(
          xcb_get_window_attributes_reply(conn_, xcb_get_window_attributes(conn_, children[i]),
                                          nullptr),
          std::free);
      if (!a || a->map_state != XCB_MAP_STATE_VIEWABLE) continue;
      if (title_of(children[i]) == title) return children[i];
      if (depth < 1) {
        if (const xcb_window_t inner = find(title, children[i], depth + 1);
            inner != XCB_WINDOW_NONE)
          return inner;
      }
    }
    return XCB_WINDOW_NONE;
  }
  std::size_t patch_pixels(xcb_window_t window) {
    std::unique_ptr<xcb_get_geometry_reply_t, void (*)(void*)> g(
        xcb_get_geometry_reply(conn_, xcb_get_geometry(conn_, window), nullptr), std::free);
    if (!g || g->depth != 24) return 0;
    std::unique_ptr<xcb_get_image_reply_t, void (*)(void*)> image(
        xcb_get_image_reply(
            conn_,
            xcb_get_image(conn_, XCB_IMAGE_FORMAT_Z_PIXMAP, window, 0, 0, g->width, g->height, ~0u),
            nullptr),
        std::free);
    if (!image) return 0;
    const std::uint8_t* p = xcb_get_image_data(image.get());
    const int length = xcb_get_image_data_length(image.get());
    std::size_t n = 0;
    for (int i = 0; i + 3 < length; i += 4) {
      n += p[i] == (kPatch & 0xff) && p[i + 1] == ((kPatch >> 8) & 0xff) &&
                   p[i + 2] == ((kPatch >> 16) & 0xff)
               ? 1
               : 0;
    }
    return n;
  }

  xcb_connection_t* conn_;
  xcb_window_t root_ = XCB_WINDOW_NONE;
  std::vector<xcb_keycode_t> keys_;
  xcb_atom_t net_name_ = XCB_ATOM_NONE;
  xcb_atom_t utf8_ = XCB_ATOM_NONE;
};

// Another program's ordinary window, which the window manager puts in front
// and focuses, over part of the screen (window "main" stands behind it).
class OtherProgram {
 public:
  OtherProgram() : conn_(xcb_connect(nullptr, nullptr)) {
    if (xcb_connection_has_error(conn_) != 0) return;
    const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(conn_)).data;
    root_ = screen->root;
    window_ = xcb_generate_id(conn_);
    const std::uint32_t values[] = {screen->white_pixel};
    xcb_create_window(conn_, XCB_COPY_FROM_PARENT, window_, screen->root, 40, 60, 480, 320, 0,
                      XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual, XCB_CW_BACK_PIXEL,
                      values);
    const std::string title = "Other program";
    xcb_change_property(conn_, XCB_PROP_MODE_REPLACE, window_, XCB_ATOM_WM_NAME, XCB_ATOM_STRING, 8,
                        static_cast<std::uint32_t>(title.size()), title.data());
    const char name[] = "_NET_ACTIVE_WINDOW";
    std::unique_ptr<xcb_intern_atom_reply_t, void (*)(void*)> active(
        xcb_intern_atom_reply(conn_, xcb_intern_atom(conn_, 0, sizeof name - 1, name), nullptr),
        std::free);
    if (active) active_ = active->atom;
  }
  ~OtherProgram() {
    if (window_ != XCB_WINDOW_NONE) xcb_destroy_window(conn_, window_);
    xcb_flush(conn_);
    xcb_disconnect(conn_);
  }
  // Shown the first time; afterwards brought to the front and focused, as a
  // click in the taskbar does.
  void show() {
    if (!mapped_) {
      mapped_ = true;
      xcb_map_window(conn_, window_);
      xcb_flush(conn_);
      return;
    }
    xcb_client_message_event_t message{};
    message.response_type = XCB_CLIENT_MESSAGE;
    message.format = 32;
    message.window = window_;
    message.type = active_;
    message.data.data32[0] = 2;  // from a pager
    message.data.data32[1] = XCB_CURRENT_TIME;
    xcb_send_event(conn_, 0, root_,
                   XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY,
                   reinterpret_cast<const char*>(&message));
    xcb_flush(conn_);
  }

 private:
  xcb_connection_t* conn_;
  xcb_window_t root_ = XCB_WINDOW_NONE;
  xcb_window_t window_ = XCB_WINDOW_NONE;
  xcb_atom_t active_ = XCB_ATOM_NONE;
  bool mapped_ = false;
};

// The program as `make run` runs it, recording a call: one for each stand,
// built when first asked for.
struct Recording {
  support::LogCapture log;
  support::PrivatePulse pulse;
  support::TempDir dir;
  standin::Server site;
  std::unique_ptr<App> app;
  pid_t zoom = -1;

  ~Recording() {
    if (app && app->shared().status.get().phase == RecorderPhase::Recording) {
      (void)app->shared().commands.try_send(RecorderCommand(RecorderCommand::Stop{}));
      support::spin_until([&] { return app->shared().status.get().phase == RecorderPhase::Idle; },
                          std::chrono::seconds(60));
    }
    if (app) app->shared().token.set_token(std::nullopt);
    app.reset();
    if (zoom > 0) pulse.end_client(zoom);
    ::unsetenv("PULSE_SERVER");
  }

  // Empty when it records, else what failed.
  std::string start(Main stand) {
    if (!pulse.ready()) return "no sound server: " + pulse.error();
    ::setenv("PULSE_SERVER", pulse.address().c_str(), 1);
    AppConfig config = support::stand_in_app_config(
        dir.path(), site.origin(), "portal-token-moment-bench-" + std::to_string(::getpid()));
    config.make_shortcuts = platform::make_global_shortcuts;
    app = std::make_unique<App>(std::move(config));
    (void)change_settings(app->shared(), [this](Settings& s) {
      s.app_origin = site.origin();
      s.auto_record = false;
      s.shortcut_enabled = true;
      s.notify_report_ready = false;
      s.notify_recording_started = false;
    });
    const auto icon = platform::RgbaImage{std::vector<std::uint8_t>(32 * 32 * 4, 0), 32, 32};
    if (!support::start_app(*app, {"tessavon"}, stand == Main::never_opened, icon).ok()) {
      return "the program did not start";
    }
    if (!app->shared().token.set_token("moment-bench-token") ||
        app->shared().commands.try_send(RecorderCommand(RecorderCommand::SignInChanged{}))) {
      return "no sign-in";
    }
    const auto status = [&] { return app->shared().status.get(); };
    if (!support::spin_until([&] { return status().signed_in; }, std::chrono::seconds(60))) {
      return "not signed in";
    }
    pulse.play("mic_feed", support::tone(440, 600, 0.5f));
    zoom = pulse.record_as("zoom", "virtual_mic");
    save_local_state(app->shared(), [](LocalState& s) { s.note_seen = true; });
    if (zoom <= 0 || app->shared().commands.try_send(RecorderCommand(RecorderCommand::Start{}))) {
      return "no call to record";
    }
    if (!support::spin_until([&] { return status().phase == RecorderPhase::Recording; },
                             std::chrono::seconds(60))) {
      return "no recording";
    }
    const std::string held =
        std::string("keyboard shortcut ") + kCaptureShortcutText + " is on for this meeting";
    if (!support::spin_until([&] { return log.contains(held); }, std::chrono::seconds(60))) {
      return "the capture shortcut is not held";
    }
    return {};
  }
};

void BM_KeyPressUntilTheCaptureWindowShowsIt(benchmark::State& state) {
  if (std::getenv("TESSAVON_DESKTOP_SESSION") == nullptr) {
    state.SkipWithError("needs the private desktop (scripts/with-desktop)");
    return;
  }
  if (!support::start_web_views()) {
    state.SkipWithError("no display");
    return;
  }
  const auto stand = static_cast<Main>(state.range(0));
  BusyScreen busy(7, true);
  KeyAndScreen keys;
  if (!busy.shown() || !keys.ok()) {
    state.SkipWithError("no 24-bit X screen with XTest to type on");
    return;
  }
  OtherProgram other;
  Recording recording;
  if (const std::string failed = recording.start(stand); !failed.empty()) {
    state.SkipWithError(failed.c_str());
    return;
  }
  App& app = *recording.app;
  auto& host = platform::page_host();
  // A second for what the start left running (the bar's first show, the
  // pages' first paints) to settle before each press.
  const auto settle = [] {
    const auto end = Clock::now() + std::chrono::seconds(1);
    support::spin_until([&] { return Clock::now() >= end; }, std::chrono::seconds(2));
  };
  std::vector<double> rounds;
  int behind_at_press = 0;
  for (auto _ : state) {
    // Each press starts from its stand: the moment before shows window
    // "main" again as it leaves (in front of the other program).
    if (stand != Main::never_opened) {
      host.show_window(shell::kMainWindow, true);
      support::spin_until([&] { return host.window_active(shell::kMainWindow); });
    }
    if (stand == Main::behind) {
      other.show();
      support::spin_until([&] { return !host.window_active(shell::kMainWindow); });
    }
    settle();
    if (stand == Main::behind && !host.window_active(shell::kMainWindow)) ++behind_at_press;
    std::atomic<bool> done{false};
    std::optional<Clock::time_point> pressed, shown;
    std::thread watch([&] {
      pressed = keys.press();
      // The patch is 400 x 300 on the screen; the picture shows it at less
      // than half that.
      shown = keys.wait_shown(2000, 60000, std::chrono::seconds(60));
      done = true;
    });
    support::spin_until([&] { return done.load(); }, std::chrono::seconds(90));
    watch.join();
    if (!shown) {
      state.SkipWithError("window \"capture\" did not show the picture");
      return;
    }
    rounds.push_back(std::chrono::duration<double>(*shown - *pressed).count());
    state.SetIterationTime(rounds.back());
    app.capture()->drop_capture();
    support::spin_until([&] { return !host.has_window(shell::kCaptureWindow); });
  }
  std::sort(rounds.begin(), rounds.end());
  state.counters["median_s"] = median(rounds);
  state.counters["least_s"] = rounds.empty() ? 0 : rounds.front();
  state.counters["most_s"] = rounds.empty() ? 0 : rounds.back();
  state.counters["goal_s"] = 1;
  if (stand == Main::behind) state.counters["presses_behind"] = behind_at_press;
  double load[1] = {0};
  if (getloadavg(load, 1) == 1) state.counters["load"] = load[0];
}
BENCHMARK(BM_KeyPressUntilTheCaptureWindowShowsIt)
    ->ArgName("main")
    ->Arg(static_cast<int>(Main::never_opened))
    ->Arg(static_cast<int>(Main::behind))
    ->Arg(static_cast<int>(Main::in_front))
    ->Iterations(5)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
