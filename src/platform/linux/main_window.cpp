// A plain GTK window named "Tessavon" standing for window "main" until the
// shell's window with its web views takes its place. It never shows an
// address, since a link's address carries a sign-in code.

#include <gtk/gtk.h>

#include "platform/main_window.hpp"

namespace tessavon::platform {
namespace {

GtkWidget* g_main = nullptr;  // main thread only

GtkWidget* build() {
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), "Tessavon");
  gtk_window_set_role(GTK_WINDOW(window), "main");
  gtk_window_set_default_size(GTK_WINDOW(window), 1100, 760);
  gtk_container_add(GTK_CONTAINER(window), gtk_label_new("Tessavon"));
  // Closing hides the window; the program keeps running in the tray.
  g_signal_connect(window, "delete-event", G_CALLBACK(gtk_widget_hide_on_delete), nullptr);
  if (GApplication* app = g_application_get_default(); app != nullptr && GTK_IS_APPLICATION(app)) {
    gtk_window_set_application(GTK_WINDOW(window), GTK_APPLICATION(app));
  }
  return window;
}

}  // namespace

void show_main_window(bool bring_forward) {
  if (g_main == nullptr) {
    g_main = build();
    g_object_ref_sink(g_main);
  }
  if (!bring_forward) return;
  gtk_widget_show_all(g_main);
  gtk_window_deiconify(GTK_WINDOW(g_main));
  gtk_window_present(GTK_WINDOW(g_main));
}

bool main_window_visible() {
  return g_main != nullptr && gtk_widget_get_visible(g_main);
}

}  // namespace tessavon::platform
