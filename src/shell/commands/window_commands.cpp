#include "shell/commands/window_commands.hpp"

#include "shell/portal_scripts.hpp"

namespace tessavon::shell {

Answer companion_bar(LayoutState& state, MainLayout& layout, bool standing) {
  state.page_counter.fetch_add(1, std::memory_order_acq_rel);
  state.companion_bar.store(standing ? CompanionBar::standing : CompanionBar::not_standing,
                            std::memory_order_release);
  layout.lay_out();
  return std::string("null");
}

Answer retry_portal(bool) {
  return std::string("null");
}

void add_window_commands(CommandBodies& bodies, LayoutState& state, MainLayout& layout) {
  bodies.add(sync_command("companion_bar"), [&state, &layout](const CommandArgs& args) {
    return companion_bar(state, layout, args.flag("standing"));
  });
  bodies.add(sync_command("retry_portal"),
             [](const CommandArgs& args) { return retry_portal(args.flag("byHand")); });
}

void add_portal_commands(CommandBodies& bodies, PortalCommandParts parts) {
  bodies.add(async_command("open_portal"),
             [show = parts.show_portal](CommandArgs args) -> asio::awaitable<Answer> {
               show(args.optional_text("path"));
               co_return std::string("null");
             });
  bodies.add(sync_command("portal_ready"), [&cover = parts.cover](const CommandArgs&) -> Answer {
    cover.portal_ready();
    return std::string("null");
  });
  bodies.add(sync_command("set_theme"),
             [&dark = parts.website_dark, &pages = parts.pages](const CommandArgs& args) {
               return set_theme(dark, pages, args.flag("dark"));
             });
  bodies.add(sync_command("get_theme"),
             [&dark = parts.website_dark](const CommandArgs&) { return get_theme(dark); });
}

void add_panel_commands(CommandBodies& bodies, PanelOpener set_panel) {
  auto opener = std::make_shared<const PanelOpener>(std::move(set_panel));
  bodies.add(async_command("set_panel"), [opener](CommandArgs args) -> asio::awaitable<Answer> {
    const bool open = co_await (*opener)(args.flag("open"));
    co_return std::string(open ? "true" : "false");
  });
  bodies.add(async_command("open_recorder"), [opener](CommandArgs) -> asio::awaitable<Answer> {
    (void)co_await (*opener)(true);
    co_return std::string("null");
  });
}

}  // namespace tessavon::shell
