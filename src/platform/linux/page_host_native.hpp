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

// The bridge's two halves as every web view carries them: the page's script,
// the isolated world's script holding `secret`, the world's name and the
// name of its script-message handler (registered with reply). A benchmark
// puts them on a bare web view to tell WebKit's share of a call from the
// program's.
struct BridgeScripts {
  std::string page;
  std::string world;
  std::string world_name;
  std::string handler;
};
BridgeScripts bridge_scripts(const std::string& secret);

}  // namespace tessavon::platform
