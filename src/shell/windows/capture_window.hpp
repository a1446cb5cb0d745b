#pragma once
// Window "capture", where a screen moment waits to be cropped, noted and
// saved: "Capture screen", at least 560 x 420 points, kept above other
// windows and focused when it shows, with the page "capture.html". Its
// destroyed event reaches the one who opened it (the moment is then
// forgotten). Also the minimise of window "main" that makes room for a
// moment, which counts only once the window manager has iconified it.

#include <chrono>
#include <functional>
#include <memory>

#include "base/result.hpp"
#include "platform/web_view.hpp"

namespace tessavon::shell {

inline constexpr const char* kCaptureWindow = "capture";
inline constexpr const char* kCaptureView = "capture";
inline constexpr int kCaptureLeastWidth = 560;
inline constexpr int kCaptureLeastHeight = 420;
// How long window "main" has to become iconified, and then its frame to
// leave the screen (a window manager may animate the minimise; openbox's
// takes about 150 ms). The latter is the fixed pause a moment once took
// after every minimise, so no window manager waits longer than it did.
inline constexpr auto kMinimiseWait = std::chrono::seconds(1);
inline constexpr auto kFrameLeaves = std::chrono::milliseconds(450);
// How long a moment that is ready waits for its window's page to load
// before the window shows without it.
inline constexpr auto kRevealWait = std::chrono::seconds(2);

class CaptureWindow {
 public:
  // `host` outlives it.
  explicit CaptureWindow(platform::PageHost& host) : host_(host) {}

  // Main thread.
  bool exists();
  // Main thread: unminimises, shows and focuses it when it exists.
  void bring_forward();
  // Main thread: builds it hidden with its outer corner at (x, y) and an
  // inner size of width x height points, its page loading; `destroyed`
  // runs on the main thread when it goes. Why, when it cannot.
  Status open(int x, int y, int width, int height, std::function<void()> destroyed);
  // Main thread: shows and focuses the window `open` built once its page
  // has loaded (at once when it has), or `kRevealWait` after this call when
  // the load has not ended by then.
  void reveal();
  // Main thread: closes it when it exists.
  void close();

  // Blocking (never the main thread): minimises window "main" and waits at
  // most `kMinimiseWait` for the window manager to iconify it, then at most
  // `kFrameLeaves` for its frame to leave the screen; whether it iconified.
  bool minimise_main();

 private:
  // Whether the window `open` built has loaded its page and is to show;
  // `gone` once another `open` built a window of its own. Main thread.
  struct Showing {
    bool loaded = false;
    bool wanted = false;
    bool shown = false;
    bool gone = false;
    // Shows the window once it is both loaded and wanted (or `forced`).
    void show_when_ready(platform::PageHost& host, bool forced);
  };

  platform::PageHost& host_;
  platform::WindowSubscription events_;
  std::shared_ptr<Showing> showing_;
};

}  // namespace tessavon::shell
