#pragma once
// The "Back to your work" card's lower half: one task per offered card
// whose meeting session is known follows that meeting's report at the
// service, every 15 s while it is being written (for at most 1,800 s), and
// keeps the card's `call` current: "preparing", then "ready" with the open
// tasks and connections (at most 5, the rest counted), "no_report" with the
// reason, or "failed". It ends as soon as the slot no longer holds its card.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>
#include <nlohmann/json_fwd.hpp>

#include "base/clock.hpp"
#include "service/api.hpp"
#include "state/resume_card.hpp"

namespace tessavon {

struct AppState;

inline constexpr auto kFollowUpEvery = std::chrono::seconds(15);
inline constexpr auto kFollowUpGiveUp = std::chrono::seconds(1800);
inline constexpr std::size_t kFollowUpItems = 5;

struct FollowUpOptions {
  boost::asio::thread_pool* blocking = nullptr;
  ApiOptions api;
  const Clock* clock = nullptr;  // none: the real clock
  std::chrono::seconds interval = kFollowUpEvery;
  // Waits `interval`; none: a timer of the run time.
  std::function<boost::asio::awaitable<void>(std::chrono::seconds)> wait;
};

// The item text: trimmed, none when empty or not a text, cut after 200
// characters with "…".
std::optional<std::string> clean_item_text(const nlohmann::json* value);

// The report page, with "?tab=transcript&line=N" for a whole N of 0 or more.
std::string item_link(const std::string& report_page, const nlohmann::json* line);

// One task of the session's tasks answer, or none.
std::optional<FollowUpItem> task_follow_up_item(std::string_view session,
                                                const std::string& report_page,
                                                const nlohmann::json& task);
// One relay item of the session, or none.
std::optional<FollowUpItem> relay_follow_up_item(std::string_view session,
                                                 const std::string& report_page,
                                                 const nlohmann::json& item);

// The sentence for a report the service will not write, by its reason code.
std::string no_report_reason(std::string_view code);

// Follows the report of `session` for card `serial` until it is final, the
// card is gone, or 1,800 s of "preparing" have passed.
boost::asio::awaitable<void> follow_call_report(AppState& shared, std::string session,
                                                std::string origin, std::string token,
                                                std::uint64_t serial, FollowUpOptions options);

}  // namespace tessavon
