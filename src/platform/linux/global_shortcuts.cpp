// Global shortcuts as passive key grabs on the X11 root window, over the
// connection GDK already owns. Grabs are made on the main thread (GDK's
// connection is not shared between threads) with xcb's checked requests, so
// that each grab's own error is seen: BadAccess means another client holds
// the keys. Every combination is grabbed four times, with and without
// NumLock and CapsLock, so that a lit lock key does not swallow presses.

#include "platform/global_shortcuts.hpp"

#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <stop_token>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/log.hpp"
#include "platform/main_thread.hpp"

#include <X11/Xlib-xcb.h>
#include <X11/Xlib.h>
#include <X11/keysym.h>
#include <gdk/gdk.h>
#include <gdk/gdkx.h>
#include <xcb/xcb.h>
#include <xcb/xproto.h>

// Xlib's macro would replace the program's own Status.
#undef Status

namespace tessavon::platform {
namespace {

using namespace std::chrono_literals;

// How long the facility's end waits for the main loop to take its filter off.
constexpr auto kMainThreadWait = 5s;

std::shared_ptr<spdlog::logger> global_shortcuts_logger() {
  return log::get("shortcut");
}

// The modifier bit (Mod1 ... Mod5, Lock, ...) to which `keysym` is mapped; 0 when none.
std::uint16_t modifier_mask_of(Display* display, KeySym keysym) {
  const KeyCode code = XKeysymToKeycode(display, keysym);
  if (code == 0) return 0;
  XModifierKeymap* map = XGetModifierMapping(display);
  if (map == nullptr) return 0;
  std::uint16_t mask = 0;
  for (int modifier = 0; modifier < 8 && mask == 0; ++modifier) {
    for (int i = 0; i < map->max_keypermod; ++i) {
      if (map->modifiermap[modifier * map->max_keypermod + i] == code) {
        mask = static_cast<std::uint16_t>(1u << modifier);
        break;
      }
    }
  }
  XFreeModifiermap(map);
  return mask;
}

const char* x_error_name(std::uint8_t code) {
  switch (code) {
    case XCB_ACCESS:
      return "BadAccess";
    case XCB_VALUE:
      return "BadValue";
    case XCB_WINDOW:
      return "BadWindow";
    case XCB_ALLOC:
      return "BadAlloc";
    case XCB_IMPLEMENTATION:
      return "BadImplementation";
    default:
      return "X error";
  }
}

class X11Shortcuts final : public GlobalShortcuts,
                           public std::enable_shared_from_this<X11Shortcuts> {
 public:
  X11Shortcuts(GdkDisplay* display, KeyPressHandler on_press, std::stop_token ending)
      : display_(display),
        xdisplay_(gdk_x11_display_get_xdisplay(display)),
        connection_(XGetXCBConnection(xdisplay_)),
        root_gdk_(gdk_screen_get_root_window(gdk_display_get_default_screen(display))),
        root_(static_cast<xcb_window_t>(gdk_x11_window_get_xid(root_gdk_))),
        on_press_(std::move(on_press)),
        ending_(std::move(ending)) {
    g_object_ref(display_);
    numlock_ = modifier_mask_of(xdisplay_, XK_Num_Lock);
    alt_ = modifier_mask_of(xdisplay_, XK_Alt_L);
    if (alt_ == 0) alt_ = Mod1Mask;
    gdk_window_add_filter(root_gdk_, &X11Shortcuts::filter, this);
  }

  ~X11Shortcuts() override {
    // Runs where the last owner lets go; the filter must go on the main
    // thread, before this object does.
    GdkWindow* root = root_gdk_;
    X11Shortcuts* self = this;
    auto release = [root, self] { gdk_window_remove_filter(root, &X11Shortcuts::filter, self); };
    GMainContext* main = g_main_context_default();
    if (g_main_context_is_owner(main)) {
      release();
    } else if (g_main_context_acquire(main)) {
      // No loop runs the main context now, so nothing else touches GDK.
      release();
      g_main_context_release(main);
    } else {
      // A main loop that has ended no longer delivers events to the filter.
      (void)wait_on_main(kMainThreadWait, release);
    }
    g_object_unref(display_);
  }

  bool is_registered(const KeyCombo& combo) override {
    std::lock_guard guard(lock_);
    return held_.contains(key_of(combo));
  }

  // A main loop busy at the start (or at any time) is waited for: the grab
  // is made once it turns, and only the program's end leaves it undone.
  GrabOutcome register_combo(const KeyCombo& combo) override {
    auto self = shared_from_this();
    auto outcome = wait_on_main(ending_, [self, combo] { return self->grab(combo); });
    if (outcome) return *outcome;
    global_shortcuts_logger()->info("a keyboard shortcut was not grabbed: {}", outcome.error());
    return {GrabOutcome::Kind::Failed, "the program is ending"};
  }

  Status unregister_combo(const KeyCombo& combo) override {
    auto self = shared_from_this();
    auto error = wait_on_main(ending_, [self, combo] { return self->ungrab(combo); });
    if (!error) {
      global_shortcuts_logger()->info("a keyboard shortcut was not let go: {}", error.error());
      return internal("the program is ending");
    }
    if (!error->empty()) return internal(*error);
    return {};
  }

 private:
  using Key = std::pair<xcb_keycode_t, std::uint16_t>;  // key code, modifiers

  Key key_of(const KeyCombo& combo) const {
    const char lower[2] = {static_cast<char>(combo.key - 'A' + 'a'), '\0'};
    const KeyCode code = XKeysymToKeycode(xdisplay_, XStringToKeysym(lower));
    std::uint16_t mods = 0;
    if (combo.control) mods |= ControlMask;
    if (combo.shift) mods |= ShiftMask;
    if (combo.alt) mods |= alt_;
    return {static_cast<xcb_keycode_t>(code), mods};
  }

  std::vector<std::uint16_t> lock_variants() const {
    std::vector<std::uint16_t> out = {0, LockMask};
    if (numlock_ != 0) {
      out.push_back(numlock_);
      out.push_back(static_cast<std::uint16_t>(numlock_ | LockMask));
    }
    return out;
  }

  // Main thread.
  GrabOutcome grab(const KeyCombo& combo) {
    const Key key = key_of(combo);
    if (key.first == 0) return {GrabOutcome::Kind::Failed, "the keyboard has no such key"};
    {
      std::lock_guard guard(lock_);
      if (held_.contains(key)) return {};
    }
    std::vector<xcb_void_cookie_t> cookies;
    for (auto variant : lock_variants()) {
      cookies.push_back(xcb_grab_key_checked(connection_, 0, root_,
                                             static_cast<std::uint16_t>(key.second | variant),
                                             key.first, XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC));
    }
    std::optional<std::uint8_t> refusal;
    for (auto cookie : cookies) {
      if (xcb_generic_error_t* error = xcb_request_check(connection_, cookie)) {
        // BadAccess outranks any other refusal among the variants.
        if (!refusal || error->error_code == XCB_ACCESS) refusal = error->error_code;
        free(error);
      }
    }
    if (refusal) {
      // Let go of the variants that did succeed.
      for (auto variant : lock_variants()) {
        xcb_ungrab_key(connection_, key.first, root_,
                       static_cast<std::uint16_t>(key.second | variant));
      }
      xcb_flush(connection_);
      if (*refusal == XCB_ACCESS) return {GrabOutcome::Kind::Taken, "BadAccess"};
      return {GrabOutcome::Kind::Failed,
              fmt::format("{} ({}) when grabbing the key", x_error_name(*refusal), *refusal)};
    }
    std::lock_guard guard(lock_);
    held_.emplace(key, combo);
    return {};
  }

  // Main thread. Gives the error text, empty on success.
  std::string ungrab(const KeyCombo& combo) {
    const Key key = key_of(combo);
    std::vector<xcb_void_cookie_t> cookies;
    for (auto variant : lock_variants()) {
      cookies.push_back(xcb_ungrab_key_checked(connection_, key.first, root_,
                                               static_cast<std::uint16_t>(key.second | variant)));
    }
    std::string failure;
    for (auto cookie : cookies) {
      if (xcb_generic_error_t* error = xcb_request_check(connection_, cookie)) {
        failure = fmt::format("{} ({}) when letting the key go", x_error_name(error->error_code),
                              error->error_code);
        free(error);
      }
    }
    std::lock_guard guard(lock_);
    if (failure.empty()) held_.erase(key);
    return failure;
  }

  static GdkFilterReturn filter(GdkXEvent* native, GdkEvent*, gpointer data) {
    auto* self = static_cast<X11Shortcuts*>(data);
    auto* event = static_cast<XEvent*>(native);
    if (event->type != KeyPress && event->type != KeyRelease) return GDK_FILTER_CONTINUE;
    const auto mods = static_cast<std::uint16_t>(
        event->xkey.state & ~(LockMask | self->numlock_) &
        (ShiftMask | ControlMask | Mod1Mask | Mod2Mask | Mod3Mask | Mod4Mask | Mod5Mask));
    std::optional<KeyCombo> combo;
    {
      std::lock_guard guard(self->lock_);
      auto it = self->held_.find({static_cast<xcb_keycode_t>(event->xkey.keycode), mods});
      if (it != self->held_.end()) combo = it->second;
    }
    if (!combo) return GDK_FILTER_CONTINUE;
    if (self->on_press_) self->on_press_(*combo, event->type == KeyPress);
    return GDK_FILTER_REMOVE;
  }

  GdkDisplay* display_;
  Display* xdisplay_;
  xcb_connection_t* connection_;
  GdkWindow* root_gdk_;
  xcb_window_t root_;
  KeyPressHandler on_press_;
  std::stop_token ending_;  // the program's end, which ends a wait for the main loop
  std::uint16_t numlock_ = 0;
  std::uint16_t alt_ = 0;
  mutable std::mutex lock_;
  std::map<Key, KeyCombo> held_;
};

}  // namespace

Result<std::shared_ptr<GlobalShortcuts>> make_global_shortcuts(KeyPressHandler on_press,
                                                               std::stop_token ending) {
  GdkDisplay* display = gdk_display_get_default();
  if (display == nullptr) return fail("There is no display to take keyboard shortcuts from.");
  if (!GDK_IS_X11_DISPLAY(display)) {
    return fail("This desktop session does not offer global keyboard shortcuts.");
  }
  return std::shared_ptr<GlobalShortcuts>(
      std::make_shared<X11Shortcuts>(display, std::move(on_press), std::move(ending)));
}

}  // namespace tessavon::platform
