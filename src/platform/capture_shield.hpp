#pragma once
// Keeping a window out of screen captures and screen sharing. X11 has no way
// to: any client may read any window, so on this desktop it is never
// available.

#include <string>

#include "base/result.hpp"

namespace tessavon::platform {

// Whether windows can be kept out of captures here; the reason when not.
Status capture_protection_available();
// Keeps window `window` out of captures.
Status protect_from_capture(const std::string& window);

}  // namespace tessavon::platform
