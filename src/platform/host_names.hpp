#pragma once
// Host names as a browser reads them: a name written in another script
// becomes its ASCII (IDNA) form before anything compares or stores it.

#include <optional>
#include <string>
#include <string_view>

namespace tessavon::platform {

// The ASCII form of the host name `host` (lower case, "xn--" labels for
// names in other scripts); none when it is not a valid host name.
std::optional<std::string> hostname_to_ascii(std::string_view host);

}  // namespace tessavon::platform
