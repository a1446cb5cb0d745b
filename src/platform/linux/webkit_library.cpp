#include "platform/linux/webkit_library.hpp"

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

Result<WebKitLibrary> load() {
  auto table = load_library_table<WebKitLibrary>(
      kLibrary, [](LibraryFunctions& functions, WebKitLibrary& table) {
        TESSAVON_WEBKIT_FUNCTIONS(TESSAVON_LIBRARY_FIND)
      });
  if (table)
    webkit_library_logger()->info("the web engine (WebKitGTK) is loaded for the first web view");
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
