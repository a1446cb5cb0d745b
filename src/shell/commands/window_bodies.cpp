#include "shell/commands/window_bodies.hpp"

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

void add_window_commands(CommandContext& commands, LayoutState& state, MainLayout& layout) {
  commands.sync["companion_bar"] = [&state, &layout](const CommandArgs& args) {
    return companion_bar(state, layout, args.flag("standing"));
  };
  commands.sync["retry_portal"] = [](const CommandArgs& args) {
    return retry_portal(args.flag("byHand"));
  };
}

}  // namespace tessavon::shell
