#pragma once
// Waiting on web views in real WebKitGTK: the main loop runs until a
// condition holds, and scripts run in a page give their result as JSON text.

#include <chrono>
#include <functional>
#include <set>
#include <string>

#include "platform/web_view.hpp"

namespace tessavon::testing {

// Readies GTK and WebKitGTK for the tests' web views on this display (no GPU
// under Xvfb; as root, no sandbox for the web process); false without a
// display.
bool start_web_views();

// Runs the main loop until `done()` holds; false when `limit` passes first
// (`eventually_on_main_loop` when the test can say what it waits for).
bool spin_until(const std::function<bool()>& done,
                std::chrono::milliseconds limit = std::chrono::seconds(30));

// Runs `body` as an async function in the page; its result as JSON text,
// or "<error: ...>" (also when a load replaces the page before it answers:
// a check that polls while a page loads simply looks again). One that never
// answers gives "<timed out>" after `limit`.
std::string js(platform::WebView* view, const std::string& body,
               std::chrono::seconds limit = std::chrono::seconds(30));

// Loads `url` and waits until its document has loaded.
bool load(platform::WebView* view, const std::string& url);

// The web processes running now under this process, by process id; one that
// has ended and is not yet reaped is not counted.
std::set<long> web_processes();

}  // namespace tessavon::testing
