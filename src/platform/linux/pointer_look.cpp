#include "platform/pointer_look.hpp"

#include <cstdlib>

#include "base/log.hpp"
#include "platform/linux/xcb_reply.hpp"

#include <xcb/xcb.h>
#include <xcb/xcbext.h>

namespace tessavon::platform {
namespace {

std::shared_ptr<spdlog::logger> logger() {
  return log::get("platform::pointer_look");
}

class XcbPointerLook final : public PointerLook {
 public:
  XcbPointerLook(xcb_connection_t* conn, xcb_window_t root) : conn_(conn), root_(root) {}
  ~XcbPointerLook() override {
    if (asked_) xcb_discard_reply(conn_, asked_->sequence);
    xcb_disconnect(conn_);
  }
  XcbPointerLook(const XcbPointerLook&) = delete;
  XcbPointerLook& operator=(const XcbPointerLook&) = delete;

  std::optional<std::pair<int, int>> look() override {
    if (xcb_connection_has_error(conn_) != 0) return std::nullopt;
    std::optional<std::pair<int, int>> seen;
    if (asked_) {
      void* answer = nullptr;
      xcb_generic_error_t* error = nullptr;
      // Reads what has come without waiting; 0: not yet.
      if (xcb_poll_for_reply(conn_, asked_->sequence, &answer, &error) == 0) return std::nullopt;
      std::free(error);
      asked_.reset();
      XcbReply<xcb_query_pointer_reply_t> reply(static_cast<xcb_query_pointer_reply_t*>(answer));
      if (reply && reply->same_screen != 0) seen = std::pair{reply->root_x, reply->root_y};
    }
    asked_ = xcb_query_pointer(conn_, root_);
    xcb_flush(conn_);
    return seen;
  }

 private:
  xcb_connection_t* conn_;
  xcb_window_t root_;
  std::optional<xcb_query_pointer_cookie_t> asked_;
};

}  // namespace

std::unique_ptr<PointerLook> open_pointer_look(const std::string& display) {
  int screen_number = 0;
  xcb_connection_t* conn = xcb_connect(display.empty() ? nullptr : display.c_str(), &screen_number);
  if (xcb_connection_has_error(conn) != 0) {
    xcb_disconnect(conn);
    logger()->warn("the pointer cannot be read: there is no X server");
    return nullptr;
  }
  xcb_screen_iterator_t it = xcb_setup_roots_iterator(xcb_get_setup(conn));
  for (int i = 0; i < screen_number && it.rem > 0; ++i) xcb_screen_next(&it);
  if (it.rem == 0) {
    xcb_disconnect(conn);
    logger()->warn("the pointer cannot be read: the X server has no screen {}", screen_number);
    return nullptr;
  }
  return std::make_unique<XcbPointerLook>(conn, it.data->root);
}

}  // namespace tessavon::platform
