#pragma once
// Window "main"'s commands: the website's word on its own companion bar
// (`companion_bar`), the offline page's "Try again" (`retry_portal`), which
// nothing waits for, and the portal's: the strip's Back and report links
// (`open_portal`), its first screen (`portal_ready`) and the website's look
// (`set_theme`, `get_theme`), and the recorder panel's (`set_panel`,
// `open_recorder`). The floating bar's and the coaching window's rows come
// with their bodies here.

#include <atomic>
#include <functional>
#include <optional>
#include <string>

#include "platform/page_events.hpp"
#include "shell/commands/command_table.hpp"
#include "shell/loading_cover.hpp"
#include "shell/portal_nav.hpp"

namespace tessavon::shell {

// Moves `page_counter` on (a pending grace is overtaken), keeps what the
// website said, lays the window out again; answers null.
Answer companion_bar(LayoutState& state, MainLayout& layout, bool standing);

// Changes nothing; answers null.
Answer retry_portal(bool by_hand);

// Registers `companion_bar` and `retry_portal`; `state` and `layout` outlive `bodies`.
void add_window_commands(CommandBodies& bodies, LayoutState& state, MainLayout& layout);

// What the portal's commands reach; each outlives the bodies.
struct PortalCommandParts {
  LoadingCover& cover;
  // The website's look, and the pages told of its changes.
  std::atomic<bool>& website_dark;
  platform::PageEvents& pages;
  // Shows window "main" at a path or address of the portal's site; none:
  // only brings it forward.
  std::function<void(std::optional<std::string>)> show_portal;
};

// Registers `open_portal`, `portal_ready`, `set_theme` and `get_theme`.
void add_portal_commands(CommandBodies& bodies, PortalCommandParts parts);

// Opens (true) or closes the recorder panel; answers whether it is open
// afterwards (false when it could not be built).
using PanelOpener = std::function<asio::awaitable<bool>(bool open)>;

// Registers `set_panel` (answers the panel's open flag afterwards) and
// `open_recorder` (the website's: opens it, answers null).
void add_panel_commands(CommandBodies& bodies, PanelOpener set_panel);

}  // namespace tessavon::shell
