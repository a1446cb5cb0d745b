#pragma once
// What the benchmarks of pages share: running the main loop until a
// condition holds, and a script run in a page with its result as JSON text.

#include <glib.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include "platform/web_view.hpp"

namespace tessavon::bench {

inline bool spin_until(const std::function<bool()>& done) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    g_main_context_iteration(nullptr, TRUE);
  }
  return true;
}

inline std::string js(platform::WebView* view, const std::string& body) {
  std::optional<std::string> result;
  view->evaluate(body, [&](bool ok, std::string json) { result = ok ? json : "null"; });
  spin_until([&] { return result.has_value(); });
  return result.value_or("null");
}

}  // namespace tessavon::bench
