#pragma once
// The sign-in's commands: `get_auth_token`. `set_auth_token` and `sign_out`
// come with their bodies here.

#include "service/token_store.hpp"
#include "shell/commands/command_table.hpp"

namespace tessavon::shell {

// The token as a JSON string; null while signed out.
Answer get_auth_token(const TokenStore& token);

// Registers the body above; `token` outlives `bodies`.
void add_auth_commands(CommandBodies& bodies, const TokenStore& token);

}  // namespace tessavon::shell
