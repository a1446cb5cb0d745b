#pragma once
// Reads the desktop keyring as a user's own tools would, to check what the
// program stored there.

#include <string>

namespace tessavon::testing {

// The secret stored for service "Tessavon" and `account` ("" when none), as
// `secret-tool lookup` prints it.
std::string secret_tool_lookup(const std::string& account);

}  // namespace tessavon::testing
