#pragma once
// Window "main": the service's website (web view "portal") above the
// 40-point status strip (web view "status"), and the recorder panel
// ("panel") at its right while it is open, placed by its layout. It opens where its placement says
// and keeps its place, closing only hides it (the first close says so once; with no system tray to
// come back from, it is minimised instead, and closing it while minimised quits), its portal goes
// where the portal's policy lets it, and each build opens its loading cover.
//
// The windows' room: each window of the program is one object here, over the
// page host, which knows windows by label only. An object hears its window's
// events through a subscription that ends with it; nothing is hung on the
// platform layer for its owner to take down again.

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "platform/page_events.hpp"
#include "platform/web_view.hpp"
#include "shell/close_notice.hpp"
#include "shell/loading_cover.hpp"
#include "shell/main_layout.hpp"
#include "shell/portal_nav.hpp"
#include "shell/window_place.hpp"

namespace tessavon::shell {

// The labels of window "main" and its web views.
inline constexpr const char* kMainWindow = "main";
inline constexpr const char* kPortalView = "portal";
inline constexpr const char* kStatusView = "status";
inline constexpr const char* kPanelView = "panel";

// The portal's user agent: Safari's, with the platform token of Linux.
inline constexpr const char* kPortalUserAgent =
    "Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/605.1.15 (KHTML, like Gecko) Version/17.4 "
    "Safari/605.1.15";

// Window "main" as the rest of the program reaches it; from any thread.
class MainWindowHost {
 public:
  virtual ~MainWindowHost() = default;
  // Shows window "main" at `target`, a path or address of the portal's site,
  // focused; without one, a window that exists comes forward on its page and
  // a new one opens the dashboard.
  virtual void show_portal(std::optional<std::string> target) = 0;
  // Loads `address` in window "main" without showing or focusing it.
  virtual void load_quietly(const std::string& address) = 0;
  // A new start of the program shows window "main" as `show_portal` does
  // without a target; with no system tray, a close of the window it showed
  // quits (a desktop without a tray may have no taskbar either).
  virtual void show_for_new_start() { show_portal(std::nullopt); }
};

class MainWindow final : public MainWindowHost {
 public:
  struct Parts {
    platform::PageHost* host = nullptr;
    platform::PageEvents* events = nullptr;  // where "portal-away" goes
    WindowPlacement* placement = nullptr;    // where it opens; its moves and closes
    // The service's web origin now, that portal targets are read against.
    std::function<std::string()> origin;
    // Window "main" gained the focus (main thread).
    std::function<void()> focused;
    // Runs the portal's relayouts, announcements and graces, and the cover's
    // watchdog.
    boost::asio::any_io_executor executor;
    std::chrono::milliseconds grace{6000};  // how long the website has to speak of its bar
    // The website's look, which the recorder panel is built in (none: light).
    const std::atomic<bool>* website_dark = nullptr;
    // Whether a system tray shows the program's icon (main thread); none:
    // taken as shown. Without one a close minimises window "main" rather than
    // hiding it, and a close of the minimised window calls `quit`.
    std::function<bool()> tray_shown;
    std::function<void()> quit;
  };

  // Main thread; builds no window yet.
  explicit MainWindow(Parts parts);
  // Main thread. Its subscription ends, and hops still queued do nothing.
  ~MainWindow() override;
  MainWindow(const MainWindow&) = delete;
  MainWindow& operator=(const MainWindow&) = delete;

  void show_portal(std::optional<std::string> target) override;
  void load_quietly(const std::string& address) override;
  void show_for_new_start() override;

  // Main thread: builds the window when it does not exist (hidden); with
  // `bring_forward` shows, unminimises and focuses it.
  void show(bool bring_forward);
  // Main thread: the same, with the portal sent to `address` first.
  void show_at(const std::string& address, bool bring_forward);
  // Main thread: the system tray let go of the program's icon. A window
  // hidden in it would have no way back: it is minimised into the taskbar,
  // as a close without a tray leaves it.
  void tray_let_go();
  // Main thread: it exists and is shown; shown, not minimised and focused.
  bool visible();
  bool in_front();
  // From a task: `in_front`, asked of the main thread; false when the main
  // loop does not take the question within `bound`.
  boost::asio::awaitable<bool> in_front_now(
      std::chrono::milliseconds bound = std::chrono::seconds(1));

  // The recorder panel: opens it (window "main" comes forward, the panel's
  // page is built once and kept) or closes it (hidden, its page kept; the
  // website is asked about its bar and has the grace to answer). Lays out and
  // tells the pages with "panel-changed". Answers whether the panel is open
  // now: false when it could not be built. Main thread.
  bool open_recorder_panel_now(bool open);
  // The same from a task, asked of the main thread; false when the main loop
  // does not take it within `bound`.
  boost::asio::awaitable<bool> set_panel(
      bool open, std::chrono::milliseconds bound = std::chrono::seconds(10));
  // The same from any thread, not waited for.
  void open_recorder_panel(bool open);
  // Whether the recorder panel is open; from any thread.
  bool panel_open() const { return layout_state_.panel_open.load(std::memory_order_acquire); }

  // Runs `script` in web view "portal" when it exists, only while it shows a
  // page of the portal's host; from any thread.
  void run_portal_script(const std::string& script);

  LayoutState& layout_state() { return layout_state_; }
  MainLayout& layout() { return layout_; }
  PortalNavigation& navigation() { return *nav_; }
  LoadingCover& loading_cover() { return cover_; }

 private:
  void build();
  void closed();
  void lay_out_now();
  void show_portal_now(const std::optional<std::string>& target);
  bool build_panel();
  platform::Rgba panel_background() const;

  Parts parts_;
  LayoutState layout_state_;
  WindowLayout layout_{layout_state_};
  std::unique_ptr<PortalNavigation> nav_;
  CloseNotice close_notice_;
  LoadingCover cover_;
  // Whether a build made by the call under way is shown (main thread).
  bool shown_when_built_ = true;
  // Shown by a new start since it was last closed (main thread).
  bool shown_by_new_start_ = false;
  // False once this object is going: hops still queued then do nothing.
  std::shared_ptr<std::atomic<bool>> live_ = std::make_shared<std::atomic<bool>>(true);
  platform::WindowSubscription events_;
};

}  // namespace tessavon::shell
