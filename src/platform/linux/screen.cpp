#include "platform/screen.hpp"

#include <pthread.h>
#include <sys/ipc.h>
#include <sys/shm.h>

#include <xcb/randr.h>
#include <xcb/shm.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>

#include "base/log.hpp"
#include "platform/linux/xcb_reply.hpp"
#include "platform/main_thread.hpp"
#include "platform/monitors.hpp"
#include "platform/web_view.hpp"

namespace tessavon::platform {
namespace {

std::shared_ptr<spdlog::logger> screen_logger() {
  return log::get("platform::screen");
}

constexpr const char* kCouldNotRead = "The screen could not be read. Try again.";
constexpr std::uint32_t kLargest = 32768;
constexpr std::size_t kMostDisplays = 16;
constexpr std::size_t kThreadStack = 2 << 20;
// After the server has the program's windows unmapped, the clients below
// get one frame to paint what they showed.
constexpr std::chrono::milliseconds kOneFrame{17};

std::atomic<int> in_flight{0};

using Connection = std::unique_ptr<xcb_connection_t, void (*)(xcb_connection_t*)>;

Connection open_connection(const std::string& x_display, int* screen_number) {
  return Connection(xcb_connect(x_display.empty() ? nullptr : x_display.c_str(), screen_number),
                    xcb_disconnect);
}

const xcb_screen_t* screen_of(xcb_connection_t* conn, int screen_number) {
  auto screens = xcb_setup_roots_iterator(xcb_get_setup(conn));
  for (int i = 0; i < screen_number && screens.rem > 0; ++i) xcb_screen_next(&screens);
  return screens.rem > 0 ? screens.data : nullptr;
}

// A display's id: the atom of its RandR name, else a number from its place
// that no atom reaches.
std::uint32_t display_id(xcb_connection_t* conn, const Monitor& m, std::size_t place) {
  if (!m.name.empty()) {
    XcbReply<xcb_intern_atom_reply_t> reply(xcb_intern_atom_reply(
        conn, xcb_intern_atom(conn, 1, static_cast<std::uint16_t>(m.name.size()), m.name.c_str()),
        nullptr));
    if (reply && reply->atom != XCB_ATOM_NONE) return reply->atom;
  }
  return 0x80000000u | static_cast<std::uint32_t>(place);
}

// The bytes a pixel of the root's depth and whether its visual keeps red,
// green and blue where a little-endian 32-bit word puts blue first.
std::optional<std::string> unreadable_format(xcb_connection_t* conn, const xcb_screen_t* screen) {
  int bits = 0;
  const xcb_setup_t* setup = xcb_get_setup(conn);
  for (auto f = xcb_setup_pixmap_formats_iterator(setup); f.rem > 0; xcb_format_next(&f)) {
    if (f.data->depth == screen->root_depth) bits = f.data->bits_per_pixel;
  }
  const xcb_visualtype_t* visual = nullptr;
  for (auto d = xcb_screen_allowed_depths_iterator(screen); d.rem > 0; xcb_depth_next(&d)) {
    for (auto v = xcb_depth_visuals_iterator(d.data); v.rem > 0; xcb_visualtype_next(&v)) {
      if (v.data->visual_id == screen->root_visual) visual = v.data;
    }
  }
  const bool blue_first = visual != nullptr && visual->red_mask == 0xff0000 &&
                          visual->green_mask == 0xff00 && visual->blue_mask == 0xff;
  if (bits == 32 && blue_first && setup->image_byte_order == XCB_IMAGE_ORDER_LSB_FIRST) {
    return std::nullopt;
  }
  return fmt::format("not four bytes a pixel, blue first (depth {}, {} bits a pixel)",
                     screen->root_depth, bits);
}

// The root's pixels in `rect` as the server holds them (rows of `stride`
// bytes): through shared memory when the server offers it, else in the reply.
struct RawImage {
  std::vector<std::uint8_t> owned;  // the reply's copy, when not shared
  const std::uint8_t* bytes = nullptr;
  std::size_t length = 0;
  void* shared = nullptr;  // the shared segment, detached with the image
  ~RawImage() {
    if (shared != nullptr) shmdt(shared);
  }
};

bool grab_shared(xcb_connection_t* conn, xcb_window_t root, const PixelRect& r, RawImage& out) {
  const xcb_query_extension_reply_t* ext = xcb_get_extension_data(conn, &xcb_shm_id);
  if (ext == nullptr || !ext->present) return false;
  XcbReply<xcb_shm_query_version_reply_t> version(
      xcb_shm_query_version_reply(conn, xcb_shm_query_version(conn), nullptr));
  if (!version) return false;
  const std::size_t size =
      static_cast<std::size_t>(r.width) * static_cast<std::size_t>(r.height) * 4;
  const int id = shmget(IPC_PRIVATE, size, IPC_CREAT | 0600);
  if (id < 0) return false;
  void* at = shmat(id, nullptr, SHM_RDONLY);
  if (at == reinterpret_cast<void*>(-1)) {
    shmctl(id, IPC_RMID, nullptr);
    return false;
  }
  out.shared = at;
  const xcb_shm_seg_t seg = xcb_generate_id(conn);
  XcbReply<xcb_generic_error_t> attach_error(xcb_request_check(
      conn, xcb_shm_attach_checked(conn, seg, static_cast<std::uint32_t>(id), 0)));
  shmctl(id, IPC_RMID, nullptr);   // gone once both sides detach
  if (attach_error) return false;  // a server on another machine
  xcb_generic_error_t* raw_error = nullptr;
  XcbReply<xcb_shm_get_image_reply_t> reply(xcb_shm_get_image_reply(
      conn,
      xcb_shm_get_image(conn, root, static_cast<std::int16_t>(r.x), static_cast<std::int16_t>(r.y),
                        static_cast<std::uint16_t>(r.width), static_cast<std::uint16_t>(r.height),
                        ~0u, XCB_IMAGE_FORMAT_Z_PIXMAP, seg, 0),
      &raw_error));
  XcbReply<xcb_generic_error_t> error(raw_error);
  xcb_shm_detach(conn, seg);
  if (!reply || error) return false;
  out.bytes = static_cast<const std::uint8_t*>(at);
  out.length = std::min<std::size_t>(size, static_cast<std::size_t>(reply->size));
  return true;
}

bool grab_plain(xcb_connection_t* conn, xcb_window_t root, const PixelRect& r, RawImage& out) {
  xcb_generic_error_t* raw_error = nullptr;
  XcbReply<xcb_get_image_reply_t> reply(xcb_get_image_reply(
      conn,
      xcb_get_image(conn, XCB_IMAGE_FORMAT_Z_PIXMAP, root, static_cast<std::int16_t>(r.x),
                    static_cast<std::int16_t>(r.y), static_cast<std::uint16_t>(r.width),
                    static_cast<std::uint16_t>(r.height), ~0u),
      &raw_error));
  XcbReply<xcb_generic_error_t> error(raw_error);
  if (!reply || error) return false;
  const auto* data = xcb_get_image_data(reply.get());
  out.owned.assign(data, data + xcb_get_image_data_length(reply.get()));
  out.bytes = out.owned.data();
  out.length = out.owned.size();
  return true;
}

// A shared segment kept on one connection from picture to picture: made
// afresh, its pages fault in again on every read, which costs more than the
// copy itself. Its pages are released when both sides let go of it.
struct KeptSegment {
  int id = -1;
  void* at = nullptr;
  std::size_t size = 0;
  xcb_shm_seg_t seg = 0;
  bool refused = false;  // the server cannot share memory with this one

  KeptSegment() = default;
  KeptSegment(const KeptSegment&) = delete;
  KeptSegment& operator=(const KeptSegment&) = delete;
  ~KeptSegment() {
    if (at != nullptr) shmdt(at);  // the server's side goes with its connection
  }

  void drop(xcb_connection_t* conn) {
    if (at == nullptr) return;
    xcb_shm_detach(conn, seg);
    shmdt(at);
    at = nullptr;
    size = 0;
  }

  // At least `wanted` bytes the server can write into.
  bool hold(xcb_connection_t* conn, std::size_t wanted) {
    if (refused) return false;
    if (at != nullptr && size >= wanted) return true;
    drop(conn);
    const xcb_query_extension_reply_t* ext = xcb_get_extension_data(conn, &xcb_shm_id);
    if (ext == nullptr || !ext->present) {
      refused = true;
      return false;
    }
    const int made = shmget(IPC_PRIVATE, wanted, IPC_CREAT | 0600);
    if (made < 0) return false;
    void* mapped = shmat(made, nullptr, SHM_RDONLY);
    if (mapped == reinterpret_cast<void*>(-1)) {
      shmctl(made, IPC_RMID, nullptr);
      return false;
    }
    const xcb_shm_seg_t named = xcb_generate_id(conn);
    XcbReply<xcb_generic_error_t> attach_error(xcb_request_check(
        conn, xcb_shm_attach_checked(conn, named, static_cast<std::uint32_t>(made), 0)));
    shmctl(made, IPC_RMID, nullptr);
    if (attach_error) {
      shmdt(mapped);
      refused = true;  // a server on another machine
      return false;
    }
    id = made;
    at = mapped;
    size = wanted;
    seg = named;
    return true;
  }
};

bool grab_kept(xcb_connection_t* conn, xcb_window_t root, const PixelRect& r, KeptSegment& kept,
               RawImage& out) {
  const std::size_t size =
      static_cast<std::size_t>(r.width) * static_cast<std::size_t>(r.height) * 4;
  if (!kept.hold(conn, size)) return false;
  xcb_generic_error_t* raw_error = nullptr;
  XcbReply<xcb_shm_get_image_reply_t> reply(xcb_shm_get_image_reply(
      conn,
      xcb_shm_get_image(conn, root, static_cast<std::int16_t>(r.x), static_cast<std::int16_t>(r.y),
                        static_cast<std::uint16_t>(r.width), static_cast<std::uint16_t>(r.height),
                        ~0u, XCB_IMAGE_FORMAT_Z_PIXMAP, kept.seg, 0),
      &raw_error));
  XcbReply<xcb_generic_error_t> error(raw_error);
  if (!reply || error) return false;
  out.bytes = static_cast<const std::uint8_t*>(kept.at);
  out.length = std::min<std::size_t>(size, static_cast<std::size_t>(reply->size));
  return true;
}

// Sets the byte X leaves undefined (the fourth of each little-endian word)
// of `count` pixels to opaque, two pixels a step.
void make_opaque(std::uint8_t* px, std::size_t count) {
  std::size_t i = 0;
  for (; i + 2 <= count; i += 2) {
    std::uint64_t two;
    std::memcpy(&two, px + i * 4, 8);
    two |= 0xff000000ff000000ull;
    std::memcpy(px + i * 4, &two, 8);
  }
  if (i < count) px[i * 4 + 3] = 0xff;
}

Result<TakenPicture> not_readable(const std::string& why) {
  screen_logger()->warn("screen: the picture is not one this can read: {}", why);
  return fail(kCouldNotRead);
}

// A connection of the picture's own to the X server whose root it can read;
// or the sentence for the user.
struct Opened {
  Connection conn{nullptr, xcb_disconnect};
  const xcb_screen_t* screen = nullptr;
};
Result<Opened> open_readable(const std::string& x_display) {
  Opened opened;
  int screen_number = 0;
  opened.conn = open_connection(x_display, &screen_number);
  if (xcb_connection_has_error(opened.conn.get()) == 0) {
    opened.screen = screen_of(opened.conn.get(), screen_number);
  }
  if (opened.screen == nullptr) {
    screen_logger()->warn("screen: no connection to the X server for a picture");
    return fail("Tessavon could not connect to the display. Try again.");
  }
  if (auto why = unreadable_format(opened.conn.get(), opened.screen)) {
    return Error{not_readable(*why).error()};
  }
  return opened;
}

// `area` cut to the root as it measures now (a connection kept from an
// earlier picture may have seen another size); empty when nothing of it is
// on the screen.
PixelRect on_root(xcb_connection_t* conn, const xcb_screen_t* screen, double x, double y,
                  double width, double height) {
  int root_width = screen->width_in_pixels;
  int root_height = screen->height_in_pixels;
  XcbReply<xcb_get_geometry_reply_t> geometry(
      xcb_get_geometry_reply(conn, xcb_get_geometry(conn, screen->root), nullptr));
  if (geometry) {
    root_width = geometry->width;
    root_height = geometry->height;
  }
  const int x0 = std::clamp(static_cast<int>(std::lround(x)), 0, root_width);
  const int y0 = std::clamp(static_cast<int>(std::lround(y)), 0, root_height);
  const int x1 = std::clamp(static_cast<int>(std::lround(x + width)), 0, root_width);
  const int y1 = std::clamp(static_cast<int>(std::lround(y + height)), 0, root_height);
  return PixelRect{x0, y0, x1 - x0, y1 - y0};
}

// The root's pixels in `rect`, `own` hidden for the instant of the read.
Result<TakenPicture> read_root(xcb_connection_t* conn, const xcb_screen_t* screen,
                               const PixelRect& rect, const OwnWindows& own,
                               KeptSegment* kept = nullptr) {
  std::vector<std::string> hidden;
  if (own.hide) {
    hidden = own.hide();
    if (!hidden.empty()) std::this_thread::sleep_for(kOneFrame);
  }
  RawImage raw;
  const bool got = (kept != nullptr ? grab_kept(conn, screen->root, rect, *kept, raw)
                                    : grab_shared(conn, screen->root, rect, raw)) ||
                   grab_plain(conn, screen->root, rect, raw);
  // Also when nothing was hidden: until then no window of ours shows.
  if (own.hide && own.show) own.show(hidden);
  if (!got) {
    if (xcb_connection_has_error(conn) != 0) {
      screen_logger()->warn("screen: the connection to the X server broke during a picture");
      return fail("Tessavon could not connect to the display. Try again.");
    }
    screen_logger()->warn("screen: the X server gave no picture of {}x{}+{}+{}", rect.width,
                          rect.height, rect.x, rect.y);
    return fail(kCouldNotRead);
  }

  const auto width = static_cast<std::uint32_t>(rect.width);
  const auto height = static_cast<std::uint32_t>(rect.height);
  const std::size_t row = static_cast<std::size_t>(width) * 4;
  // Z-pixmap rows of 32-bit pixels are padded to 32 bits: tight already, but
  // read the row length the reply gives.
  const std::size_t stride = raw.length / height;
  if (width > kLargest || height > kLargest || stride < row || raw.bytes == nullptr) {
    return not_readable(fmt::format("its bytes are not where its size says ({} by {}, {} bytes)",
                                    width, height, raw.length));
  }
  TakenPicture taken;
  taken.picture.width = width;
  taken.picture.height = height;
  // Row by row into room not filled first: a picture is megabytes, and
  // each row is made opaque while it is still in the cache.
  auto& pixels = taken.picture.pixels;
  pixels.reserve(row * height);
  for (std::uint32_t y = 0; y < height; ++y) {
    const std::uint8_t* from = raw.bytes + stride * y;
    pixels.insert(pixels.end(), from, from + row);
    make_opaque(pixels.data() + row * y, width);
  }
  taken.left_out = hidden.size();
  return taken;
}

// The body of a picture's thread: the display found, the program's windows
// hidden, the root read within the display, the windows shown again.
Result<TakenPicture> grab_display(std::uint32_t id, const OwnWindows& own,
                                  const std::string& x_display) {
  auto opened = open_readable(x_display);
  if (!opened.ok()) return Error{opened.error()};
  std::optional<DisplayInfo> wanted;
  for (const auto& d : list_displays(x_display)) {
    if (d.id == id) wanted = d;
  }
  if (!wanted) return fail("The screen could not be found.");
  const PixelRect rect = on_root(opened.value().conn.get(), opened.value().screen, wanted->x,
                                 wanted->y, wanted->width, wanted->height);
  if (rect.width < 1 || rect.height < 1) return fail("The screen could not be found.");
  return read_root(opened.value().conn.get(), opened.value().screen, rect, own);
}

// The body of an area's picture: the root read within the area, nothing hidden.
Result<TakenPicture> grab_area(const PixelRect& area, const std::string& x_display) {
  auto opened = open_readable(x_display);
  if (!opened.ok()) return Error{opened.error()};
  const PixelRect rect = on_root(opened.value().conn.get(), opened.value().screen, area.x, area.y,
                                 area.width, area.height);
  if (rect.width < 1 || rect.height < 1) return fail("The screen could not be found.");
  return read_root(opened.value().conn.get(), opened.value().screen, rect, OwnWindows{});
}

// A connection for pictures taken again and again, with its segment.
struct KeptReader {
  Opened opened;
  KeptSegment segment;  // goes before the connection
};

// The connection kept between the pictures of one `area_pictures`: a
// picture's thread takes it while it reads (or opens one of its own when
// another thread has it) and gives it back unless it broke.
struct KeptReaders {
  std::string x_display;
  std::mutex lock;
  std::unique_ptr<KeptReader> idle;  // under lock
};

Result<TakenPicture> grab_area_kept(const PixelRect& area, KeptReaders& readers) {
  std::unique_ptr<KeptReader> reader;
  {
    std::lock_guard held(readers.lock);
    reader = std::move(readers.idle);
  }
  if (!reader) {
    auto opened = open_readable(readers.x_display);
    if (!opened.ok()) return Error{opened.error()};
    reader = std::make_unique<KeptReader>();
    reader->opened = std::move(opened.value());
  }
  xcb_connection_t* conn = reader->opened.conn.get();
  const xcb_screen_t* screen = reader->opened.screen;
  const PixelRect rect = on_root(conn, screen, area.x, area.y, area.width, area.height);
  auto taken = rect.width < 1 || rect.height < 1
                   ? Result<TakenPicture>(fail("The screen could not be found."))
                   : read_root(conn, screen, rect, OwnWindows{}, &reader->segment);
  if (xcb_connection_has_error(conn) == 0) {
    std::lock_guard held(readers.lock);
    if (!readers.idle) readers.idle = std::move(reader);
  }
  return taken;
}

// What a picture's thread and its waiter share.
struct Answer {
  std::mutex lock;
  std::condition_variable ready;
  std::optional<Result<TakenPicture>> result;  // under lock
};

struct ThreadInput {
  std::function<Result<TakenPicture>()> grab;
  std::shared_ptr<Answer> answer;
};

void* picture_thread(void* raw) {
  std::unique_ptr<ThreadInput> input(static_cast<ThreadInput*>(raw));
  pthread_setname_np(pthread_self(), "screen-picture");
  std::optional<Result<TakenPicture>> result;
  try {
    result.emplace(input->grab());
  } catch (const std::exception& e) {
    screen_logger()->warn("screen: the picture failed: {}", e.what());
    result.emplace(fail(kCouldNotRead));
  } catch (...) {
    result.emplace(fail(kCouldNotRead));
  }
  input->grab = nullptr;  // its inputs go before the place in the count does
  {
    std::lock_guard held(input->answer->lock);
    input->answer->result = std::move(result);
  }
  input->answer->ready.notify_all();
  in_flight.fetch_sub(1);
  return nullptr;
}

}  // namespace

namespace detail {

int pictures_in_flight() {
  return in_flight.load();
}

Result<TakenPicture> picture_on_thread(std::function<Result<TakenPicture>()> grab,
                                       std::chrono::steady_clock::duration wait) {
  if (in_flight.fetch_add(1) >= kPicturesInFlight) {
    in_flight.fetch_sub(1);
    return fail("The screen is still being read. Try again in a moment.");
  }
  auto answer = std::make_shared<Answer>();
  auto* input = new ThreadInput{std::move(grab), answer};
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, kThreadStack);
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  pthread_t thread;
  const int started = pthread_create(&thread, &attr, &picture_thread, input);
  pthread_attr_destroy(&attr);
  if (started != 0) {
    delete input;
    in_flight.fetch_sub(1);
    screen_logger()->warn("screen: no thread for a picture: {}", std::strerror(started));
    return fail(kCouldNotRead);
  }
  const auto deadline = std::chrono::steady_clock::now() + wait;
  std::unique_lock held(answer->lock);
  if (!answer->ready.wait_until(held, deadline, [&] { return answer->result.has_value(); })) {
    screen_logger()->warn("screen: no picture in {} s",
                          std::chrono::duration_cast<std::chrono::seconds>(wait).count());
    return fail("The screen did not hand over a picture in time. Try again.");
  }
  return std::move(*answer->result);
}

}  // namespace detail

OwnWindows program_windows() {
  OwnWindows own;
  own.hide = [] {
    struct Told {
      std::mutex lock;
      std::condition_variable changed;
      std::optional<std::vector<std::string>> hidden;
    };
    auto told = std::make_shared<Told>();
    constexpr std::chrono::seconds bound{1};
    run_on_main([told, bound] {
      page_host().hide_own_windows(std::chrono::duration_cast<std::chrono::milliseconds>(bound),
                                   [told](std::vector<std::string> hidden, bool) {
                                     {
                                       std::lock_guard held(told->lock);
                                       told->hidden = std::move(hidden);
                                     }
                                     told->changed.notify_all();
                                   });
    });
    std::unique_lock held(told->lock);
    // The main loop's own bound ends the hiding; this one only keeps a
    // stopped loop from holding the picture.
    told->changed.wait_for(held, 2 * bound, [&] { return told->hidden.has_value(); });
    return told->hidden.value_or(std::vector<std::string>{});
  };
  own.show = [](const std::vector<std::string>& windows) {
    run_on_main([windows] { page_host().show_own_windows(windows); });
  };
  return own;
}

namespace {

// Whether pictures can be taken at all: an X11 session, not Wayland.
bool x11_session(const std::string& x_display) {
  const char* named = std::getenv("DISPLAY");
  return std::getenv("WAYLAND_DISPLAY") == nullptr &&
         (!x_display.empty() || (named != nullptr && *named != '\0'));
}

}  // namespace

Result<TakenPicture> screen_picture(std::uint32_t display_id, OwnWindows own,
                                    std::string x_display) {
  if (!x11_session(x_display)) return fail("Capturing the screen needs an X11 session.");
  return detail::picture_on_thread(
      [display_id, own = std::move(own), x_display = std::move(x_display)] {
        return grab_display(display_id, own, x_display);
      },
      kPictureWait);
}

Result<TakenPicture> screen_area_picture(PixelRect area, std::string x_display) {
  if (!x11_session(x_display)) return fail("Capturing the screen needs an X11 session.");
  return detail::picture_on_thread(
      [area, x_display = std::move(x_display)] { return grab_area(area, x_display); },
      kPictureWait);
}

std::function<Result<TakenPicture>(PixelRect)> area_pictures(std::string x_display) {
  auto readers = std::make_shared<KeptReaders>();
  readers->x_display = std::move(x_display);
  return [readers](PixelRect area) -> Result<TakenPicture> {
    if (!x11_session(readers->x_display)) return fail("Capturing the screen needs an X11 session.");
    return detail::picture_on_thread([area, readers] { return grab_area_kept(area, *readers); },
                                     kPictureWait);
  };
}

std::vector<DisplayInfo> list_displays(const std::string& x_display) {
  const std::vector<Monitor> monitors = list_monitors(x_display);
  if (monitors.empty()) return {};
  int screen_number = 0;
  Connection conn = open_connection(x_display, &screen_number);
  if (xcb_connection_has_error(conn.get()) != 0) return {};
  std::vector<DisplayInfo> out;
  for (std::size_t i = 0; i < monitors.size() && out.size() < kMostDisplays; ++i) {
    const Monitor& m = monitors[i];
    if (m.geometry.width <= 0 || m.geometry.height <= 0) continue;
    out.push_back(DisplayInfo{static_cast<double>(m.geometry.x), static_cast<double>(m.geometry.y),
                              static_cast<double>(m.geometry.width),
                              static_cast<double>(m.geometry.height), display_id(conn.get(), m, i),
                              m.primary});
  }
  return out;
}

std::pair<std::uint32_t, std::uint32_t> display_pixel_size(const DisplayInfo& display) {
  const auto side = [](double points) {
    const double r = std::round(points);
    if (!(r >= 1)) return std::uint32_t{1};
    return r > kLargest ? kLargest : static_cast<std::uint32_t>(r);
  };
  return {side(display.width), side(display.height)};
}

std::pair<std::uint32_t, std::uint32_t> scaled_pixel_size(
    std::uint32_t pw, std::uint32_t ph, std::optional<std::pair<double, double>> pair, double dw,
    double dh) {
  pw = std::max<std::uint32_t>(pw, 1);
  ph = std::max<std::uint32_t>(ph, 1);
  if (pair && dw > 0 && pair->first > 0 && dh > 0) {
    const double ratio = pair->second / pair->first;
    const double native = pw / dw;
    if (ratio > 0 && ratio < native) {
      const auto side = [](double v) {
        const double r = std::round(v);
        return r < 1 ? std::uint32_t{1} : static_cast<std::uint32_t>(std::min(r, 4294967295.0));
      };
      return {side(dw * ratio), side(ratio * dh)};
    }
  }
  return {pw, ph};
}

std::optional<std::pair<double, double>> cursor_location(const std::string& x_display) {
  int screen_number = 0;
  Connection conn = open_connection(x_display, &screen_number);
  if (xcb_connection_has_error(conn.get()) != 0) return std::nullopt;
  const xcb_screen_t* screen = screen_of(conn.get(), screen_number);
  if (screen == nullptr) return std::nullopt;
  XcbReply<xcb_query_pointer_reply_t> reply(
      xcb_query_pointer_reply(conn.get(), xcb_query_pointer(conn.get(), screen->root), nullptr));
  if (!reply || !reply->same_screen) return std::nullopt;
  return std::pair<double, double>{reply->root_x, reply->root_y};
}

}  // namespace tessavon::platform
