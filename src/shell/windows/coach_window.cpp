#include "shell/windows/coach_window.hpp"

#include <algorithm>
#include <cmath>

#include <boost/url/url.hpp>

#include "base/log.hpp"
#include "base/web_origin.hpp"
#include "build_config.hpp"
#include "platform/main_thread.hpp"
#include "shell/portal_policy.hpp"
#include "shell/portal_scripts.hpp"
#include "shell/window_place.hpp"
#include "shell/windows/main_window.hpp"

namespace tessavon::shell {
namespace {

auto coach_window_logger() {
  static auto log = log::get("shell");
  return log;
}

constexpr std::string_view kMeetingPath = "/meeting/";

std::string lower(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : static_cast<char>(c);
  });
  return out;
}

// Run at the start of each document in the top frame, on the portal host
// only (the host guard wraps it).
constexpr const char* kCoachScript = R"JS(
  if (window.self !== window.top) return;
  window.__TESSAVON_DESKTOP__ = { version: __VERSION__, tokenStore: true, updateNotice: true };
  // Off the meeting's pages (the same rule as the window's navigations:
  // "/meeting/" alone is the list of meetings) the address is loaded for
  // real. The same address with a fragment would only scroll, so that one
  // is reloaded.
  const stayOrLoad = () => {
    const path = location.pathname;
    if (path.startsWith("/meeting/") && path.length > "/meeting/".length) return;
    if (location.hash) location.reload();
    else location.replace(location.href);
  };
  for (const name of ["pushState", "replaceState"]) {
    const replaced = history[name];
    history[name] = function (...args) {
      const result = replaced.apply(this, args);
      setTimeout(stayOrLoad, 0);
      return result;
    };
  }
  window.addEventListener("popstate", () => setTimeout(stayOrLoad, 0));
)JS";

}  // namespace

CoachPlace coach_placement(const std::vector<platform::Monitor>& monitors) {
  const platform::Monitor* m = primary_monitor(monitors);
  if (m == nullptr || !(m->scale > 0) || !std::isfinite(m->scale)) return {900, 16, 400, 760};
  // The monitors come in the X server's pixels; the window goes in points.
  const double s = m->scale;
  const double x = m->work_area.x / s;
  const double y = m->work_area.y / s;
  const double width = m->work_area.width / s;
  const double height = m->work_area.height / s;
  const double top = y + 16;
  const double left = x + std::max(width - 400 - 16, 0.0);
  const double bar_top = y + std::max(height - 64 - 16, 0.0);
  const double tall = std::max(bar_top - 8 - top, 560.0);
  return {static_cast<int>(std::lround(left)), static_cast<int>(std::lround(top)), 400,
          static_cast<int>(std::lround(tall))};
}

bool is_coach_meeting_id(std::string_view id) {
  if (id.empty() || id.size() > 64) return false;
  return std::all_of(id.begin(), id.end(), [](unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '_';
  });
}

CoachRoute coach_route(std::string_view url, std::string_view portal_host) {
  auto parsed = parse_web_address(url);
  if (!parsed) return {CoachRoute::Way::browser, {}};
  const std::string scheme = lower(parsed->scheme());
  if (scheme == "about") return {CoachRoute::Way::show, {}};
  const bool web = scheme == "http" || scheme == "https";
  if (!web || !parsed->has_authority() || lower(parsed->encoded_host()) != portal_host) {
    return {CoachRoute::Way::browser, {}};
  }
  const std::string path(parsed->encoded_path());
  if (path.size() > kMeetingPath.size() && path.starts_with(kMeetingPath)) {
    return {CoachRoute::Way::show, {}};
  }
  std::string target = path.empty() ? "/" : path;
  if (parsed->has_query()) target += "?" + std::string(parsed->encoded_query());
  if (parsed->has_fragment()) target += "#" + std::string(parsed->encoded_fragment());
  return {CoachRoute::Way::main, std::move(target)};
}

std::string coach_init_script(std::string_view host) {
  std::string body = kCoachScript;
  const std::string version = json_string(build::kVersion);
  body.replace(body.find("__VERSION__"), std::string_view("__VERSION__").size(), version);
  return only_on_portal_host(host, body);
}

CoachWindow::CoachWindow(Parts parts) : parts_(std::move(parts)) {
  if (!parts_.monitors) parts_.monitors = [] { return platform::list_monitors(); };
}

CoachWindow::~CoachWindow() {
  *live_ = false;
  if (parts_.host->has_window(kCoachWindow)) parts_.host->close_window(kCoachWindow);
}

void CoachWindow::open_now() {
  // 1, 2. The meeting the bar shows, while live coaching is on.
  const RecorderSnapshot b = parts_.status->get();
  const std::optional<std::string> meeting = b.live_coaching ? coach_meeting(b) : std::nullopt;
  if (!meeting) {
    coach_window_logger()->info("live coaching: no meeting to open it for");
    return;
  }
  // 3. An id of ours and an http(s) site.
  const std::string base = parts_.origin();
  const auto parsed_base = parse_web_address(base);
  const std::string scheme = parsed_base ? lower(parsed_base->scheme()) : "";
  std::optional<std::string> address;
  if (is_coach_meeting_id(*meeting) && (scheme == "http" || scheme == "https")) {
    address = portal_url_for(base, std::string(kMeetingPath) + *meeting);
  }
  if (!address) {
    coach_window_logger()->warn("live coaching: the meeting id is not one");
    return;
  }

  platform::PageHost& host = *parts_.host;
  if (!host.has_window(kCoachWindow)) {
    // 4.
    {
      std::lock_guard lock(meeting_lock_);
      meeting_ = *meeting;
    }
    const std::string site = portal_host(*address);
    const CoachPlace place = coach_placement(parts_.monitors());
    platform::WindowSpec spec;
    spec.label = kCoachWindow;
    spec.title = kCoachTitle;
    spec.width = place.width;
    spec.height = place.height;
    spec.keep_above = true;
    spec.all_workspaces = true;
    spec.background = platform::Rgba{1, 1, 1, 1};
    spec.min_width = 320;
    spec.min_height = 420;
    spec.position = std::pair{place.x, place.y};
    host.open_window(spec);
    platform::WebView* view =
        host.has_window(kCoachWindow)
            ? host.add_view(kCoachWindow, kCoachView, platform::ViewKind::remote)
            : nullptr;
    if (view == nullptr) {
      if (host.has_window(kCoachWindow)) host.close_window(kCoachWindow);
      coach_window_logger()->error("the live coaching window could not open: {}",
                                   "the page host made no window");
      return;
    }
    view->set_user_agent(kPortalUserAgent);
    view->add_init_script(coach_init_script(site));
    steer(*view, site);
    view->navigate(*address);
    host.show_window(kCoachWindow, true);
    coach_window_logger()->info("live coaching window opened");
    return;
  }
  // 5. Open already: on this meeting, or moved to it.
  bool same = false;
  {
    std::lock_guard lock(meeting_lock_);
    same = meeting_ == meeting;
    meeting_ = *meeting;
  }
  if (!same) {
    if (platform::WebView* view = host.find_view(kCoachWindow, kCoachView)) {
      view->navigate(*address);
    }
  }
  host.show_window(kCoachWindow, true);
}

void CoachWindow::close_now() {
  if (parts_.host->has_window(kCoachWindow)) parts_.host->close_window(kCoachWindow);
  std::lock_guard lock(meeting_lock_);
  meeting_.reset();
}

void CoachWindow::close() {
  platform::run_on_main([this, live = live_] {
    if (*live) close_now();
  });
}

// The meeting's pages stay; the website's others go to window "main" (and
// the coach closes); the rest goes to the browser through the portal's door.
void CoachWindow::steer(platform::WebView& view, const std::string& host) {
  platform::NavigationHandlers handlers;
  handlers.may_show = [host](const std::string& url) {
    return coach_route(url, host).way == CoachRoute::Way::show;
  };
  auto away = [this, host, live = live_](const std::string& url, const platform::Gesture& gesture) {
    if (!*live) return;
    const CoachRoute route = coach_route(url, host);
    if (route.way == CoachRoute::Way::main) {
      if (parts_.show_portal) parts_.show_portal(route.target);
      // Not from inside the window's own handler: on the next turn.
      close();
    } else if (route.way == CoachRoute::Way::browser) {
      hand_off(url, gesture);
    }
  };
  handlers.refused = away;
  handlers.new_window = [this, live = live_](const std::string& url,
                                             const platform::Gesture& gesture) {
    if (*live) hand_off(url, gesture);
  };
  view.set_navigation_handlers(std::move(handlers));
}

void CoachWindow::hand_off(const std::string& url, const platform::Gesture& gesture) {
  // What the door refuses anyway uses up nothing.
  if (browser_handoff(url).open && !gate_.admit(gesture)) return;
  PortalNavigation::open_in_browser(url);
}

}  // namespace tessavon::shell
