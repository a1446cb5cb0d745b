#include "shell/commands/auth_commands.hpp"

#include <nlohmann/json.hpp>

namespace tessavon::shell {

Answer get_auth_token(const TokenStore& token) {
  auto current = token.current_token();
  if (!current) return std::string("null");
  return nlohmann::json(*current).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

void add_auth_commands(CommandBodies& bodies, const TokenStore& token) {
  bodies.add(sync_command("get_auth_token"),
             [&token](const CommandArgs&) { return get_auth_token(token); });
}

}  // namespace tessavon::shell
