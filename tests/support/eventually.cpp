#include "support/eventually.hpp"

#include <glib.h>

#include <algorithm>
#include <thread>

#include <fmt/format.h>

namespace tessavon::testing {

::testing::AssertionResult eventually(const std::function<bool()>& done,
                                      std::chrono::milliseconds bound, std::string_view awaited,
                                      const std::function<std::string()>& seen,
                                      const std::function<void()>& between) {
  using Clock = std::chrono::steady_clock;
  const auto began = Clock::now();
  // Short pauses first, for what comes at once; then at most 20 ms.
  std::chrono::milliseconds pause(1);
  while (!done()) {
    if (Clock::now() - began > bound) {
      auto failure = ::testing::AssertionFailure()
                     << fmt::format("waited {:.1f} s for {}", bound.count() / 1000.0, awaited);
      if (seen) failure << "; last seen: " << seen();
      return failure;
    }
    if (between) {
      between();
    } else {
      std::this_thread::sleep_for(pause);
      pause = std::min(pause * 2, std::chrono::milliseconds(20));
    }
  }
  return ::testing::AssertionSuccess();
}

::testing::AssertionResult eventually_on_main_loop(const std::function<bool()>& done,
                                                   std::chrono::milliseconds bound,
                                                   std::string_view awaited,
                                                   const std::function<std::string()>& seen) {
  // A tick wakes a loop that waits at least every 20 ms, so that a condition
  // that no event of the loop changes (a file another process writes) is
  // seen too. It is set only while the loop waits: a loop turn runs only the
  // most urgent of the sources that are due, and a repeating tick would be
  // due at every turn once a predicate is slower than it (a picture of a
  // window taken and counted in a build with the sanitizers), shutting out
  // everything below the default priority, GTK's redraws among them.
  // `done()` is asked once a look (a predicate may take what it finds): the
  // loop blocks for its next event only when it had nothing to do.
  auto result = eventually(done, bound, awaited, seen, [] {
    if (g_main_context_iteration(nullptr, FALSE)) return;
    const guint tick = g_timeout_add(
        20, [](gpointer) -> gboolean { return G_SOURCE_REMOVE; }, nullptr);
    g_main_context_iteration(nullptr, TRUE);
    if (GSource* left = g_main_context_find_source_by_id(nullptr, tick)) g_source_destroy(left);
  });
  return result;
}

}  // namespace tessavon::testing
