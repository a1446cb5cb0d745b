#pragma once
// Window "capture", where a screen moment waits to be cropped, noted and
// saved: "Capture screen", at least 560 x 420 points, kept above other
// windows and focused when it opens, with the page "capture.html". Its
// destroyed event reaches the one who opened it (the moment is then
// forgotten). Also the minimise of window "main" that makes room for a
// moment, which counts only once the window manager has iconified it.

#include <chrono>
#include <functional>

#include "base/result.hpp"
#include "platform/web_view.hpp"

namespace tessavon::shell {

inline constexpr const char* kCaptureWindow = "capture";
inline constexpr const char* kCaptureView = "capture";
inline constexpr int kCaptureLeastWidth = 560;
inline constexpr int kCaptureLeastHeight = 420;
// How long window "main" has to become iconified.
inline constexpr auto kMinimiseWait = std::chrono::seconds(1);

class CaptureWindow {
 public:
  // `host` outlives it.
  explicit CaptureWindow(platform::PageHost& host) : host_(host) {}

  // Main thread.
  bool exists();
  // Main thread: unminimises, shows and focuses it when it exists.
  void bring_forward();
  // Main thread: builds it with its outer corner at (x, y) and an inner
  // size of width x height points, its page loading; it is shown and
  // focused once the page has begun (or its load has ended without it);
  // `destroyed` runs on the main thread when it goes. Why, when it cannot.
  Status open(int x, int y, int width, int height, std::function<void()> destroyed);
  // Main thread: closes it when it exists.
  void close();

  // Blocking (never the main thread): minimises window "main" and waits at
  // most `kMinimiseWait` for the window manager to iconify it; whether it did.
  bool minimise_main();

 private:
  platform::PageHost& host_;
  platform::WindowSubscription events_;
};

}  // namespace tessavon::shell
