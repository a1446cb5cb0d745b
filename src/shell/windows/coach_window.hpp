#pragma once
// Window "coach": the service's live panel of the meeting being recorded (or
// recorded by the person's own notetaker), "{portal}/meeting/{id}", in a
// narrow window beside the call. It stays on the meeting's pages: the
// website's other pages open in window "main" (and the coach closes), other
// sites in the browser, through the portal's own door to it.

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.hpp"
#include "platform/monitors.hpp"
#include "platform/web_view.hpp"
#include "recorder_api/snapshot.hpp"
#include "shell/portal_nav.hpp"

namespace tessavon::shell {

inline constexpr const char* kCoachWindow = "coach";
inline constexpr const char* kCoachView = "coach";
inline constexpr const char* kCoachTitle = "Tessavon live coaching";

// Where the window stands and how tall it is (logical points): 16 in from
// the primary work area's right edge and below its top, 400 wide, ending 8
// above where the floating bar opens, at least 560 high; (900, 16), 760
// high without a monitor.
struct CoachPlace {
  int x = 0, y = 0, width = 400, height = 0;
  bool operator==(const CoachPlace&) const = default;
};
CoachPlace coach_placement(const std::vector<platform::Monitor>& monitors);

// 1 to 64 ASCII letters, digits, "-" and "_".
bool is_coach_meeting_id(std::string_view id);

// Where a navigation in the window goes: shown there, to window "main" at
// `target` (the path with its query and fragment), or to the browser.
struct CoachRoute {
  enum class Way { show, main, browser };
  Way way = Way::browser;
  std::string target;
  bool operator==(const CoachRoute&) const = default;
};
// `portal_host` in lower case, as `portal_host` gives it.
CoachRoute coach_route(std::string_view url, std::string_view portal_host);

// The script of the window's top frame on `host`: tells the website it runs
// in the program, and turns the website's own route changes off
// "/meeting/..." into real loads, which `coach_route` then sees.
std::string coach_init_script(std::string_view host);

class CoachWindow {
 public:
  struct Parts {
    platform::PageHost* host = nullptr;
    StatusBlock* status = nullptr;
    std::function<std::string()> origin;  // the service's web origin now
    // Window "main" at a path of the portal's site, focused.
    std::function<void(std::string)> show_portal;
    std::function<std::vector<platform::Monitor>()> monitors;
    const Clock* clock = &real_clock();  // paces the hand-offs to the browser
  };

  explicit CoachWindow(Parts parts);
  // Main thread.
  ~CoachWindow();
  CoachWindow(const CoachWindow&) = delete;
  CoachWindow& operator=(const CoachWindow&) = delete;

  // `open_coach`: the window on the meeting the bar shows, built, moved to
  // that meeting or brought forward. Main thread.
  void open_now();
  // `close_coach`: the window goes and the meeting is forgotten. Main thread.
  void close_now();
  // The same from any thread (also from inside the window's own handlers).
  void close();
  // The meeting the window was last opened on.
  std::optional<std::string> meeting() {
    std::lock_guard lock(meeting_lock_);
    return meeting_;
  }

 private:
  void steer(platform::WebView& view, const std::string& host);
  // Through the portal's door to the browser, paced as the portal's are.
  void hand_off(const std::string& url, const platform::Gesture& gesture);

  Parts parts_;
  HandoffGate gate_{*parts_.clock};  // main thread
  std::mutex meeting_lock_;
  std::optional<std::string> meeting_;
  std::shared_ptr<bool> live_ = std::make_shared<bool>(true);  // main thread
};

}  // namespace tessavon::shell
