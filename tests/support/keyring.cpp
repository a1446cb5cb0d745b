#include "support/keyring.hpp"

#include <cstdio>

namespace tessavon::testing {

std::string secret_tool_lookup(const std::string& account) {
  std::string command = "secret-tool lookup service Tessavon account " + account + " 2>/dev/null";
  FILE* pipe = ::popen(command.c_str(), "r");
  std::string out;
  char buffer[256];
  while (pipe && std::fgets(buffer, sizeof buffer, pipe)) out += buffer;
  if (pipe) ::pclose(pipe);
  return out;
}

}  // namespace tessavon::testing
