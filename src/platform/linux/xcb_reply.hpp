#pragma once
// xcb's replies, which the caller frees, and the values a window property's
// reply holds.

#include <xcb/xcb.h>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tessavon::platform {

struct XcbFree {
  void operator()(void* reply) const { std::free(reply); }
};

// A reply of xcb, freed with its holder; null when the request failed.
template <class Reply>
using XcbReply = std::unique_ptr<Reply, XcbFree>;
using XcbProperty = XcbReply<xcb_get_property_reply_t>;

// The 32-bit values of a property of format 32; none for another format or
// a failed request.
inline std::vector<std::uint32_t> cardinals(const XcbProperty& p) {
  if (!p || p->format != 32) return {};
  const auto* values = static_cast<const std::uint32_t*>(xcb_get_property_value(p.get()));
  const int count = xcb_get_property_value_length(p.get()) / 4;
  return std::vector<std::uint32_t>(values, values + (count > 0 ? count : 0));
}

// The bytes of a property of format 8; none for another format, a property
// that is not set or a failed request.
inline std::optional<std::string> bytes_of(const XcbProperty& p) {
  if (!p || p->format != 8 || p->type == XCB_ATOM_NONE) return std::nullopt;
  const auto* value = static_cast<const char*>(xcb_get_property_value(p.get()));
  return std::string(value, static_cast<std::size_t>(xcb_get_property_value_length(p.get())));
}

}  // namespace tessavon::platform
