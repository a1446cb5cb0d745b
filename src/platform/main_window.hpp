#pragma once
// Window "main" as the start-up knows it: the page host's window with the
// web views "portal" (the website) and "status" (the strip under it), and
// later "panel", placed by the layout the program sets. Closing it only
// hides it; the program stays in the tray. It never shows an address in its
// title, since a link's address carries a sign-in code. Main thread only.

#include <functional>
#include <optional>
#include <string>
#include <utility>

#include "platform/web_view.hpp"
#include "platform/window_frame.hpp"

namespace tessavon::platform {

// The labels of window "main" and its web views.
inline constexpr const char* kMainWindow = "main";
inline constexpr const char* kPortalView = "portal";
inline constexpr const char* kStatusView = "status";
inline constexpr const char* kPanelView = "panel";

// The portal's user agent: Safari's, with the platform token of Linux.
inline constexpr const char* kPortalUserAgent =
    "Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/605.1.15 (KHTML, like Gecko) Version/17.4 "
    "Safari/605.1.15";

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

// `fn` lays window "main" out (main thread): at its build, once the portal
// is there and again once every web view is, and after each resize and
// change of scale.
void on_main_window_layout(std::function<void()> fn);

// The address web view "status" loads when window "main" is built.
void set_status_page(std::string address);

// Decides the size and place window "main" is built at (main thread); unset: default size, not
// moved.
void on_main_window_start(std::function<WindowStart()> fn);
// Each move/resize/state change of window "main" (main thread), with its frame now.
void on_main_window_moved(std::function<void(const WindowFrame&)> fn);
// Each close request of window "main" (main thread), after it is hidden.
void on_main_window_closed(std::function<void()> fn);

}  // namespace tessavon::platform
