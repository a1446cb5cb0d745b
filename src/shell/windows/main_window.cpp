#include "shell/windows/main_window.hpp"

#include <utility>

#include "base/log.hpp"
#include "platform/main_thread.hpp"
#include "shell/page_shell.hpp"
#include "shell/portal_policy.hpp"
#include "shell/portal_scripts.hpp"

namespace tessavon::shell {
namespace {

auto main_window_logger() {
  static auto log = log::get("shell");
  return log;
}

}  // namespace

MainWindow::MainWindow(Parts parts)
    : parts_(std::move(parts)),
      nav_(std::make_unique<PortalNavigation>(PortalNavigation::Parts{
          &layout_state_, parts_.events, &layout_, parts_.executor, parts_.grace})),
      cover_(LoadingCover::Options{LoadingCover::timer_wait(parts_.executor)}) {
  platform::WindowEvents events;
  events.focus = [this] {
    if (parts_.focused) parts_.focused();
  };
  // A hidden window's frame is not where the user left it: the window
  // manager drops the maximised state of a window closed to the tray.
  events.move = [this](const platform::WindowFrame& frame) {
    if (parts_.placement != nullptr && parts_.host->window_visible(kMainWindow)) {
      parts_.placement->moved(frame);
    }
  };
  // After each resize and change of scale its web views are placed again.
  events.layout = [this] { lay_out_now(); };
  events.scale = [this] { lay_out_now(); };
  // The host has hidden it: the program stays in the tray.
  events.close = [this] { closed(); };
  events_ = parts_.host->subscribe(kMainWindow, std::move(events));
}

MainWindow::~MainWindow() {
  *live_ = false;
  events_.end();
}

void MainWindow::closed() {
  if (parts_.placement != nullptr) parts_.placement->closed();
  const bool shown_by_new_start = std::exchange(shown_by_new_start_, false);
  if (!parts_.tray_shown || parts_.tray_shown()) {
    close_notice_.closed(CloseNotice::Kept::in_tray);
    return;
  }
  // No tray to come back from: a close of the window minimised in the
  // taskbar, or of the window a new start brought back (a desktop without
  // a tray may have no taskbar), is the way out; any other minimises it (it
  // maps again iconified).
  if (shown_by_new_start || parts_.host->window_minimized(kMainWindow)) {
    if (parts_.quit) parts_.quit();
    return;
  }
  parts_.host->minimize_window(kMainWindow);
  parts_.host->show_window(kMainWindow, false);
  close_notice_.closed(CloseNotice::Kept::minimized);
}

void MainWindow::tray_let_go() {
  platform::PageHost& host = *parts_.host;
  if (!host.has_window(kMainWindow) || host.window_visible(kMainWindow)) return;
  host.minimize_window(kMainWindow);
  host.show_window(kMainWindow, false);
  close_notice_.closed(CloseNotice::Kept::minimized);
}

void MainWindow::show_portal(std::optional<std::string> target) {
  platform::run_on_main([this, live = live_, target = std::move(target)] {
    if (*live) show_portal_now(target);
  });
}

void MainWindow::show_portal_now(const std::optional<std::string>& target) {
  shown_when_built_ = true;
  const std::string base = parts_.origin();
  std::optional<std::string> address;
  if (target) address = portal_url_for(base, *target);
  if (!address && parts_.host->find_view(kMainWindow, kPortalView) == nullptr) {
    address = portal_url_for(base, "/dashboard");
    if (!address) {
      main_window_logger()->error("the portal address is not a URL: {}", base + "/dashboard");
      return;
    }
  }
  if (address) {
    show_at(*address, true);
  } else {
    show(true);
  }
}

void MainWindow::show_for_new_start() {
  platform::run_on_main([this, live = live_] {
    if (!*live) return;
    show_portal_now(std::nullopt);
    shown_by_new_start_ = true;
  });
}

void MainWindow::load_quietly(const std::string& address) {
  platform::run_on_main([this, live = live_, address] {
    if (!*live) return;
    shown_when_built_ = false;
    show_at(address, false);
  });
}

void MainWindow::show(bool bring_forward) {
  build();
  if (bring_forward) parts_.host->show_window(kMainWindow, true);
}

void MainWindow::show_at(const std::string& address, bool bring_forward) {
  build();
  if (platform::WebView* portal = parts_.host->find_view(kMainWindow, kPortalView)) {
    portal->navigate(address);
  }
  if (bring_forward) parts_.host->show_window(kMainWindow, true);
}

bool MainWindow::visible() {
  return parts_.host->window_visible(kMainWindow);
}

bool MainWindow::in_front() {
  return parts_.host->window_in_front(kMainWindow);
}

boost::asio::awaitable<bool> MainWindow::in_front_now(std::chrono::milliseconds bound) {
  auto ask = [live = live_, host = parts_.host] {
    return live->load() && host->window_in_front(kMainWindow);
  };
  const Result<bool> answer = co_await platform::on_main(bound, std::move(ask));
  co_return answer ? *answer : false;
}

bool MainWindow::open_recorder_panel_now(bool open) {
  const bool was_open = layout_state_.panel_open.exchange(open, std::memory_order_acq_rel);
  if (!open && was_open) {
    // A grace still running is overtaken, and the website has not yet said
    // whether its bar stands beside the wider portal.
    layout_state_.page_counter.fetch_add(1, std::memory_order_acq_rel);
    layout_state_.companion_bar.store(CompanionBar::not_said, std::memory_order_release);
    if (parts_.host->find_view(kMainWindow, kPortalView) != nullptr) {
      run_portal_script("window.dispatchEvent(new Event('tessavon-desktop-ask-bar'))");
    }
    nav_->start_companion_bar_grace();
  }
  if (open) {
    show_portal_now(std::nullopt);
    if (platform::WebView* panel = parts_.host->find_view(kMainWindow, kPanelView)) {
      // The website's look may have changed since the panel was built.
      panel->set_background(panel_background());
    } else if (parts_.host->has_window(kMainWindow) && !build_panel()) {
      layout_state_.panel_open.store(false, std::memory_order_release);
    }
  }
  lay_out_now();
  const bool now_open = panel_open();
  if (parts_.events != nullptr) {
    (void)parts_.events->emit("panel-changed", now_open ? "true" : "false");
  }
  return now_open;
}

boost::asio::awaitable<bool> MainWindow::set_panel(bool open, std::chrono::milliseconds bound) {
  auto change = [this, live = live_, open] {
    return live->load() && open_recorder_panel_now(open);
  };
  const Result<bool> answer = co_await platform::on_main(bound, std::move(change));
  co_return answer ? *answer : false;
}

void MainWindow::open_recorder_panel(bool open) {
  platform::run_on_main([this, live = live_, open] {
    if (*live) (void)open_recorder_panel_now(open);
  });
}

void MainWindow::run_portal_script(const std::string& script) {
  platform::run_on_main([this, live = live_, script] {
    if (!*live) return;
    if (platform::WebView* portal = parts_.host->find_view(kMainWindow, kPortalView)) {
      portal->eval(only_on_portal_host(portal_host(parts_.origin()), script));
    }
  });
}

// What shows under the panel's page until it paints (each opening shows a
// web view that was hidden): the page's own colour in the website's look,
// so that the panel's column is never white first.
platform::Rgba MainWindow::panel_background() const {
  const bool dark = parts_.website_dark != nullptr && parts_.website_dark->load();
  return dark ? kDarkPageBackground : kLightPageBackground;
}

// The panel's page, in the website's look from its first paint: its own
// page colour under it, and the dark dress before its own scripts when the
// website is dark. Placed by the layout only; kept once built.
bool MainWindow::build_panel() {
  platform::WebView* panel =
      parts_.host->add_view(kMainWindow, kPanelView, platform::ViewKind::page);
  if (panel == nullptr) {
    main_window_logger()->error("the recorder panel could not open: web view panel was not made");
    return false;
  }
  panel->set_background(panel_background());
  if (parts_.website_dark != nullptr && parts_.website_dark->load()) dress(*panel);
  panel->navigate(page_url("/panel.html"));
  return true;
}

void MainWindow::lay_out_now() {
  lay_out_main_window(layout_state_);
}

// The window, white under its pages, at least 880 x 600 points, where the
// placement says; the portal first (a remote site's web view, whose website
// data a sign-out clears), with what the program puts in it before it loads,
// then the strip (a page's). It never shows an address in its title, since a
// link's address carries a sign-in code.
void MainWindow::build() {
  platform::PageHost& host = *parts_.host;
  if (host.find_view(kMainWindow, kPortalView) != nullptr) return;
  platform::WindowStart start;
  start.width = kMainDefaultWidth;
  start.height = kMainDefaultHeight;
  if (parts_.placement != nullptr) start = parts_.placement->start();
  platform::WindowSpec spec;
  spec.label = kMainWindow;
  spec.title = "Tessavon";
  spec.width = start.width;
  spec.height = start.height;
  spec.hide_on_close = true;
  spec.placed_views = true;
  spec.background = platform::Rgba{1, 1, 1, 1};
  spec.min_width = kMainMinWidth;
  spec.min_height = kMainMinHeight;
  spec.position = start.position;
  spec.maximized = start.maximize;
  host.open_window(spec);
  if (!host.has_window(kMainWindow)) {
    main_window_logger()->error("the Tessavon window could not open: the page host made no window");
    return;
  }

  platform::WebView* portal = host.add_view(kMainWindow, kPortalView, platform::ViewKind::remote);
  if (portal == nullptr) {
    main_window_logger()->error("the Tessavon window could not open: web view portal was not made");
    return;
  }
  portal->set_user_agent(kPortalUserAgent);
  // Each build of the portal is a new opening of the loading cover; no cover
  // is drawn here, so it comes down at once (the portal's page loads are
  // heard all the same, by the navigation).
  const std::string address = parts_.origin();
  cover_.open(shown_when_built_);
  add_portal_scripts(*portal, portal_host(address));
  nav_->attach(*portal, address);
  cover_.lower(std::nullopt, CoverReason::not_drawn);
  // Placed once, so that it starts at its own size.
  lay_out_now();

  platform::WebView* status = host.add_view(kMainWindow, kStatusView, platform::ViewKind::page);
  if (status == nullptr) {
    main_window_logger()->error("the Tessavon window could not open: web view status was not made");
    return;
  }
  status->navigate(page_url("/status.html"));
  lay_out_now();
}

}  // namespace tessavon::shell
