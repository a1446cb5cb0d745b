#include "shell/portal_scripts.hpp"

#include "build_config.hpp"

namespace tessavon::shell {
namespace {

// The local invoke of both scripts: through the page bridge when this
// program put one there, else a promise rejected with "no bridge".
constexpr const char* kInvoke = R"JS(
  const bridge = window.__TESSAVON_BRIDGE__;
  const invoke = (command, args) =>
    bridge ? bridge.invoke(command, args === undefined ? {} : args)
           : Promise.reject(new Error("no bridge"));
)JS";

constexpr const char* kInitScript = R"JS(
  if (window.self !== window.top) return;
  window.__TESSAVON_DESKTOP__ = {
    version: "__VERSION__",
    tokenStore: true,     // the website keeps its session in the program
    updateNotice: true,   // the program announces its own new versions
    connectHandoff: true, // a connection comes back through a tessavon link
    firstScreen: true,    // say portal_ready once the first screen is drawn
    signInHandoff: __SIGN_IN__,
    companionBar: true,   // the status strip steps aside for the website's bar
  };
  __INVOKE__
  // The recorder lives in the program: the website never stays on a
  // recording page here, however it gets there.
  const recordingPage = (path) => path === "/live" || path.startsWith("/live/");
  const openRecorder = () => { invoke("open_recorder").catch(() => {}); };
  if (recordingPage(location.pathname)) {
    history.replaceState(history.state, "", "/dashboard");
    openRecorder();
  }
  document.addEventListener("click", (event) => {
    if (event.defaultPrevented || event.button !== 0) return;
    if (event.metaKey || event.ctrlKey || event.shiftKey || event.altKey) return;
    const target = event.target;
    const link = target && target.closest ? target.closest("a[href], area[href]") : null;
    if (!link) return;
    let url;
    try { url = new URL(link.getAttribute("href"), location.href); } catch (_) { return; }
    if (url.origin !== location.origin || !recordingPage(url.pathname)) return;
    event.preventDefault();
    event.stopImmediatePropagation();
    openRecorder();
  }, true);
  const stepBack = () => {
    if (!recordingPage(location.pathname)) return;
    history.back();
    openRecorder();
  };
  for (const name of ["pushState", "replaceState"]) {
    const replaced = history[name];
    history[name] = function (...args) {
      const result = replaced.apply(this, args);
      setTimeout(stepBack, 0);
      return result;
    };
  }
  window.addEventListener("popstate", () => { setTimeout(stepBack, 0); });
)JS";

constexpr const char* kThemeWatchScript = R"JS(
  if (window.self !== window.top) return;
  __INVOKE__
  let said = null;  // the look last told: true, false, or none
  let pending = null;
  const tell = (dark) => {
    if (dark === said) return;
    said = dark;
    invoke("set_theme", { dark }).catch(() => { said = null; });
  };
  const look = () => {
    if (pending !== null) {
      clearTimeout(pending);
      pending = null;
    }
    if (document.documentElement.getAttribute("data-theme") === "dark") {
      tell(true);
    } else {
      pending = setTimeout(() => { pending = null; tell(false); }, 200);
    }
  };
  const start = () => {
    new MutationObserver(look).observe(document.documentElement,
                                       { attributes: true, attributeFilter: ["data-theme"] });
    look();
  };
  if (document.readyState === "loading") {
    document.addEventListener("DOMContentLoaded", start, { once: true });
  } else {
    start();
  }
)JS";

constexpr const char* kDressScript = R"JS(window.__TESSAVON_THEME__ = "dark";)JS";

void replace_all(std::string& text, std::string_view from, std::string_view to) {
  for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
}

std::string fill(std::string_view body) {
  std::string text(body);
  replace_all(text, "__INVOKE__", kInvoke);
  replace_all(text, "__VERSION__", build::kVersion);
  replace_all(text, "__SIGN_IN__", "true");
  return text;
}

}  // namespace

std::string only_on_portal_host(std::string_view host, std::string_view script) {
  std::string out = "(() => { if (location.hostname !== ";
  out += json_string(host);
  out += ") return; ";
  out += script;
  out += " })()";
  return out;
}

std::string portal_init_script(std::string_view host) {
  return only_on_portal_host(host, fill(kInitScript));
}

std::string portal_theme_watch_script(std::string_view host) {
  return only_on_portal_host(host, fill(kThemeWatchScript));
}

void add_portal_scripts(platform::WebView& portal, std::string_view host) {
  portal.add_init_script(portal_init_script(host));
  portal.add_init_script(portal_theme_watch_script(host));
}

void dress(platform::WebView& page) {
  page.add_init_script(kDressScript);
}

Answer set_theme(std::atomic<bool>& website_dark, platform::PageEvents& pages, bool dark) {
  if (website_dark.exchange(dark) != dark) {
    (void)pages.emit("theme-changed", dark ? "true" : "false");
  }
  return std::string("null");
}

Answer get_theme(const std::atomic<bool>& website_dark) {
  return std::string(website_dark.load() ? "true" : "false");
}

}  // namespace tessavon::shell
