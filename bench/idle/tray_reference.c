// The idle benchmark's reference: the smallest GTK 3 program with a tray
// item (an AppIndicator with a one-item menu), started as the program is.
#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>

int main(int argc, char** argv) {
  gtk_init(&argc, &argv);
  GtkWidget* menu = gtk_menu_new();
  GtkWidget* quit = gtk_menu_item_new_with_label("Quit");
  g_signal_connect(quit, "activate", G_CALLBACK(gtk_main_quit), NULL);
  gtk_menu_shell_append(GTK_MENU_SHELL(menu), quit);
  gtk_widget_show_all(menu);
  AppIndicator* item = app_indicator_new("tessavon-idle-reference", "audio-input-microphone",
                                         APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
  app_indicator_set_status(item, APP_INDICATOR_STATUS_ACTIVE);
  app_indicator_set_menu(item, GTK_MENU(menu));
  gtk_main();
  g_object_unref(item);
  return 0;
}
