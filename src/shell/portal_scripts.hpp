#pragma once
// What the program says to the service's website in the portal: the two
// scripts that run in its top frame before each page's own (the init script,
// which tells the website what this program does and keeps recording pages
// out of it, and the theme watch, which reports the website's light or dark
// look), the host guard around any later script sent into it, and the
// website's look as the program's own pages follow it.

#include <atomic>
#include <string>
#include <string_view>

#include "platform/page_events.hpp"
#include "platform/web_view.hpp"
#include "shell/commands/command_table.hpp"

namespace tessavon::shell {

// `script` wrapped so that it runs only on a page of `host` (compared with
// `location.hostname`, which carries no port). The host is written as a JSON
// string, so no host can break out of the literal.
std::string only_on_portal_host(std::string_view host, std::string_view script);

// The init script: sets `window.__TESSAVON_DESKTOP__` and turns every way
// onto a recording page ("/live", "/live/...") into opening the recorder.
std::string portal_init_script(std::string_view host);

// The theme watch: tells `set_theme` each change of the website's look
// (dark at once, light once it has lasted 200 ms).
std::string portal_theme_watch_script(std::string_view host);

// Adds the init script and then the theme watch to the portal web view, for
// the top frame of every later document on `host` (see `portal_host`).
void add_portal_scripts(platform::WebView& portal, std::string_view host);

// Dresses one of the program's pages in the website's dark look before its
// own scripts run: `window.__TESSAVON_THEME__` is "dark" in its top frame.
void dress(platform::WebView& page);

// Under a page of the program while the website is dark (#0D110F, the
// stylesheet's dark page colour), so that it never shows light first.
inline constexpr platform::Rgba kDarkPageBackground{0x0D / 255.0, 0x11 / 255.0, 0x0F / 255.0, 1.0};
// The stylesheet's light page colour (#F7F8F5), under a page of the program
// that is drawn on it while the website is light.
inline constexpr platform::Rgba kLightPageBackground{0xF7 / 255.0, 0xF8 / 255.0, 0xF5 / 255.0, 1.0};

// The command `set_theme`: stores the website's look in `website_dark`; only
// a real change is announced ("theme-changed" with the new value) to the
// program's pages. Racing calls announce each change once.
Answer set_theme(std::atomic<bool>& website_dark, platform::PageEvents& pages, bool dark);

// The command `get_theme`: the website's look as a JSON bool.
Answer get_theme(const std::atomic<bool>& website_dark);

}  // namespace tessavon::shell
