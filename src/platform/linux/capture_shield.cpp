#include "platform/capture_shield.hpp"

namespace tessavon::platform {

Status capture_protection_available() {
  return internal("not available on this desktop");
}

Status protect_from_capture(const std::string&) {
  return internal("not available on this desktop");
}

}  // namespace tessavon::platform
