#include "support/window_contents.hpp"

// Last: Xlib defines macros (None, Bool, Status) that other headers use as names.
#include <gdk/gdkx.h>

#include <X11/extensions/Xcomposite.h>

namespace tessavon::testing {

bool keep_own_contents(GtkWindow* window) {
  GdkWindow* on_screen = gtk_widget_get_window(GTK_WIDGET(window));
  if (on_screen == nullptr || !GDK_IS_X11_WINDOW(on_screen)) return false;
  GdkDisplay* display = gdk_window_get_display(on_screen);
  Display* x = GDK_DISPLAY_XDISPLAY(display);
  int event_base = 0;
  int error_base = 0;
  if (XCompositeQueryExtension(x, &event_base, &error_base) == 0) return false;
  gdk_x11_display_error_trap_push(display);
  XCompositeRedirectWindow(x, GDK_WINDOW_XID(on_screen), CompositeRedirectAutomatic);
  if (gdk_x11_display_error_trap_pop(display) != 0) return false;
  // The new image starts as a copy of the screen there, covering windows and
  // all: the window draws all of itself again.
  gdk_window_invalidate_rect(on_screen, nullptr, TRUE);
  return true;
}

}  // namespace tessavon::testing
