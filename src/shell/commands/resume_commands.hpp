#pragma once
// The "Back to your work" card's commands (window "resume"): read the card
// (`resume_get`), bring windows back (`resume_bring_back`), open a report
// item or the report in window "main" (`resume_open`), close the card
// (`resume_close`) and fit the window to its page (`resume_fit`). A card is
// shown only while the setting `resume_work` is on and it belongs to the
// current sign-in; otherwise the first command that reads it puts it away.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>

#include "base/guarded.hpp"
#include "base/kept_file.hpp"
#include "service/token_store.hpp"
#include "shell/commands/command_table.hpp"
#include "state/resume_card.hpp"
#include "state/settings.hpp"

namespace tessavon::shell {

// The card window's width and the heights its page may ask for, in points.
inline constexpr int kCardWidth = 380;
inline constexpr int kCardHeight = 360;
inline constexpr int kCardLeastHeight = 180;
inline constexpr int kCardMostHeight = 640;

// What the card's commands need of the desktop; from any thread.
class CardDesk {
 public:
  virtual ~CardDesk() = default;
  // Blocking: what each of `windows` shows now, one entry for each.
  virtual std::vector<WindowNow> windows_now(const std::vector<WorkWindow>& windows) = 0;
  // Blocking: brings `window` to the front; whether it came.
  virtual bool bring_back(const WorkWindow& window) = 0;
  // Closes window "resume" when it exists.
  virtual boost::asio::awaitable<void> close_card() = 0;
  // Sizes window "resume" to `height` points and places it, when it exists.
  virtual boost::asio::awaitable<void> fit_card(int height) = 0;
};

// The height the page's `resume_fit` gives: kept between 180 and 640, 360
// when it is not a finite number.
int card_height(double asked);

// The kept card when it may be shown now; otherwise the card is taken out
// of the slot (logged once when there was one) and none comes back.
std::optional<ResumeCard> card_to_show(Guarded<std::optional<ResumeCard>>& slot,
                                       const Settings& settings,
                                       const std::optional<std::string>& token);

struct ResumeCommandParts {
  Guarded<std::optional<ResumeCard>>& slot;
  const KeptFile<Settings>& settings;
  const TokenStore& token;
  CardDesk& desk;
  boost::asio::thread_pool& blocking;
  // Shows window "main" at a portal path.
  std::function<void(std::optional<std::string>)> show_portal;
};

// Registers the five commands; every reference in `parts` outlives `bodies`.
void add_resume_commands(CommandBodies& bodies, ResumeCommandParts parts);

}  // namespace tessavon::shell
