#include "platform/linux/webkit_library.hpp"

#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "base/log.hpp"

namespace tessavon::platform {
namespace {

// WebKitGTK 4.1 by its library name; JavaScriptCore and libsoup are among
// its own dependencies, so its handle finds their functions too.
constexpr const char* kLibrary = "libwebkit2gtk-4.1.so.0";

auto logger() {
  static auto log = log::get("platform::webkit_library");
  return log;
}

[[noreturn]] void cannot_load(const std::string& reason) {
  logger()->error("the web engine (WebKitGTK) could not be loaded, so no page can be shown: {}",
                  reason);
  logger()->flush();
  std::fprintf(stderr, "WebKitGTK could not be loaded: %s\n", reason.c_str());
  std::abort();
}

WebKitLibrary load() {
  void* handle = dlopen(kLibrary, RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    const char* reason = dlerror();
    cannot_load(reason != nullptr ? reason : kLibrary);
  }
  WebKitLibrary library;
#define TESSAVON_WEBKIT_LOOKUP(name)                                        \
  library.name = reinterpret_cast<decltype(&::name)>(dlsym(handle, #name)); \
  if (library.name == nullptr) cannot_load(std::string(kLibrary) + " has no " #name);
  TESSAVON_WEBKIT_FUNCTIONS(TESSAVON_WEBKIT_LOOKUP)
#undef TESSAVON_WEBKIT_LOOKUP
  logger()->info("the web engine (WebKitGTK) is loaded for the first web view");
  return library;
}

}  // namespace

const WebKitLibrary& webkit_library() {
  static const WebKitLibrary library = load();  // never unloaded
  return library;
}

}  // namespace tessavon::platform
