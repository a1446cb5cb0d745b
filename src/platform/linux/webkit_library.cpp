#include "platform/linux/webkit_library.hpp"

#include <csignal>
#include <cstdio>
#include <cstdlib>

#include "base/loaded_library.hpp"
#include "base/log.hpp"

namespace tessavon::platform {
namespace {

// WebKitGTK 4.1 by its library name; JavaScriptCore and libsoup are among
// its own dependencies, so its handle finds their functions too.
constexpr const char* kLibrary = "libwebkit2gtk-4.1.so.0";

auto webkit_library_logger() {
  static auto log = log::get("platform::webkit_library");
  return log;
}

// JavaScriptCore stops its threads for garbage collection with a signal:
// SIGUSR1 unless told another before it first starts, which would take
// SIGUSR1 from this program (its handler logs and ignores it). It is told
// here, before the first WebKit call starts it, through its own call rather
// than its variable JSC_SIGNAL_FOR_GC: every web process would inherit the
// variable, and their option parser names each JSC_ variable it does not
// know as an error. A variable the user set is theirs to keep.
void move_gc_signal() {
  if (std::getenv("JSC_SIGNAL_FOR_GC") != nullptr) return;
  auto library = load_library(kLibrary);
  auto configure = library ? library_function(*library, kLibrary, "JSConfigureSignalForGC")
                           : Result<void*>(Error{library.error()});
  if (!configure) {
    webkit_library_logger()->warn(
        "the web engine's garbage collection keeps the signal SIGUSR1, which this program then "
        "no longer hears: {}",
        configure.error());
    return;
  }
  using Configure = void (*)(int signal);
  const auto set_signal = reinterpret_cast<Configure>(*configure);
  set_signal(SIGPWR);
}

Result<WebKitLibrary> load() {
  auto table = load_library_table<WebKitLibrary>(
      kLibrary, [](LibraryFunctions& functions, WebKitLibrary& table) {
        TESSAVON_WEBKIT_FUNCTIONS(TESSAVON_LIBRARY_FIND)
      });
  if (table) {
    move_gc_signal();
    webkit_library_logger()->info("the web engine (WebKitGTK) is loaded for the first web view");
  }
  return table;
}

WebKitLibrary load_or_end() {
  auto table = load();
  if (table) return std::move(table.value());
  webkit_library_logger()->error("the web engine could not be loaded, so no page can be shown: {}",
                                 table.error());
  webkit_library_logger()->flush();
  std::fprintf(stderr, "the web engine could not be loaded: %s\n", table.error().c_str());
  std::abort();
}

}  // namespace

const WebKitLibrary& webkit_library() {
  static const WebKitLibrary library = load_or_end();  // never unloaded
  return library;
}

}  // namespace tessavon::platform
