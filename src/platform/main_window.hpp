#pragma once
// Window "main" as the start-up knows it: the page host's window with web
// view "portal", shown, or built without being brought forward. Closing it
// only hides it; the program stays in the tray. It never shows an address in
// its title, since a link's address carries a sign-in code.

#include <functional>
#include <string>

#include "platform/web_view.hpp"

namespace tessavon::platform {

// The labels of window "main" and its web view "portal".
inline constexpr const char* kMainWindow = "main";
inline constexpr const char* kPortalView = "portal";

// Builds window "main" when it does not exist; with `bring_forward` shows,
// unminimises and focuses it, else leaves it as it is (built hidden).
void show_main_window(bool bring_forward);

// Loads `address` in web view "portal" (building window "main" hidden when
// it does not exist), then shows the window when `bring_forward`.
void show_main_window_at(const std::string& address, bool bring_forward);

// Whether window "main" exists and is shown.
bool main_window_visible();

// Shown, not minimised and focused.
bool main_window_in_front();

// `fn` runs on the main thread each time window "main" gains the focus.
void on_main_window_focus(std::function<void()> fn);

// `fn` runs on the main thread each time window "main" is built, with its
// web view "portal", before the portal loads anything.
void on_portal_built(std::function<void(WebView& portal)> fn);

}  // namespace tessavon::platform
