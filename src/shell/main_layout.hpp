#pragma once
// Where window "main" puts its web views: the portal, the 40-point status
// strip under it, and the recorder panel at the right. The strip shows when
// the website does not show its own companion bar, or the portal is off the
// service's site, and never while the panel is open.

#include <atomic>
#include <memory>

#include "platform/web_view.hpp"
#include "shell/portal_nav.hpp"

namespace tessavon::shell {

inline constexpr int kStripHeight = 40;
inline constexpr int kPanelWidth = 380;

// The strip rule: never with the panel open; always when the website said
// its bar does not stand; otherwise while the portal is away.
bool strip_rule(bool panel_open, CompanionBar said, bool portal_away);

// The rule on the state as it is now.
bool strip_shown(LayoutState& state, bool panel_open);

// What the layout reads.
struct MainLayoutInput {
  int width = 0;  // window "main"'s inner size, logical points
  int height = 0;
  bool panel_open = false;    // `panel_open`
  bool panel_exists = false;  // web view "panel" exists
  CompanionBar said = CompanionBar::not_said;
  bool portal_away = false;
};

struct ViewPlace {
  platform::ViewBounds bounds;
  bool shown = false;
};

// Where each web view goes, and whether it shows.
struct MainLayoutPlan {
  ViewPlace portal;
  ViewPlace status;
  ViewPlace panel;
};

MainLayoutPlan main_layout(const MainLayoutInput& input);

// Places window "main"'s web views by the state as it is now; main thread.
// Does nothing while the window is missing or its size is not above 1 by 1.
void lay_out_main_window(LayoutState& state);

// The layout of window "main": from any thread, each run hops to the main
// thread and reads the state there, so the last one to run wins.
class WindowLayout final : public MainLayout {
 public:
  explicit WindowLayout(LayoutState& state);
  // Layouts still queued do nothing once it has gone.
  ~WindowLayout() override;
  void lay_out() override;

 private:
  LayoutState& state_;
  std::shared_ptr<std::atomic<bool>> live_;
};

}  // namespace tessavon::shell
