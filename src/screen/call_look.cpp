#include "screen/call_look.hpp"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <limits>
#include <mutex>

#include "base/log.hpp"
#include "base/unicode.hpp"
#include "meeting_apps/tables.hpp"

namespace tessavon::screen {
namespace {

// The picture is read so that the window's longer side measures about this
// many pixels, never more than the display has.
constexpr double kWantedPixels = 1920;
constexpr std::uint32_t kSmallestCut = 200;
// The browser's tab strip and address bar above a Meet page, in points per
// 96 points of the display (a browser that does not fill its display).
constexpr std::uint64_t kBrowserBarPoints = 120;

// Halves away from zero; negative (and not-a-number) to 0, saturating.
std::uint64_t rounded(double v) {
  const double r = std::round(v);
  if (!(r > 0)) return 0;
  return r >= 1.8e19 ? std::numeric_limits<std::uint64_t>::max() : static_cast<std::uint64_t>(r);
}

bool contains(const platform::DisplayInfo& d, double x, double y) {
  return d.x <= x && x < d.x + d.width && d.y <= y && y < d.y + d.height;
}

bool overlaps(const platform::WindowInfo& w, const platform::PixelRect& r) {
  return w.x < r.x + r.width && r.x < w.x + w.width && w.y < r.y + r.height && r.y < w.y + w.height;
}

// The screen's area that a `pw` x `ph` picture of `display` shows in `cut`:
// the X server pictures only at full size, so the look reads this area and
// scales it down to the cut's size.
platform::PixelRect source_area(const PixelBox& cut, const platform::DisplayInfo& d,
                                std::uint32_t pw, std::uint32_t ph) {
  const double sx = pw / d.width;
  const double sy = ph / d.height;
  const double left = std::max(d.x, std::floor(d.x + cut.x / sx));
  const double top = std::max(d.y, std::floor(d.y + cut.y / sy));
  const double right = std::min(d.x + d.width, std::ceil(d.x + (cut.x + cut.width) / sx));
  const double bottom = std::min(d.y + d.height, std::ceil(d.y + (cut.y + cut.height) / sy));
  return platform::PixelRect{static_cast<int>(left), static_cast<int>(top),
                             static_cast<int>(right - left), static_cast<int>(bottom - top)};
}

// Whether one of the program's own windows lies in front of `front` over
// `area` (the floating bar over the meeting, say): its moves would read as
// the meeting's.
bool own_window_over(const std::vector<platform::WindowInfo>& windows,
                     const platform::WindowInfo& front, const platform::PixelRect& area,
                     std::int32_t own_pid) {
  for (const auto& w : windows) {
    if (w.number == front.number) return false;
    if (w.owner_pid == own_pid && w.alpha > 0 && overlaps(w, area)) return true;
  }
  return false;
}

// `picture` scaled to w x h by area averaging, again 4 bytes a pixel.
std::optional<platform::ScreenPicture> scaled(const platform::ScreenPicture& picture,
                                              std::uint32_t w, std::uint32_t h) {
  auto rgb = crop_scale_picture(picture, PixelBox{0, 0, picture.width, picture.height}, w, h);
  if (!rgb.ok()) return std::nullopt;
  platform::ScreenPicture out;
  out.width = w;
  out.height = h;
  out.pixels.resize(static_cast<std::size_t>(w) * h * 4);
  const std::uint8_t* from = rgb.value().data();
  std::uint8_t* to = out.pixels.data();
  for (std::size_t i = 0, n = static_cast<std::size_t>(w) * h; i < n; ++i, from += 3, to += 4) {
    to[0] = from[2];
    to[1] = from[1];
    to[2] = from[0];
    to[3] = 0xff;
  }
  return out;
}

// The cells' spans [from, to) over `length` places: ⌊i × length / cells⌋ to
// ⌊(i + 1) × length / cells⌋, at least one place wide, lowered to `length`.
struct Span {
  std::uint32_t from;
  std::uint32_t to;
};
std::array<Span, kGridColumns> cell_spans(std::uint32_t length, std::uint32_t cells) {
  std::array<Span, kGridColumns> spans{};
  for (std::uint32_t i = 0; i < cells; ++i) {
    const std::uint64_t from = static_cast<std::uint64_t>(i) * length / cells;
    const std::uint64_t to = std::max(static_cast<std::uint64_t>(i + 1) * length / cells, from + 1);
    spans[i] = Span{static_cast<std::uint32_t>(std::min<std::uint64_t>(from, length)),
                    static_cast<std::uint32_t>(std::min<std::uint64_t>(to, length))};
  }
  return spans;
}

// Adds the blue, green and red of `count` pixels from `px` to `b`, `g` and
// `rd`. Two pixels a step in one 64-bit word: blue and red in its 16-bit
// lanes, and green (with the unused byte) in another word's, added up at
// most 255 steps before they are emptied so that no lane overflows.
void add_span(const std::uint8_t* px, std::uint32_t count, std::uint32_t& b, std::uint32_t& g,
              std::uint32_t& rd) {
  constexpr std::uint64_t kLowBytes = 0x00ff00ff00ff00ffull;
  constexpr std::uint32_t kMostSteps = 255;
  const std::uint32_t pairs = count & ~1u;
  std::uint32_t i = 0;
  while (i < pairs) {
    std::uint64_t blue_red = 0, green = 0;
    const std::uint32_t end = std::min(pairs, i + 2 * kMostSteps);
    for (; i < end; i += 2) {
      std::uint64_t two;
      std::memcpy(&two, px + static_cast<std::size_t>(i) * 4, 8);
      blue_red += two & kLowBytes;
      green += (two >> 8) & kLowBytes;
    }
    b += static_cast<std::uint32_t>((blue_red & 0xffff) + ((blue_red >> 32) & 0xffff));
    rd += static_cast<std::uint32_t>(((blue_red >> 16) & 0xffff) + (blue_red >> 48));
    g += static_cast<std::uint32_t>((green & 0xffff) + ((green >> 32) & 0xffff));
  }
  if (i < count) {
    const std::uint8_t* last = px + static_cast<std::size_t>(i) * 4;
    b += last[0];
    g += last[1];
    rd += last[2];
  }
}

}  // namespace

bool is_meeting_window(const platform::WindowInfo& window, CallApp app,
                       const std::optional<std::string>& code) {
  const std::string owner = lower_text(window.owner_name);
  switch (app) {
    case CallApp::Zoom: {
      if (!contains_text(owner, "zoom")) return false;
      const std::string title = lower_text(trim_unicode(window.title));
      if (code_points(title).size() < 12) return false;
      return title.starts_with("zoom meeting") || title.starts_with("zoom webinar");
    }
    case CallApp::Meet: {
      if (call_app_of_owner(window.owner_name) != CallApp::Browser) return false;
      if (contains_text(owner, "webview")) return false;
      if (call_app_of_title(window.title) != CallApp::Meet) return false;
      const auto shown = meet_code_in_title(window.title);
      return shown && (!code || *shown == *code);
    }
    case CallApp::Teams:
    case CallApp::Webex:
    case CallApp::Slack:
    case CallApp::Browser:
      return false;
  }
  return false;
}

std::optional<PixelBox> call_cut(const platform::WindowInfo& w, const platform::DisplayInfo& d,
                                 std::uint32_t pw, std::uint32_t ph, bool meet) {
  if (pw == 0 || ph == 0 || !(d.width > 0) || !(d.height > 0)) return std::nullopt;
  const bool fills = w.x <= d.x + 0.5 && w.y <= d.y + 0.5 && w.x + w.width >= d.x + d.width - 0.5 &&
                     w.y + w.height >= d.y + d.height - 0.5;
  std::uint64_t bar = 0;
  if (meet && !fills) {
    const std::uint64_t k = rounded(pw * 96.0 / d.width);  // pixels per 96 points
    bar = k == 0 ? kBrowserBarPoints : k * kBrowserBarPoints / 96;
  }
  const double left = std::max(w.x, d.x);
  const double top = std::max(w.y, d.y);
  const double right = std::min(w.x + w.width, d.x + d.width);
  const double bottom = std::min(w.y + w.height, d.y + d.height);
  if (!(right > left) || !(bottom > top)) return std::nullopt;

  const double sx = pw / d.width;
  const double sy = ph / d.height;
  const std::uint64_t x0 = rounded(sx * (left - d.x));
  const std::uint64_t x1 = std::min<std::uint64_t>(rounded(sx * (right - d.x)), pw);
  const std::uint64_t y_top = rounded(sy * (top - d.y));
  const std::uint64_t y0 =
      y_top > std::numeric_limits<std::uint64_t>::max() - bar ? y_top : y_top + bar;
  const std::uint64_t y1 = std::min<std::uint64_t>(rounded(sy * (bottom - d.y)), ph);
  if (x1 <= x0 || y1 <= y0 || x1 - x0 < kSmallestCut || y1 - y0 < kSmallestCut) {
    return std::nullopt;
  }
  return PixelBox{static_cast<std::uint32_t>(x0), static_cast<std::uint32_t>(y0),
                  static_cast<std::uint32_t>(x1 - x0), static_cast<std::uint32_t>(y1 - y0)};
}

Grid call_grid(const platform::ScreenPicture& p) {
  Grid grid(kGridCells, 0);
  const std::size_t row_bytes = static_cast<std::size_t>(p.width) * 4;
  if (p.width == 0 || p.height == 0 || p.pixels.size() < row_bytes * p.height) return grid;
  const auto columns = cell_spans(p.width, kGridColumns);
  const auto rows = cell_spans(p.height, kGridRows);
  for (std::uint32_t r = 0; r < kGridRows; ++r) {
    // Each channel summed apart, then weighed once: the same sum of
    // red x 299 + green x 587 + blue x 114, in 64 bits.
    std::array<std::uint64_t, kGridColumns> red{}, green{}, blue{};
    for (std::uint32_t y = rows[r].from; y < rows[r].to; ++y) {
      const std::uint8_t* line = p.pixels.data() + row_bytes * y;
      for (std::uint32_t c = 0; c < kGridColumns; ++c) {
        std::uint32_t b = 0, g = 0, rd = 0;  // one row of a cell: at most 32768 x 255
        add_span(line + static_cast<std::size_t>(columns[c].from) * 4,
                 columns[c].to - columns[c].from, b, g, rd);
        blue[c] += b;
        green[c] += g;
        red[c] += rd;
      }
    }
    const std::uint64_t height = rows[r].to - rows[r].from;
    for (std::uint32_t c = 0; c < kGridColumns; ++c) {
      const std::uint64_t n = height * (columns[c].to - columns[c].from);
      if (n == 0) continue;
      const std::uint64_t luma = red[c] * 299 + green[c] * 587 + blue[c] * 114;
      grid[r * kGridColumns + c] = static_cast<std::uint8_t>(luma / (n * 1000));
    }
  }
  return grid;
}

LookDesktop desktop_for_look(std::string x_display) {
  // The look's own window list, one listing at a time.
  struct Windows {
    std::mutex lock;
    std::unique_ptr<platform::WindowList> list;
  };
  auto windows = std::make_shared<Windows>();
  windows->list = platform::open_window_list(x_display);
  LookDesktop d;
  d.windows = [windows] {
    std::lock_guard held(windows->lock);
    return windows->list->list_windows(std::chrono::steady_clock::now() + std::chrono::seconds(1));
  };
  d.displays = [x_display] { return platform::list_displays(x_display); };
  d.picture = platform::area_pictures(x_display);
  d.own_pid = static_cast<std::int32_t>(getpid());
  return d;
}

std::optional<CallLook> look_at_call(CallApp app, const std::optional<std::string>& code,
                                     const LookDesktop& desktop) {
  const auto windows = desktop.windows();
  const auto front = front_window_of_other_app(windows, desktop.own_pid);
  if (!front || !is_meeting_window(*front, app, code)) return std::nullopt;

  const double cx = front->x + front->width * 0.5;
  const double cy = front->y + front->height * 0.5;
  std::optional<platform::DisplayInfo> display;
  for (const auto& d : desktop.displays()) {
    if (contains(d, cx, cy)) {
      display = d;
      break;
    }
  }
  if (!display) return std::nullopt;
  const auto [pw0, ph0] = platform::display_pixel_size(*display);
  const auto [pw, ph] = platform::scaled_pixel_size(
      pw0, ph0, std::pair<double, double>{std::max(front->width, front->height), kWantedPixels},
      display->width, display->height);
  const auto cut = call_cut(*front, *display, pw, ph, app == CallApp::Meet);
  if (!cut) return std::nullopt;

  const platform::PixelRect area = source_area(*cut, *display, pw, ph);
  if (area.width < 1 || area.height < 1) return std::nullopt;
  if (own_window_over(windows, *front, area, desktop.own_pid)) return std::nullopt;
  auto taken = desktop.picture(area);
  if (!taken.ok()) {
    log::get("screen")->debug("screen: no look at the call: {}", taken.error());
    return std::nullopt;
  }
  platform::ScreenPicture picture = std::move(taken.value().picture);
  if (picture.width == 0 || picture.height == 0 ||
      picture.pixels.size() < static_cast<std::size_t>(picture.width) * picture.height * 4) {
    return std::nullopt;
  }
  if (picture.width != cut->width || picture.height != cut->height) {
    auto smaller = scaled(picture, cut->width, cut->height);
    if (!smaller) return std::nullopt;
    picture = std::move(*smaller);
  }

  // The user may have switched windows while the picture was taken.
  const auto again = front_window_of_other_app(desktop.windows(), desktop.own_pid);
  if (!again || again->number != front->number) return std::nullopt;

  CallLook look;
  look.grid = call_grid(picture);
  look.picture = std::move(picture);
  return look;
}

}  // namespace tessavon::screen
