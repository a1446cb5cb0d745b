#include "shell/main_layout.hpp"

#include <algorithm>
#include <mutex>

#include "platform/main_thread.hpp"
#include "shell/windows/main_window.hpp"

namespace tessavon::shell {

bool strip_rule(bool panel_open, CompanionBar said, bool portal_away) {
  if (panel_open) return false;
  if (said == CompanionBar::not_standing) return true;
  return portal_away;
}

bool strip_shown(LayoutState& state, bool panel_open) {
  const CompanionBar said = state.companion_bar.load(std::memory_order_acquire);
  bool away = false;
  {
    std::lock_guard guard(state.layout_lock);
    away = state.portal_away;
  }
  return strip_rule(panel_open, said, away);
}

MainLayoutPlan main_layout(const MainLayoutInput& in) {
  const bool open = in.panel_open && in.panel_exists;
  const bool strip = strip_rule(open, in.said, in.portal_away);
  const int s = strip ? kStripHeight : 0;
  const int hs = std::max(in.height - s, 0);
  const int p = std::min(in.width, kPanelWidth);
  const int wp = open ? in.width - p : in.width;
  MainLayoutPlan plan;
  plan.portal = {{0, 0, std::max(wp, 0), hs}, true};
  plan.status = {{0, hs, std::max(in.width, 0), kStripHeight}, strip};
  plan.panel = {{wp, 0, std::max(p, 0), hs}, open};
  return plan;
}

void lay_out_main_window(LayoutState& state) {
  platform::PageHost& host = platform::page_host();
  const auto size = host.window_size(kMainWindow);
  if (!size || size->first <= 1 || size->second <= 1) return;
  MainLayoutInput in;
  in.width = size->first;
  in.height = size->second;
  in.panel_open = state.panel_open.load(std::memory_order_acquire);
  in.panel_exists = host.find_view(kMainWindow, kPanelView) != nullptr;
  in.said = state.companion_bar.load(std::memory_order_acquire);
  {
    std::lock_guard guard(state.layout_lock);
    in.portal_away = state.portal_away;
  }
  const MainLayoutPlan plan = main_layout(in);
  // A web view that is missing is skipped; the others are still placed.
  host.place_view(kMainWindow, kPortalView, plan.portal.bounds, plan.portal.shown);
  host.place_view(kMainWindow, kStatusView, plan.status.bounds, plan.status.shown);
  host.place_view(kMainWindow, kPanelView, plan.panel.bounds, plan.panel.shown);
}

WindowLayout::WindowLayout(LayoutState& state)
    : state_(state), live_(std::make_shared<std::atomic<bool>>(true)) {}

WindowLayout::~WindowLayout() {
  *live_ = false;
}

void WindowLayout::lay_out() {
  platform::run_on_main([state = &state_, live = live_] {
    if (*live) lay_out_main_window(*state);
  });
}

}  // namespace tessavon::shell
