#pragma once
// Window "resume", the "Back to your work" card: 380 points wide, above
// other windows, opened without taking the focus, its bottom-right corner
// 16 points in from the primary monitor's work area and the whole of it
// inside that, at every show. It lists and brings back the user's windows
// through a window list of its own; when it is destroyed the slot lets go
// of its card (unless a newer card took it).

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/guarded.hpp"
#include "platform/monitors.hpp"
#include "platform/web_view.hpp"
#include "platform/window_list.hpp"
#include "shell/commands/resume_commands.hpp"
#include "shell/window_place.hpp"
#include "state/resume_card.hpp"

namespace tessavon::shell {

inline constexpr const char* kResumeWindow = "resume";
inline constexpr const char* kResumeView = "resume";
// The card's margin from the work area's right and bottom edges, in points.
inline constexpr int kCardMargin = 16;
// How long a window brought back has to become the active one.
inline constexpr auto kBringBackWait = std::chrono::milliseconds(500);

// Where a card whose page asks for `height` points goes: its bottom-right
// corner 16 points in from the primary monitor's work area's (in points),
// its sides no longer than the work area holds with those margins, the whole
// of it inside the work area; at (16, 16) as asked without one.
PointFrame card_frame(const std::optional<platform::Monitor>& primary, int height);

class ResumeWindow final : public CardDesk {
 public:
  // `host`, `slot` and `website_dark` outlive it; `primary` gives the
  // primary monitor (none when there is none).
  ResumeWindow(platform::PageHost& host, Guarded<std::optional<ResumeCard>>& slot,
               std::atomic<bool>& website_dark,
               std::function<std::optional<platform::Monitor>()> primary,
               std::unique_ptr<platform::WindowList> windows);

  // Main thread: builds the window for card `serial` unless it exists.
  void open(std::uint64_t serial);
  // Main thread: closes the window when it exists.
  void close();

  std::vector<WindowNow> windows_now(const std::vector<WorkWindow>& windows) override;
  bool bring_back(const WorkWindow& window) override;
  boost::asio::awaitable<void> close_card() override;
  boost::asio::awaitable<void> fit_card(int height) override;

 private:
  void clear_resume_slot_of(std::uint64_t serial);
  // Main thread: sizes and places the card for a page that asks for
  // `height` points.
  void fit_now(int height);

  platform::PageHost& host_;
  Guarded<std::optional<ResumeCard>>& slot_;
  std::atomic<bool>& website_dark_;
  std::function<std::optional<platform::Monitor>()> primary_;
  std::mutex list_lock_;
  std::unique_ptr<platform::WindowList> windows_;
  platform::WindowSubscription events_;
  int asked_height_ = kCardHeight;  // what its page last asked for (main thread)
};

// The primary monitor of the session's display (the first when none is
// marked), or none.
std::optional<platform::Monitor> primary_monitor();

}  // namespace tessavon::shell
