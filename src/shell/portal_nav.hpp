#pragma once
// Window "main"'s portal as the program steers it: where the portal may go
// (the rest opens in the browser), what its page loads do to the layout
// state, the frames it embeds, and its downloads into the Downloads folder.
// The rules are in portal_policy; this module holds the state they act on
// and hands the portal's web view its handlers.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <boost/asio/any_io_executor.hpp>

#include "base/clock.hpp"
#include "platform/page_events.hpp"
#include "platform/web_view.hpp"

namespace tessavon::shell {

// The companion bar of the website, as it said (or did not).
enum class CompanionBar : std::uint8_t { not_said = 0, standing = 1, not_standing = 2 };

// The state the main window's layout reads, written here and by the panel
// and the website's own word. One per process.
struct LayoutState {
  // Moved by each navigation let through, each close of the recorder panel
  // and each word of the website about its bar: a grace that finds it moved
  // has been overtaken.
  std::atomic<std::uint64_t> page_counter{0};
  std::atomic<CompanionBar> companion_bar{CompanionBar::not_said};
  std::atomic<bool> panel_open{false};

  // Held while `portal_away` is read or written and while it is announced.
  std::mutex layout_lock;
  // Whether the portal shows a page off the portal host and the maker's site.
  bool portal_away = false;  // under layout_lock
};

// Lays window "main" out again; from any thread.
class MainLayout {
 public:
  virtual ~MainLayout() = default;
  virtual void lay_out() = 0;
};

// Which hand-offs to the browser go: one for each input of the user's that
// the page acts on, otherwise at most one a second, so that no page (nor a
// frame in it) can hand the desktop unlimited work; the rest are dropped,
// said once a burst. Main thread.
class HandoffGate {
 public:
  explicit HandoffGate(const Clock& clock) : clock_(clock) {}
  // Whether a hand-off asked with `gesture` goes now.
  bool admit(const platform::Gesture& gesture);

 private:
  const Clock& clock_;
  std::uint64_t inputs_used_ = 0;
  std::optional<std::chrono::steady_clock::time_point> last_;
  bool dropping_ = false;
};

// Steers the portal web view of window "main".
class PortalNavigation {
 public:
  struct Parts {
    LayoutState* layout = nullptr;
    platform::PageEvents* events = nullptr;  // "portal-away" goes out here
    MainLayout* main_layout = nullptr;
    boost::asio::any_io_executor executor;  // runs the relayouts, announcements and graces
    std::chrono::milliseconds grace{6000};  // how long the website has to speak of its bar
    const Clock* clock = &real_clock();     // paces the hand-offs to the browser
  };
  explicit PortalNavigation(Parts parts);
  // The handlers it gave a web view do nothing from now on.
  ~PortalNavigation();
  PortalNavigation(const PortalNavigation&) = delete;
  PortalNavigation& operator=(const PortalNavigation&) = delete;

  // Puts `portal` under the policy for the host of `address`, the address
  // window "main" is built at (see `portal_host`), switches its peer
  // connections off and resets `portal_away`. At each build of window
  // "main", on the main thread.
  void attach(platform::WebView& portal, const std::string& address);

  // The one door to the user's browser: mailto, and http(s) with a host,
  // go to `xdg-open`; anything else is refused with a log line.
  static void open_in_browser(const std::string& url);
  // What the portal hands to the browser (a new window, an address it may
  // not show, another site's download) goes through the door when the
  // gate admits it.
  void hand_off(const std::string& url, const platform::Gesture& gesture);

  // What the web view's events come to (main thread). Public for tests.
  void navigated(const std::string& url);
  void page_load(const std::string& url, bool finished);
  void frame_loading(const std::string& url);
  std::optional<std::string> download_requested(const std::string& url,
                                                const std::string& suggested);
  void download_ended(const platform::DownloadEnd& end);

  // Starts a grace from the counter as it is now (also when the recorder
  // panel closes).
  void start_companion_bar_grace();
  // The end of a grace started at `counter`: the bar counts as not standing
  // unless something has moved the counter or said otherwise since.
  void grace_ended(std::uint64_t counter);

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace tessavon::shell
