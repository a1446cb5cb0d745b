#pragma once
// The page benchmarks' reference: WebKitGTK alone, a web view of a bare
// (ephemeral) context in a window of a given size, showing a page given as
// text, with none of the program's page shell, bridge or scripts. Its
// scripts run as a function of the page; their result comes back as JSON
// text.

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <optional>
#include <string>

#include "page_support.hpp"

namespace tessavon::bench {

class BarePage {
 public:
  // A window of `width` x `height` with `html` loaded at `base` (a file://
  // folder for pages that read files), in `context` when given (views that
  // come and go keep it, as the program keeps its own), else in one of its
  // own.
  BarePage(int width, int height, const std::string& html, const std::string& base,
           WebKitWebContext* context = nullptr) {
    context_ = context != nullptr ? WEBKIT_WEB_CONTEXT(g_object_ref(context))
                                  : webkit_web_context_new_ephemeral();
    view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context_, nullptr));
    window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_default_size(GTK_WINDOW(window_), width, height);
    gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
    gtk_widget_show_all(window_);
    bool loaded = false;
    const gulong watch =
        g_signal_connect(view_, "load-changed",
                         G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer done) {
                           if (event == WEBKIT_LOAD_FINISHED) *static_cast<bool*>(done) = true;
                         }),
                         &loaded);
    webkit_web_view_load_html(view_, html.c_str(), base.c_str());
    loaded_ = spin_until([&] { return loaded; });
    g_signal_handler_disconnect(view_, watch);
  }
  ~BarePage() {
    gtk_widget_destroy(window_);
    g_object_unref(context_);
  }
  BarePage(const BarePage&) = delete;
  BarePage& operator=(const BarePage&) = delete;

  bool loaded() const { return loaded_; }

  // `body` run as a function of the page; its value as JSON, "null" when
  // it failed.
  std::string js(const std::string& body) {
    std::optional<std::string> result;
    webkit_web_view_call_async_javascript_function(
        view_, body.c_str(), static_cast<gssize>(body.size()), nullptr, nullptr, nullptr, nullptr,
        +[](GObject* source, GAsyncResult* done, gpointer data) {
          JSCValue* value = webkit_web_view_call_async_javascript_function_finish(
              WEBKIT_WEB_VIEW(source), done, nullptr);
          std::string json = "null";
          if (value != nullptr) {
            if (char* text = jsc_value_to_json(value, 0)) {
              json = text;
              g_free(text);
            }
            g_object_unref(value);
          }
          *static_cast<std::optional<std::string>*>(data) = json;
        },
        &result);
    spin_until([&] { return result.has_value(); });
    return result.value_or("null");
  }

 private:
  WebKitWebContext* context_ = nullptr;
  WebKitWebView* view_ = nullptr;
  GtkWidget* window_ = nullptr;
  bool loaded_ = false;
};

}  // namespace tessavon::bench
