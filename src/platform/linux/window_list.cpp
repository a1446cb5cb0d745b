// The window list over X11's EWMH properties through xcb, on a connection of
// its own. The window manager's `_NET_CLIENT_LIST_STACKING` gives the client
// windows bottom to top; the list reverses it. Every request of one listing
// is sent at once and each reply is awaited by polling the connection's
// descriptor against the listing's deadline, so a frozen X server costs one
// deadline and never a hang. Opening the connection waits on the X server as
// well, so it runs on a thread of its own and is taken once it is ready; a
// broken connection is replaced at the next listing.

#include "platform/window_list.hpp"
#include "platform/window_stacking.hpp"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <optional>
#include <thread>

#include "base/log.hpp"
#include "base/utf8_lossy.hpp"
#include "platform/linux/xcb_reply.hpp"

#include <xcb/xcb.h>
#include <xcb/xcbext.h>
#include <xcb/xproto.h>

namespace tessavon::platform {
namespace {

using Clock = std::chrono::steady_clock;

std::shared_ptr<spdlog::logger> window_list_logger() {
  return log::get("platform::window_list");
}

// Layers above ordinary windows, after the window server's levels elsewhere.
constexpr std::int64_t kDesktopLayer = -2147483623;
constexpr std::int64_t kFloatingLayer = 3;
constexpr std::int64_t kDockLayer = 20;
constexpr std::int64_t kNotificationLayer = 23;
constexpr std::int64_t kSplashLayer = 25;

enum Atom : std::size_t {
  ClientListStacking,
  CurrentDesktop,
  WmName,
  Utf8String,
  WmPid,
  WmState,
  StateHidden,
  StateAbove,
  WmDesktop,
  WmWindowType,
  TypeDesktop,
  TypeDock,
  TypeNotification,
  TypeSplash,
  TypeUtility,
  WindowOpacity,
  FrameExtents,
  ClientList,
  ActiveWindow,
  StateSkipTaskbar,
  TypeNormal,
  TypeDialog,
  StateBelow,
  AtomCount
};

constexpr std::array<const char*, AtomCount> kAtomNames = {
    "_NET_CLIENT_LIST_STACKING",
    "_NET_CURRENT_DESKTOP",
    "_NET_WM_NAME",
    "UTF8_STRING",
    "_NET_WM_PID",
    "_NET_WM_STATE",
    "_NET_WM_STATE_HIDDEN",
    "_NET_WM_STATE_ABOVE",
    "_NET_WM_DESKTOP",
    "_NET_WM_WINDOW_TYPE",
    "_NET_WM_WINDOW_TYPE_DESKTOP",
    "_NET_WM_WINDOW_TYPE_DOCK",
    "_NET_WM_WINDOW_TYPE_NOTIFICATION",
    "_NET_WM_WINDOW_TYPE_SPLASH",
    "_NET_WM_WINDOW_TYPE_UTILITY",
    "_NET_WM_WINDOW_OPACITY",
    "_NET_FRAME_EXTENTS",
    "_NET_CLIENT_LIST",
    "_NET_ACTIVE_WINDOW",
    "_NET_WM_STATE_SKIP_TASKBAR",
    "_NET_WM_WINDOW_TYPE_NORMAL",
    "_NET_WM_WINDOW_TYPE_DIALOG",
    "_NET_WM_STATE_BELOW",
};

// Waits for replies on one connection until a deadline.
class Replies {
 public:
  Replies(xcb_connection_t* conn, Clock::time_point deadline) : conn_(conn), deadline_(deadline) {}

  // The reply to `sequence`: null when the request failed (the window went
  // away), the time ran out or the connection broke (see `stalled`).
  template <class Reply>
  Reply* take(unsigned int sequence) {
    if (stalled_) {
      xcb_discard_reply(conn_, sequence);
      return nullptr;
    }
    while (true) {
      if (xcb_connection_has_error(conn_) != 0) {
        stalled_ = true;
        return nullptr;
      }
      void* reply = nullptr;
      xcb_generic_error_t* error = nullptr;
      if (xcb_poll_for_reply(conn_, sequence, &reply, &error) != 0) {
        std::free(error);
        return static_cast<Reply*>(reply);
      }
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline_ - Clock::now()).count();
      if (left <= 0) {
        stalled_ = true;
        xcb_discard_reply(conn_, sequence);
        return nullptr;
      }
      pollfd descriptor{xcb_get_file_descriptor(conn_), POLLIN, 0};
      ::poll(&descriptor, 1, static_cast<int>(std::min<long long>(left, 1000)));
    }
  }

  // Whether the deadline passed or the connection broke during this listing.
  bool stalled() const { return stalled_; }

 private:
  xcb_connection_t* conn_;
  Clock::time_point deadline_;
  bool stalled_ = false;
};

using Property = XcbProperty;

std::optional<std::uint32_t> cardinal(const Property& p) {
  auto values = cardinals(p);
  if (values.empty()) return std::nullopt;
  return values.front();
}

bool holds(const std::vector<std::uint32_t>& atoms, xcb_atom_t atom) {
  return std::find(atoms.begin(), atoms.end(), atom) != atoms.end();
}

std::string process_name(std::int32_t pid) {
  std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
  std::string name;
  std::getline(comm, name);
  return name;
}

std::string host_name() {
  std::array<char, 256> name{};
  if (gethostname(name.data(), name.size() - 1) != 0) return {};
  return name.data();
}

// A connection being opened on a thread of its own; the opener hands the
// result over, or closes it when nobody waits any more.
struct Opening {
  std::mutex lock;
  std::condition_variable ready;
  bool done = false;
  bool abandoned = false;
  xcb_connection_t* conn = nullptr;
  int screen = 0;
};

class XcbWindowList final : public WindowList {
 public:
  explicit XcbWindowList(std::string display) : display_(std::move(display)), host_(host_name()) {}

  ~XcbWindowList() override {
    close();
    if (opening_) {
      std::lock_guard guard(opening_->lock);
      opening_->abandoned = true;
      if (opening_->done && opening_->conn != nullptr) xcb_disconnect(opening_->conn);
    }
  }

  std::vector<WindowInfo> list_windows(Clock::time_point deadline) override {
    if (conn_ != nullptr && xcb_connection_has_error(conn_) != 0) {
      window_list_logger()->info("the connection to the X server broke; opening a new one");
      close();
    }
    if (conn_ == nullptr && !open(deadline)) return {};
    while (xcb_generic_event_t* event = xcb_poll_for_event(conn_)) std::free(event);

    Replies replies(conn_, deadline);
    auto windows = read_windows(replies);
    if (replies.stalled()) {
      if (!logged_stall_)
        window_list_logger()->warn("the X server did not answer the window listing in time");
      logged_stall_ = true;
      return {};
    }
    logged_stall_ = false;
    return windows;
  }

  std::optional<std::vector<std::uint32_t>> client_windows(Clock::time_point deadline) override {
    if (!ready(deadline)) return std::nullopt;
    const unsigned int cookie = property(root_, atoms_[ClientList], XCB_ATOM_WINDOW, 16384);
    xcb_flush(conn_);
    Replies replies(conn_, deadline);
    Property list(replies.take<xcb_get_property_reply_t>(cookie));
    if (replies.stalled()) return std::nullopt;
    return cardinals(list);
  }

  std::optional<std::string> window_title(std::uint32_t window,
                                          Clock::time_point deadline) override {
    if (!ready(deadline)) return std::nullopt;
    const unsigned int net_cookie = property(window, atoms_[WmName], atoms_[Utf8String], 1024);
    const unsigned int old_cookie = property(window, XCB_ATOM_WM_NAME, XCB_ATOM_ANY, 1024);
    xcb_flush(conn_);
    Replies replies(conn_, deadline);
    Property net_name(replies.take<xcb_get_property_reply_t>(net_cookie));
    Property name(replies.take<xcb_get_property_reply_t>(old_cookie));
    if (replies.stalled()) return std::nullopt;
    if (auto title = bytes_of(net_name)) return decode_utf8_lossy(*title);
    if (auto title = bytes_of(name)) return decode_utf8_lossy(*title);
    return std::string();
  }

  bool activate(std::uint32_t window, std::chrono::milliseconds confirm) override {
    const auto deadline = Clock::now() + confirm;
    if (!ready(deadline)) return false;
    xcb_client_message_event_t message{};
    message.response_type = XCB_CLIENT_MESSAGE;
    message.format = 32;
    message.window = window;
    message.type = atoms_[ActiveWindow];
    message.data.data32[0] = 2;  // from a pager: the user asked for it
    message.data.data32[1] = XCB_CURRENT_TIME;
    message.data.data32[2] = XCB_WINDOW_NONE;
    xcb_send_event(conn_, 0, root_,
                   XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY,
                   reinterpret_cast<const char*>(&message));
    xcb_flush(conn_);
    // The window manager answers by raising the window (and, when it takes
    // the focus, making it the active one).
    while (true) {
      Replies replies(conn_, deadline);
      const auto stacked = read_stacking(replies);
      if (replies.stalled()) return false;
      if (stands_in_front(stacked, window)) return true;
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) return false;
      pollfd descriptor{xcb_get_file_descriptor(conn_), 0, 0};
      ::poll(&descriptor, 1, static_cast<int>(std::min<long long>(left, 20)));
    }
  }

 private:
  // A working connection, opened or opened again when needed.
  bool ready(Clock::time_point deadline) {
    if (conn_ != nullptr && xcb_connection_has_error(conn_) != 0) close();
    if (conn_ == nullptr && !open(deadline)) return false;
    while (xcb_generic_event_t* event = xcb_poll_for_event(conn_)) std::free(event);
    return true;
  }

  WindowType window_type(const std::vector<std::uint32_t>& types) const {
    for (const auto type : types) {
      if (type == atoms_[TypeNormal]) return WindowType::Normal;
      if (type == atoms_[TypeDialog]) return WindowType::Dialog;
      if (type == atoms_[TypeUtility]) return WindowType::Utility;
      if (type == atoms_[TypeDesktop]) return WindowType::Desktop;
      if (type == atoms_[TypeDock]) return WindowType::Dock;
      if (type == atoms_[TypeNotification]) return WindowType::Notification;
      if (type == atoms_[TypeSplash]) return WindowType::Splash;
    }
    return types.empty() ? WindowType::Normal : WindowType::Other;
  }

  void close() {
    if (conn_ != nullptr) xcb_disconnect(conn_);
    conn_ = nullptr;
  }

  // Takes a connection once one is open and its atoms are known.
  bool open(Clock::time_point deadline) {
    if (!opening_) {
      opening_ = std::make_shared<Opening>();
      std::thread([opening = opening_, display = display_] {
        int screen = 0;
        xcb_connection_t* conn = xcb_connect(display.empty() ? nullptr : display.c_str(), &screen);
        std::lock_guard guard(opening->lock);
        if (opening->abandoned) {
          xcb_disconnect(conn);
          return;
        }
        opening->conn = conn;
        opening->screen = screen;
        opening->done = true;
        opening->ready.notify_all();
      }).detach();
    }
    xcb_connection_t* conn = nullptr;
    int screen_number = 0;
    {
      std::unique_lock guard(opening_->lock);
      if (!opening_->ready.wait_until(guard, deadline, [&] { return opening_->done; })) {
        if (!logged_unavailable_) window_list_logger()->warn("the X server did not answer in time");
        logged_unavailable_ = true;
        return false;
      }
      conn = opening_->conn;
      screen_number = opening_->screen;
    }
    opening_.reset();
    if (xcb_connection_has_error(conn) != 0) {
      xcb_disconnect(conn);
      if (!logged_unavailable_)
        window_list_logger()->info("no X server; the window list stays empty");
      logged_unavailable_ = true;
      return false;
    }
    const xcb_setup_t* setup = xcb_get_setup(conn);
    auto screens = xcb_setup_roots_iterator(setup);
    for (int i = 0; i < screen_number && screens.rem > 0; ++i) xcb_screen_next(&screens);
    if (screens.rem == 0) {
      xcb_disconnect(conn);
      return false;
    }
    conn_ = conn;
    root_ = screens.data->root;
    if (!intern_atoms(deadline)) {
      close();
      return false;
    }
    logged_unavailable_ = false;
    return true;
  }

  bool intern_atoms(Clock::time_point deadline) {
    std::array<unsigned int, AtomCount> cookies{};
    for (std::size_t i = 0; i < AtomCount; ++i) {
      cookies[i] = xcb_intern_atom(conn_, 0, static_cast<std::uint16_t>(std::strlen(kAtomNames[i])),
                                   kAtomNames[i])
                       .sequence;
    }
    xcb_flush(conn_);
    Replies replies(conn_, deadline);
    for (std::size_t i = 0; i < AtomCount; ++i) {
      XcbReply<xcb_intern_atom_reply_t> reply(replies.take<xcb_intern_atom_reply_t>(cookies[i]));
      atoms_[i] = reply ? reply->atom : xcb_atom_t{XCB_ATOM_NONE};
    }
    if (replies.stalled()) {
      if (!logged_unavailable_) window_list_logger()->warn("the X server did not answer in time");
      logged_unavailable_ = true;
      return false;
    }
    return true;
  }

  unsigned int property(xcb_window_t window, xcb_atom_t atom, xcb_atom_t type,
                        std::uint32_t longs) {
    return xcb_get_property(conn_, 0, window, atom, type, 0, longs).sequence;
  }

  // The requests of one window, sent together.
  struct Asked {
    xcb_window_t window;
    unsigned int attributes, geometry, origin, net_name, name, pid, wm_class, state, desktop, type,
        opacity, extents, machine;
  };

  // The client windows bottom to top and the current workspace.
  std::pair<std::vector<std::uint32_t>, std::optional<std::uint32_t>> stacking_order(
      Replies& replies) {
    const unsigned int stacking_cookie =
        property(root_, atoms_[ClientListStacking], XCB_ATOM_WINDOW, 16384);
    const unsigned int desktop_cookie =
        property(root_, atoms_[CurrentDesktop], XCB_ATOM_CARDINAL, 1);
    xcb_flush(conn_);
    auto stacking = cardinals(Property(replies.take<xcb_get_property_reply_t>(stacking_cookie)));
    auto current_desktop =
        cardinal(Property(replies.take<xcb_get_property_reply_t>(desktop_cookie)));
    return {std::move(stacking), current_desktop};
  }

  // The client windows bottom to top, with what `stands_in_front` weighs.
  std::vector<StackedWindow> read_stacking(Replies& replies) {
    const auto [stacking, current_desktop] = stacking_order(replies);
    if (replies.stalled()) return {};
    struct Cookies {
      unsigned int attributes, state, desktop, type;
    };
    std::vector<Cookies> asked;
    asked.reserve(stacking.size());
    for (const xcb_window_t w : stacking) {
      asked.push_back({xcb_get_window_attributes(conn_, w).sequence,
                       property(w, atoms_[WmState], XCB_ATOM_ATOM, 64),
                       property(w, atoms_[WmDesktop], XCB_ATOM_CARDINAL, 1),
                       property(w, atoms_[WmWindowType], XCB_ATOM_ATOM, 64)});
    }
    xcb_flush(conn_);
    std::vector<StackedWindow> out;
    out.reserve(stacking.size());
    for (std::size_t i = 0; i < stacking.size(); ++i) {
      XcbReply<xcb_get_window_attributes_reply_t> attributes(
          replies.take<xcb_get_window_attributes_reply_t>(asked[i].attributes));
      Property state(replies.take<xcb_get_property_reply_t>(asked[i].state));
      Property desktop(replies.take<xcb_get_property_reply_t>(asked[i].desktop));
      Property type(replies.take<xcb_get_property_reply_t>(asked[i].type));
      if (replies.stalled()) return {};
      StackedWindow w;
      w.number = stacking[i];
      const auto states = cardinals(state);
      const auto on_desktop = cardinal(desktop);
      w.shown = attributes && attributes->map_state == XCB_MAP_STATE_VIEWABLE &&
                !holds(states, atoms_[StateHidden]) &&
                !(on_desktop && current_desktop && *on_desktop != *current_desktop &&
                  *on_desktop != 0xFFFFFFFFu);
      const auto types = cardinals(type);
      if (holds(types, atoms_[TypeDesktop])) {
        w.layer = -2;
      } else if (holds(states, atoms_[StateAbove]) || holds(types, atoms_[TypeDock]) ||
                 holds(types, atoms_[TypeNotification]) || holds(types, atoms_[TypeSplash])) {
        w.layer = 1;
      } else if (holds(states, atoms_[StateBelow])) {
        w.layer = -1;
      }
      out.push_back(w);
    }
    return out;
  }

  std::vector<WindowInfo> read_windows(Replies& replies) {
    const auto [stacking, current_desktop] = stacking_order(replies);
    if (replies.stalled()) return {};

    std::vector<Asked> asked;
    asked.reserve(stacking.size());
    for (auto it = stacking.rbegin(); it != stacking.rend(); ++it) {
      const xcb_window_t w = *it;
      asked.push_back(Asked{
          w,
          xcb_get_window_attributes(conn_, w).sequence,
          xcb_get_geometry(conn_, w).sequence,
          xcb_translate_coordinates(conn_, w, root_, 0, 0).sequence,
          property(w, atoms_[WmName], atoms_[Utf8String], 1024),
          property(w, XCB_ATOM_WM_NAME, XCB_ATOM_ANY, 1024),
          property(w, atoms_[WmPid], XCB_ATOM_CARDINAL, 1),
          property(w, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING, 256),
          property(w, atoms_[WmState], XCB_ATOM_ATOM, 64),
          property(w, atoms_[WmDesktop], XCB_ATOM_CARDINAL, 1),
          property(w, atoms_[WmWindowType], XCB_ATOM_ATOM, 64),
          property(w, atoms_[WindowOpacity], XCB_ATOM_CARDINAL, 1),
          property(w, atoms_[FrameExtents], XCB_ATOM_CARDINAL, 4),
          property(w, XCB_ATOM_WM_CLIENT_MACHINE, XCB_ATOM_ANY, 256),
      });
    }
    xcb_flush(conn_);

    std::vector<WindowInfo> windows;
    for (const Asked& a : asked) {
      // Every reply is taken, so that none is left queued on the connection.
      XcbReply<xcb_get_window_attributes_reply_t> attributes(
          replies.take<xcb_get_window_attributes_reply_t>(a.attributes));
      XcbReply<xcb_get_geometry_reply_t> geometry(
          replies.take<xcb_get_geometry_reply_t>(a.geometry));
      XcbReply<xcb_translate_coordinates_reply_t> origin(
          replies.take<xcb_translate_coordinates_reply_t>(a.origin));
      Property net_name(replies.take<xcb_get_property_reply_t>(a.net_name));
      Property name(replies.take<xcb_get_property_reply_t>(a.name));
      Property pid(replies.take<xcb_get_property_reply_t>(a.pid));
      Property wm_class(replies.take<xcb_get_property_reply_t>(a.wm_class));
      Property state(replies.take<xcb_get_property_reply_t>(a.state));
      Property desktop(replies.take<xcb_get_property_reply_t>(a.desktop));
      Property type(replies.take<xcb_get_property_reply_t>(a.type));
      Property opacity(replies.take<xcb_get_property_reply_t>(a.opacity));
      Property extents(replies.take<xcb_get_property_reply_t>(a.extents));
      Property machine(replies.take<xcb_get_property_reply_t>(a.machine));
      if (replies.stalled()) return {};

      // A window gone since the list was read answers with errors: skipped.
      if (!attributes || !geometry || !origin) continue;
      if (attributes->map_state != XCB_MAP_STATE_VIEWABLE) continue;
      const auto states = cardinals(state);
      if (holds(states, atoms_[StateHidden])) continue;
      const auto on_desktop = cardinal(desktop);
      if (on_desktop && current_desktop && *on_desktop != *current_desktop &&
          *on_desktop != 0xFFFFFFFFu) {
        continue;
      }
      // A process id is only meaningful on this machine. A window that names
      // none (xmessage, Tk and other older toolkits) is listed with none: it
      // cannot be this program's, whose windows all name their process.
      const auto owner_pid = cardinal(pid);
      if (owner_pid && (*owner_pid == 0 || *owner_pid > 0x7FFFFFFFu)) continue;
      if (auto host = bytes_of(machine); host && !host->empty() && *host != host_) continue;

      WindowInfo info;
      info.number = a.window;
      info.owner_pid = owner_pid ? static_cast<std::int32_t>(*owner_pid) : 0;
      double left = 0, right = 0, top = 0, bottom = 0;
      if (auto frame = cardinals(extents); frame.size() == 4) {
        left = frame[0], right = frame[1], top = frame[2], bottom = frame[3];
      }
      info.x = origin->dst_x - left;
      info.y = origin->dst_y - top;
      info.width = geometry->width + left + right;
      info.height = geometry->height + top + bottom;

      if (auto title = bytes_of(net_name)) {
        info.title = decode_utf8_lossy(*title);
      } else if (auto old_title = bytes_of(name)) {
        info.title = decode_utf8_lossy(*old_title);
      }
      // WM_CLASS holds the instance and the class, each ending in a NUL.
      if (auto classes = bytes_of(wm_class)) {
        const std::string instance(classes->c_str());
        const std::string klass = instance.size() < classes->size()
                                      ? std::string(classes->c_str() + instance.size() + 1)
                                      : std::string();
        info.owner_name = decode_utf8_lossy(klass.empty() ? instance : klass);
      }
      if (info.owner_pid != 0) {
        info.process = decode_utf8_lossy(process_name(info.owner_pid));
        if (info.owner_name.empty()) info.owner_name = info.process;
      }
      info.skip_taskbar = holds(states, atoms_[StateSkipTaskbar]);
      const auto types = cardinals(type);
      info.type = window_type(types);
      if (holds(types, atoms_[TypeDesktop])) {
        info.layer = kDesktopLayer;
      } else if (holds(types, atoms_[TypeDock])) {
        info.layer = kDockLayer;
      } else if (holds(types, atoms_[TypeNotification])) {
        info.layer = kNotificationLayer;
      } else if (holds(types, atoms_[TypeSplash])) {
        info.layer = kSplashLayer;
      } else if (holds(types, atoms_[TypeUtility]) || holds(states, atoms_[StateAbove])) {
        info.layer = kFloatingLayer;
      }
      if (auto alpha = cardinal(opacity)) info.alpha = static_cast<double>(*alpha) / 0xFFFFFFFFu;
      windows.push_back(std::move(info));
    }
    return windows;
  }

  std::string display_;
  std::string host_;
  xcb_connection_t* conn_ = nullptr;
  xcb_window_t root_ = XCB_WINDOW_NONE;
  std::array<xcb_atom_t, AtomCount> atoms_{};
  std::shared_ptr<Opening> opening_;
  bool logged_unavailable_ = false;
  bool logged_stall_ = false;
};

}  // namespace

bool stands_in_front(const std::vector<StackedWindow>& bottom_to_top, std::uint32_t window) {
  const auto at = std::find_if(bottom_to_top.begin(), bottom_to_top.end(),
                               [window](const StackedWindow& w) { return w.number == window; });
  if (at == bottom_to_top.end() || !at->shown) return false;
  const int covers_up_to = std::max(at->layer, 0);
  return std::none_of(std::next(at), bottom_to_top.end(), [covers_up_to](const StackedWindow& w) {
    return w.shown && w.layer <= covers_up_to;
  });
}

std::unique_ptr<WindowList> open_window_list(std::string display) {
  return std::make_unique<XcbWindowList>(std::move(display));
}

}  // namespace tessavon::platform
