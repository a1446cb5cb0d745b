#pragma once
// Opens a web address in the user's browser.

#include <string>

#include "base/result.hpp"

namespace tessavon::platform {

// Hands `url` to the desktop's default handler of its scheme. The error is
// the desktop's.
Status open_url(const std::string& url);

}  // namespace tessavon::platform
