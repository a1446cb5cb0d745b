#include "shell/windows/capture_window.hpp"

#include <atomic>
#include <future>
#include <memory>
#include <thread>
#include <utility>

#include "platform/main_thread.hpp"
#include "shell/page_shell.hpp"
#include "shell/windows/main_window.hpp"

namespace tessavon::shell {
namespace {

constexpr auto kHop = std::chrono::seconds(5);
constexpr auto kFramePoll = std::chrono::milliseconds(10);

}  // namespace

bool CaptureWindow::exists() {
  return host_.has_window(kCaptureWindow);
}

void CaptureWindow::bring_forward() {
  if (host_.has_window(kCaptureWindow)) host_.show_window(kCaptureWindow, true);
}

Status CaptureWindow::open(int x, int y, int width, int height, std::function<void()> destroyed) {
  platform::WindowSpec spec;
  spec.label = kCaptureWindow;
  spec.title = "Capture screen";
  spec.width = width;
  spec.height = height;
  spec.min_width = kCaptureLeastWidth;
  spec.min_height = kCaptureLeastHeight;
  spec.keep_above = true;
  spec.position = std::pair<int, int>{x, y};
  host_.open_window(spec);
  platform::WebView* view =
      host_.has_window(kCaptureWindow)
          ? host_.add_view(kCaptureWindow, kCaptureView, platform::ViewKind::page)
          : nullptr;
  if (view == nullptr) {
    if (host_.has_window(kCaptureWindow)) host_.close_window(kCaptureWindow);
    return internal("the page host made no window");
  }
  platform::WindowEvents events;
  events.destroyed = std::move(destroyed);
  events_ = host_.subscribe(kCaptureWindow, std::move(events));
  // Shown once its page has loaded (a load that failed counts: the window
  // then says so) and its moment is kept. A web view mapped while its first
  // page is still on the way makes WebKit hold the main loop for its page's
  // process, half a second at a time (twice, often), before the page goes
  // on; and keys typed into a page not yet loaded are lost, where the loaded
  // page has its note focused to take them.
  if (showing_) showing_->gone = true;
  auto showing = std::make_shared<Showing>();
  showing_ = showing;
  view->on_load_finished([&host = host_, showing](const std::string&) {
    showing->loaded = true;
    showing->show_when_ready(host, false);
  });
  view->navigate(page_url("/capture.html"));
  return {};
}

void CaptureWindow::reveal() {
  const std::shared_ptr<Showing> showing = showing_;
  if (!showing) return;
  showing->wanted = true;
  showing->show_when_ready(host_, false);
  if (showing->shown) return;
  // A page whose load does not end (its process lost on the way) leaves
  // the moment shown without it rather than hidden.
  platform::every_on_main(std::chrono::duration_cast<std::chrono::milliseconds>(kRevealWait),
                          [&host = host_, showing] {
                            showing->show_when_ready(host, true);
                            return false;
                          });
}

void CaptureWindow::Showing::show_when_ready(platform::PageHost& host, bool forced) {
  if (gone || shown || !wanted || (!loaded && !forced)) return;
  if (!host.has_window(kCaptureWindow)) return;
  shown = true;
  host.show_window(kCaptureWindow, true);
}

void CaptureWindow::close() {
  if (host_.has_window(kCaptureWindow)) host_.close_window(kCaptureWindow);
}

bool CaptureWindow::minimise_main() {
  // The window manager's word comes as a state event of the window.
  struct Iconified {
    std::promise<void> seen;
    std::atomic<bool> told{false};
    void tell() {
      if (!told.exchange(true)) seen.set_value();
    }
  };
  auto iconified = std::make_shared<Iconified>();
  auto seen = iconified->seen.get_future();
  platform::WindowSubscription watch;
  auto minimise = [this, iconified, &watch] {
    if (!host_.has_window(kMainWindow)) return false;
    platform::WindowEvents events;
    events.move = [iconified](const platform::WindowFrame& frame) {
      if (frame.minimized) iconified->tell();
    };
    watch = host_.subscribe(kMainWindow, std::move(events));
    return host_.minimize_window(kMainWindow);
  };
  const auto asked = platform::wait_on_main(kHop, std::move(minimise));
  if (!asked.ok() || !asked.value()) return false;
  const bool done = seen.wait_for(kMinimiseWait) == std::future_status::ready;
  watch.end();
  if (!done) return false;
  // Iconified, the window is off the screen, but its frame may still shrink
  // towards the taskbar for a while (openbox animates it): the picture waits
  // for the frame, not for a fixed time.
  const auto until = std::chrono::steady_clock::now() + kFrameLeaves;
  while (std::chrono::steady_clock::now() < until) {
    const auto shown =
        platform::wait_on_main(kHop, [this] { return host_.frame_on_screen(kMainWindow); });
    if (!shown.ok() || !shown.value()) break;
    std::this_thread::sleep_for(kFramePoll);
  }
  return true;
}

}  // namespace tessavon::shell
