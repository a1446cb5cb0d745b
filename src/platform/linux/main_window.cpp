// Window "main": a window of the page host whose web views are placed by the
// program's layout, with its own answers to the window's events.

#include "platform/main_window.hpp"

#include <gtk/gtk.h>

#include "base/log.hpp"
#include "platform/linux/page_host_native.hpp"
#include "platform/web_view.hpp"

namespace tessavon::platform {
namespace {

auto logger() {
  static auto log = log::get("platform::main_window");
  return log;
}

// What the program hangs on window "main" (main thread only).
struct Hooks {
  std::function<void()> focus;
  std::function<void(WebView&)> portal_built;
  std::function<void()> layout;
  std::string status_page;
  std::function<WindowStart()> start;
  std::function<void(const WindowFrame&)> moved;
  std::function<void()> closed;
};

Hooks& hooks() {
  static Hooks h;
  return h;
}

// The last size and position the window reported, to tell a resize from a move.
struct Seen {
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
  bool any = false;
};

Seen& seen() {
  static Seen s;
  return s;
}

void lay_out() {
  if (hooks().layout) hooks().layout();
}

WindowFrame frame_of(GtkWindow* window) {
  WindowFrame frame;
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
  gtk_window_get_position(window, &x, &y);
  gtk_window_get_size(window, &width, &height);
  frame.x = x;
  frame.y = y;
  frame.width = width;
  frame.height = height;
  frame.scale = gtk_widget_get_scale_factor(GTK_WIDGET(window));
  if (GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window))) {
    const GdkWindowState state = gdk_window_get_state(gdk);
    frame.maximized = (state & GDK_WINDOW_STATE_MAXIMIZED) != 0;
    frame.minimized = (state & GDK_WINDOW_STATE_ICONIFIED) != 0;
  }
  return frame;
}

void report_frame(GtkWindow* window) {
  if (hooks().moved) hooks().moved(frame_of(window));
}

gboolean on_configure(GtkWidget* widget, GdkEventConfigure* event, gpointer) {
  Seen& last = seen();
  const bool resized = !last.any || event->width != last.width || event->height != last.height;
  const bool moved = !last.any || event->x != last.x || event->y != last.y;
  last = {event->x, event->y, event->width, event->height, true};
  if (resized) lay_out();
  if (resized || moved) report_frame(GTK_WINDOW(widget));
  return FALSE;
}

gboolean on_state(GtkWidget* widget, GdkEventWindowState* event, gpointer) {
  constexpr auto kWatched =
      GDK_WINDOW_STATE_MAXIMIZED | GDK_WINDOW_STATE_ICONIFIED | GDK_WINDOW_STATE_FULLSCREEN;
  if ((event->changed_mask & kWatched) != 0) report_frame(GTK_WINDOW(widget));
  return FALSE;
}

void on_scale(GObject*, GParamSpec*, gpointer) {
  lay_out();
}

// Closing is refused: the window hides and the program stays in the tray.
gboolean on_delete(GtkWidget* widget, GdkEvent*, gpointer) {
  gtk_widget_hide(widget);
  if (hooks().closed) hooks().closed();
  return TRUE;
}

void paint_white(GtkWidget* widget) {
  static GtkCssProvider* white = [] {
    GtkCssProvider* provider = gtk_css_provider_new();
    gtk_css_provider_load_from_data(provider, "* { background-color: #ffffff; }", -1, nullptr);
    return provider;
  }();
  gtk_style_context_add_provider(gtk_widget_get_style_context(widget), GTK_STYLE_PROVIDER(white),
                                 GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
}

void build() {
  PageHost& host = page_host();
  if (host.find_view(kMainWindow, kPortalView) != nullptr) return;
  const WindowStart start = hooks().start ? hooks().start() : WindowStart{};
  WindowSpec spec;
  spec.label = kMainWindow;
  spec.title = "Tessavon";
  spec.width = start.width;
  spec.height = start.height;
  spec.placed_views = true;
  host.open_window(spec);
  GtkWindow* window = native_window(kMainWindow);
  if (window == nullptr) {
    logger()->error("the Tessavon window could not open: the page host made no window");
    return;
  }
  paint_white(GTK_WIDGET(window));
  if (GtkWidget* inside = gtk_bin_get_child(GTK_BIN(window))) paint_white(inside);
  GdkGeometry least{};
  least.min_width = kMainMinWidth;
  least.min_height = kMainMinHeight;
  gtk_window_set_geometry_hints(window, nullptr, &least, GDK_HINT_MIN_SIZE);
  if (start.position) gtk_window_move(window, start.position->first, start.position->second);
  if (start.maximize) gtk_window_maximize(window);
  seen() = {};

  // The portal first, with what the program puts in it before it loads, and
  // placed once so that it starts at its own size.
  WebView* portal = host.add_view(kMainWindow, kPortalView);
  if (portal == nullptr) {
    logger()->error("the Tessavon window could not open: web view portal was not made");
    return;
  }
  portal->set_white_background();
  portal->set_user_agent(kPortalUserAgent);
  if (hooks().portal_built) hooks().portal_built(*portal);
  lay_out();

  WebView* status = host.add_view(kMainWindow, kStatusView);
  if (status == nullptr) {
    logger()->error("the Tessavon window could not open: web view status was not made");
    return;
  }
  status->set_white_background();
  if (!hooks().status_page.empty()) status->navigate(hooks().status_page);

  // Before GTK's own handler, which ends the signal's emission.
  g_signal_connect(window, "configure-event", G_CALLBACK(&on_configure), nullptr);
  g_signal_connect(window, "window-state-event", G_CALLBACK(&on_state), nullptr);
  g_signal_connect(window, "notify::scale-factor", G_CALLBACK(&on_scale), nullptr);
  g_signal_connect(window, "delete-event", G_CALLBACK(&on_delete), nullptr);
  host.on_window_focus(kMainWindow, [] {
    if (hooks().focus) hooks().focus();
  });
  lay_out();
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
  hooks().focus = std::move(fn);
}

void on_portal_built(std::function<void(WebView& portal)> fn) {
  hooks().portal_built = std::move(fn);
}

void on_main_window_layout(std::function<void()> fn) {
  hooks().layout = std::move(fn);
}

void set_status_page(std::string address) {
  hooks().status_page = std::move(address);
}

void on_main_window_start(std::function<WindowStart()> fn) {
  hooks().start = std::move(fn);
}

void on_main_window_moved(std::function<void(const WindowFrame&)> fn) {
  hooks().moved = std::move(fn);
}

void on_main_window_closed(std::function<void()> fn) {
  hooks().closed = std::move(fn);
}

}  // namespace tessavon::platform
