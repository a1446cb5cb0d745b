#pragma once
// The bodies of window "main"'s two small commands: `companion_bar`, the
// website's word on its own companion bar, and `retry_portal`, the offline
// page's "Try again", which nothing waits for.

#include "shell/commands/command_table.hpp"
#include "shell/portal_nav.hpp"

namespace tessavon::shell {

// Moves `page_counter` on (a pending grace is overtaken), keeps what the
// website said, lays the window out again; answers null.
Answer companion_bar(LayoutState& state, MainLayout& layout, bool standing);

// Changes nothing; answers null.
Answer retry_portal(bool by_hand);

// Joins both to `commands`; `state` and `layout` outlive it.
void add_window_commands(CommandContext& commands, LayoutState& state, MainLayout& layout);

}  // namespace tessavon::shell
