#pragma once
// Waiting on a condition that another thread, process or the main loop makes
// true: the test looks again and again until it holds. The bound only catches
// a hang, so it is generous; a test never waits a fixed time instead.

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

namespace tessavon::testing {

// Looks at `done()` until it holds or `bound` passes, pausing briefly between
// two looks (or running `between` instead, e.g. one turn of a main loop).
// On failure the message names `awaited` and, when given, what `seen()` says
// of the last look ("waited 10 s for the engine's error; last seen: none").
::testing::AssertionResult eventually(const std::function<bool()>& done,
                                      std::chrono::milliseconds bound, std::string_view awaited,
                                      const std::function<std::string()>& seen = {},
                                      const std::function<void()>& between = {});

// The same, running this thread's GLib main loop (the default main context)
// while it waits, for work that the main loop does.
::testing::AssertionResult eventually_on_main_loop(const std::function<bool()>& done,
                                                   std::chrono::milliseconds bound,
                                                   std::string_view awaited,
                                                   const std::function<std::string()>& seen = {});

}  // namespace tessavon::testing
