#include "platform/linux/webkit_library.hpp"

#include <glib-object.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <system_error>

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
//
// The engine's handler takes every arrival of its signal for a suspension
// under way: one sent from outside, with none under way, ends the program
// in that handler (a null thread), and before the engine has started the
// signal's default action ends it. So the signal is a real-time one, and a
// guard of the program's own stands in front of the engine's handler: only
// a signal one of the program's threads sent to another (the engine's
// pthread_kill) reaches the engine.
struct sigaction g_engine_handler {};  // set once, before the guard reads it
std::atomic<bool> g_engine_handles{false};

void pass_own_signal(int signal, siginfo_t* info, void* context) {
  if (!g_engine_handles.load(std::memory_order_acquire)) return;
  if (info == nullptr || info->si_code != SI_TKILL || info->si_pid != ::getpid()) return;
  g_engine_handler.sa_sigaction(signal, info, context);
}

void put_guard(const sigset_t& mask, int flags) {
  struct sigaction guard {};
  guard.sa_sigaction = &pass_own_signal;
  guard.sa_mask = mask;
  guard.sa_flags = flags | SA_SIGINFO;
  ::sigaction(gc_signal(), &guard, nullptr);
}

void move_gc_signal(const WebKitLibrary& table) {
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
  // The engine names a handler it finds on its signal as one it overrides:
  // the guard steps aside while it puts its own in place.
  ::signal(gc_signal(), SIG_DFL);
  set_signal(gc_signal());
  // The engine starts with its context's class, and puts its handler in
  // place then.
  g_type_class_unref(g_type_class_ref(table.webkit_web_context_get_type()));
  struct sigaction engine {};
  if (::sigaction(gc_signal(), nullptr, &engine) != 0 || (engine.sa_flags & SA_SIGINFO) == 0 ||
      engine.sa_sigaction == nullptr) {
    webkit_library_logger()->warn(
        "the web engine put no handler on its garbage collection's signal; that signal from "
        "outside now ends the program");
    return;
  }
  g_engine_handler = engine;
  g_engine_handles.store(true, std::memory_order_release);
  put_guard(engine.sa_mask, engine.sa_flags);
}

Result<WebKitLibrary> load() {
  auto table = load_library_table<WebKitLibrary>(
      kLibrary, [](LibraryFunctions& functions, WebKitLibrary& table) {
        TESSAVON_WEBKIT_FUNCTIONS(TESSAVON_LIBRARY_FIND)
      });
  if (table) {
    move_gc_signal(*table);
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

// A render node of a GPU this program may open: WebKit's DMA-BUF renderer
// hands frames over as GPU buffers only where there is one.
bool gpu_available() {
  std::error_code error;
  for (std::filesystem::directory_iterator entries("/dev/dri", error), end;
       !error && entries != end; entries.increment(error)) {
    const auto name = entries->path().filename().string();
    if (name.rfind("renderD", 0) == 0 && ::access(entries->path().c_str(), R_OK | W_OK) == 0) {
      return true;
    }
  }
  return false;
}

}  // namespace

int gc_signal() {
  return SIGRTMAX - 4;
}

void guard_gc_signal() {
  if (std::getenv("JSC_SIGNAL_FOR_GC") != nullptr) return;
  if (g_engine_handles.load(std::memory_order_acquire)) return;
  sigset_t mask;
  sigemptyset(&mask);
  sigaddset(&mask, gc_signal());
  put_guard(mask, SA_RESTART);
}

void choose_web_renderer() {
  constexpr const char* kVariable = "WEBKIT_DISABLE_DMABUF_RENDERER";
  if (const char* chosen = std::getenv(kVariable); chosen != nullptr) {
    webkit_library_logger()->info("the web renderer stays as the environment chose ({}={})",
                                  kVariable, chosen);
    return;
  }
  if (gpu_available()) return;
  ::setenv(kVariable, "1", 0);
  webkit_library_logger()->info(
      "no GPU this program may use, so pages are handed over without WebKit's DMA-BUF renderer");
}

const WebKitLibrary& webkit_library() {
  static const WebKitLibrary library = load_or_end();  // never unloaded
  return library;
}

}  // namespace tessavon::platform
