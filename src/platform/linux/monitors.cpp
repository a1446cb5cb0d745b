#include "platform/monitors.hpp"

#include <xcb/randr.h>
#include <xcb/xcb.h>
#include <xcb/xinerama.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>

#include "base/log.hpp"
#include "platform/linux/xcb_reply.hpp"

namespace tessavon::platform {
namespace {

std::shared_ptr<spdlog::logger> monitors_logger() {
  return log::get("platform::monitors");
}

xcb_atom_t atom(xcb_connection_t* conn, const std::string& name) {
  XcbReply<xcb_intern_atom_reply_t> reply(xcb_intern_atom_reply(
      conn, xcb_intern_atom(conn, 1, static_cast<std::uint16_t>(name.size()), name.c_str()),
      nullptr));
  return reply ? reply->atom : xcb_atom_t{XCB_ATOM_NONE};
}

std::string atom_name(xcb_connection_t* conn, xcb_atom_t atom) {
  if (atom == XCB_ATOM_NONE) return {};
  XcbReply<xcb_get_atom_name_reply_t> reply(
      xcb_get_atom_name_reply(conn, xcb_get_atom_name(conn, atom), nullptr));
  if (!reply) return {};
  return std::string(xcb_get_atom_name_name(reply.get()),
                     static_cast<std::size_t>(xcb_get_atom_name_name_length(reply.get())));
}

// A property of `window` in items of `format` bits; none when it is missing,
// of another format, or longer than asked.
XcbReply<xcb_get_property_reply_t> property(xcb_connection_t* conn, xcb_window_t window,
                                            xcb_atom_t name, std::uint8_t format) {
  if (name == XCB_ATOM_NONE) return nullptr;
  XcbReply<xcb_get_property_reply_t> reply(xcb_get_property_reply(
      conn, xcb_get_property(conn, 0, window, name, XCB_GET_PROPERTY_TYPE_ANY, 0, 1 << 16),
      nullptr));
  if (!reply || reply->type == XCB_ATOM_NONE || reply->format != format ||
      reply->bytes_after != 0) {
    return nullptr;
  }
  return reply;
}

std::optional<std::vector<std::uint32_t>> property32(xcb_connection_t* conn, xcb_window_t window,
                                                     xcb_atom_t name) {
  auto reply = property(conn, window, name, 32);
  if (!reply) return std::nullopt;
  return cardinals(reply);
}

std::optional<std::string> property8(xcb_connection_t* conn, xcb_window_t window, xcb_atom_t name) {
  return bytes_of(property(conn, window, name, 8));
}

// The intersection of two rectangles; none when they do not overlap.
std::optional<PixelRect> intersect(const PixelRect& a, const PixelRect& b) {
  const int left = std::max(a.x, b.x);
  const int top = std::max(a.y, b.y);
  const int right = std::min(a.x + a.width, b.x + b.width);
  const int bottom = std::min(a.y + a.height, b.y + b.height);
  if (right <= left || bottom <= top) return std::nullopt;
  return PixelRect{left, top, right - left, bottom - top};
}

std::vector<Monitor> randr_monitors(xcb_connection_t* conn, xcb_window_t root) {
  const xcb_query_extension_reply_t* ext = xcb_get_extension_data(conn, &xcb_randr_id);
  if (ext == nullptr || ext->present == 0) return {};
  XcbReply<xcb_randr_query_version_reply_t> version(
      xcb_randr_query_version_reply(conn, xcb_randr_query_version(conn, 1, 5), nullptr));
  if (!version || version->major_version < 1 ||
      (version->major_version == 1 && version->minor_version < 5)) {
    return {};
  }
  XcbReply<xcb_randr_get_monitors_reply_t> reply(
      xcb_randr_get_monitors_reply(conn, xcb_randr_get_monitors(conn, root, 1), nullptr));
  if (!reply) return {};
  std::vector<Monitor> out;
  for (auto it = xcb_randr_get_monitors_monitors_iterator(reply.get()); it.rem > 0;
       xcb_randr_monitor_info_next(&it)) {
    Monitor m;
    m.name = atom_name(conn, it.data->name);
    m.geometry = {it.data->x, it.data->y, it.data->width, it.data->height};
    m.primary = it.data->primary != 0;
    if (m.geometry.width > 0 && m.geometry.height > 0) out.push_back(std::move(m));
  }
  return out;
}

std::vector<Monitor> xinerama_monitors(xcb_connection_t* conn) {
  const xcb_query_extension_reply_t* ext = xcb_get_extension_data(conn, &xcb_xinerama_id);
  if (ext == nullptr || ext->present == 0) return {};
  XcbReply<xcb_xinerama_is_active_reply_t> active(
      xcb_xinerama_is_active_reply(conn, xcb_xinerama_is_active(conn), nullptr));
  if (!active || active->state == 0) return {};
  XcbReply<xcb_xinerama_query_screens_reply_t> reply(
      xcb_xinerama_query_screens_reply(conn, xcb_xinerama_query_screens(conn), nullptr));
  if (!reply) return {};
  std::vector<Monitor> out;
  for (auto it = xcb_xinerama_query_screens_screen_info_iterator(reply.get()); it.rem > 0;
       xcb_xinerama_screen_info_next(&it)) {
    Monitor m;
    m.geometry = {it.data->x_org, it.data->y_org, it.data->width, it.data->height};
    m.primary = out.empty();
    if (m.geometry.width > 0 && m.geometry.height > 0) out.push_back(std::move(m));
  }
  return out;
}

// Whether a window manager runs and says it keeps `hint` up to date (its
// check window names itself, and the hint is in _NET_SUPPORTED), as the
// toolkit asks before it trusts a work area.
bool wm_supports(xcb_connection_t* conn, xcb_window_t root, xcb_atom_t hint) {
  if (hint == XCB_ATOM_NONE) return false;
  const xcb_atom_t check = atom(conn, "_NET_SUPPORTING_WM_CHECK");
  auto on_root = property32(conn, root, check);
  if (!on_root || on_root->empty()) return false;
  auto on_window = property32(conn, (*on_root)[0], check);
  if (!on_window || on_window->empty() || (*on_window)[0] != (*on_root)[0]) return false;
  auto supported = property32(conn, root, atom(conn, "_NET_SUPPORTED"));
  return supported && std::find(supported->begin(), supported->end(), hint) != supported->end();
}

std::uint32_t current_desktop(xcb_connection_t* conn, xcb_window_t root) {
  auto value = property32(conn, root, atom(conn, "_NET_CURRENT_DESKTOP"));
  return value && !value->empty() ? (*value)[0] : 0;
}

// Work areas as GTK reads them: the window manager's list for the current
// desktop (each one that meets the monitor narrows it), else the desktop's
// one work area for the primary monitor only (the desktop's panels are
// taken to be there), else the whole monitor.
void fill_work_areas(xcb_connection_t* conn, xcb_window_t root, const PixelRect& screen,
                     std::vector<Monitor>& monitors) {
  for (auto& m : monitors) m.work_area = m.geometry;
  const std::uint32_t desktop = current_desktop(conn, root);
  if (wm_supports(conn, root, atom(conn, "_GTK_WORKAREAS"))) {
    auto areas = property32(conn, root, atom(conn, "_GTK_WORKAREAS_D" + std::to_string(desktop)));
    if (areas && !areas->empty() && areas->size() % 4 == 0) {
      for (auto& m : monitors) {
        PixelRect area = m.geometry;
        for (std::size_t i = 0; i + 3 < areas->size(); i += 4) {
          const PixelRect work{static_cast<std::int32_t>((*areas)[i]),
                               static_cast<std::int32_t>((*areas)[i + 1]),
                               static_cast<std::int32_t>((*areas)[i + 2]),
                               static_cast<std::int32_t>((*areas)[i + 3])};
          if (auto met = intersect(area, work)) area = *met;
        }
        m.work_area = area;
      }
      return;
    }
  }
  const xcb_atom_t net_workarea = atom(conn, "_NET_WORKAREA");
  PixelRect desktop_area = screen;
  if (wm_supports(conn, root, net_workarea)) {
    auto areas = property32(conn, root, net_workarea);
    if (areas && areas->size() >= 4 * (static_cast<std::size_t>(desktop) + 1)) {
      const std::size_t i = 4 * static_cast<std::size_t>(desktop);
      desktop_area = {
          static_cast<std::int32_t>((*areas)[i]), static_cast<std::int32_t>((*areas)[i + 1]),
          static_cast<std::int32_t>((*areas)[i + 2]), static_cast<std::int32_t>((*areas)[i + 3])};
    }
  }
  for (auto& m : monitors) {
    if (!m.primary) continue;
    if (auto met = intersect(m.geometry, desktop_area)) m.work_area = *met;
  }
}

// Gdk/WindowScalingFactor from the settings daemon's XSETTINGS block; none
// when no daemon runs or it does not say.
std::optional<int> xsettings_scale(xcb_connection_t* conn, int screen_number) {
  const xcb_atom_t selection = atom(conn, "_XSETTINGS_S" + std::to_string(screen_number));
  if (selection == XCB_ATOM_NONE) return std::nullopt;
  XcbReply<xcb_get_selection_owner_reply_t> owner(
      xcb_get_selection_owner_reply(conn, xcb_get_selection_owner(conn, selection), nullptr));
  if (!owner || owner->owner == XCB_WINDOW_NONE) return std::nullopt;
  auto block = property8(conn, owner->owner, atom(conn, "_XSETTINGS_SETTINGS"));
  if (!block || block->size() < 12) return std::nullopt;
  const bool big_endian = (*block)[0] != 0;
  auto card = [&](std::size_t at, std::size_t bytes) -> std::uint32_t {
    std::uint32_t v = 0;
    for (std::size_t i = 0; i < bytes; ++i) {
      const auto byte = static_cast<std::uint8_t>((*block)[at + (big_endian ? i : bytes - 1 - i)]);
      v = (v << 8) | byte;
    }
    return v;
  };
  auto padded = [](std::size_t n) { return (n + 3) & ~std::size_t{3}; };
  const std::uint32_t count = card(8, 4);
  std::size_t at = 12;
  for (std::uint32_t n = 0; n < count; ++n) {
    if (at + 4 > block->size()) return std::nullopt;
    const auto type = static_cast<std::uint8_t>((*block)[at]);
    const std::size_t name_length = card(at + 2, 2);
    if (at + 4 + padded(name_length) + 4 > block->size()) return std::nullopt;
    const std::string name = block->substr(at + 4, name_length);
    at += 4 + padded(name_length) + 4;  // the name and the last-change serial
    std::size_t value_length = 0;
    if (type == 0) {
      value_length = 4;
    } else if (type == 1) {
      if (at + 4 > block->size()) return std::nullopt;
      value_length = 4 + padded(card(at, 4));
    } else if (type == 2) {
      value_length = 8;
    } else {
      return std::nullopt;
    }
    if (at + value_length > block->size()) return std::nullopt;
    if (type == 0 && name == "Gdk/WindowScalingFactor") {
      return static_cast<std::int32_t>(card(at, 4));
    }
    at += value_length;
  }
  return std::nullopt;
}

// The toolkit's one scale for every monitor of an X screen.
double toolkit_scale(xcb_connection_t* conn, int screen_number) {
  if (const char* fixed = std::getenv("GDK_SCALE")) {
    const long scale = std::atol(fixed);
    return scale > 0 ? static_cast<double>(scale) : 1.0;
  }
  auto scale = xsettings_scale(conn, screen_number);
  return scale && *scale > 0 ? static_cast<double>(*scale) : 1.0;
}

}  // namespace

std::vector<Monitor> list_monitors(const std::string& display) {
  int screen_number = 0;
  xcb_connection_t* conn = xcb_connect(display.empty() ? nullptr : display.c_str(), &screen_number);
  std::unique_ptr<xcb_connection_t, void (*)(xcb_connection_t*)> owned(conn, xcb_disconnect);
  if (xcb_connection_has_error(conn) != 0) {
    monitors_logger()->info("no X server, so no monitors are known");
    return {};
  }
  auto screens = xcb_setup_roots_iterator(xcb_get_setup(conn));
  for (int i = 0; i < screen_number && screens.rem > 0; ++i) xcb_screen_next(&screens);
  if (screens.rem == 0) {
    monitors_logger()->info("the X server has no screen {}, so no monitors are known",
                            screen_number);
    return {};
  }
  const xcb_screen_t* screen = screens.data;
  const PixelRect whole{0, 0, screen->width_in_pixels, screen->height_in_pixels};

  std::vector<Monitor> monitors = randr_monitors(conn, screen->root);
  if (monitors.empty()) monitors = xinerama_monitors(conn);
  if (monitors.empty()) monitors.push_back(Monitor{"", whole, whole, 1, true});
  // As the toolkit has it: without an output marked primary (Xvfb, many
  // single-screen and virtual machines) the first monitor is the primary
  // one, and so the one whose work area leaves out the desktop's panels.
  if (std::none_of(monitors.begin(), monitors.end(), [](const Monitor& m) { return m.primary; })) {
    monitors.front().primary = true;
  }
  fill_work_areas(conn, screen->root, whole, monitors);
  const double scale = toolkit_scale(conn, screen_number);
  for (auto& m : monitors) m.scale = scale;
  if (xcb_connection_has_error(conn) != 0) {
    monitors_logger()->warn("the connection to the X server broke while the monitors were read");
    return {};
  }
  return monitors;
}

}  // namespace tessavon::platform
