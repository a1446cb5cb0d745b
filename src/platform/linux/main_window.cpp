// Window "main": a window of the page host holding web view "portal".

#include "platform/main_window.hpp"

#include "platform/web_view.hpp"

namespace tessavon::platform {
namespace {

std::function<void()> g_on_focus;                 // main thread only
std::function<void(WebView&)> g_on_portal_built;  // main thread only

void build() {
  PageHost& host = page_host();
  if (host.find_view(kMainWindow, kPortalView) != nullptr) return;
  host.open_window({kMainWindow, "Tessavon", 1100, 760, /*hide_on_close=*/true});
  WebView* portal = host.add_view(kMainWindow, kPortalView);
  if (portal != nullptr && g_on_portal_built) g_on_portal_built(*portal);
  host.on_window_focus(kMainWindow, [] {
    if (g_on_focus) g_on_focus();
  });
}

}  // namespace

void show_main_window(bool bring_forward) {
  build();
  if (bring_forward) page_host().show_window(kMainWindow, true);
}

void show_main_window_at(const std::string& address, bool bring_forward) {
  build();
  if (WebView* portal = page_host().find_view(kMainWindow, kPortalView)) portal->navigate(address);
  if (bring_forward) page_host().show_window(kMainWindow, true);
}

bool main_window_visible() {
  return page_host().window_visible(kMainWindow);
}

bool main_window_in_front() {
  return page_host().window_in_front(kMainWindow);
}

void on_main_window_focus(std::function<void()> fn) {
  g_on_focus = std::move(fn);
}

void on_portal_built(std::function<void(WebView& portal)> fn) {
  g_on_portal_built = std::move(fn);
}

}  // namespace tessavon::platform
