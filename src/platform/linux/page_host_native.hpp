#pragma once
// The page host's GTK and WebKit objects, for the Linux back ends that need
// more of a window than the page host says (window "main"'s own events).
// Main thread only.

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <string>

namespace tessavon::platform {

// Window `window` of the page host; null when it does not exist.
GtkWindow* native_window(const std::string& window);

// Web view `view` of `window`; null when it does not exist.
WebKitWebView* native_web_view(const std::string& window, const std::string& view);

}  // namespace tessavon::platform
