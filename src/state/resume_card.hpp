#pragma once
// The "Back to your work" card: the windows the user had in front before a
// call, and what came of the call's report. One card at most is kept, in
// the slot of the shared state (`AppState::resume_card`), behind its own
// short lock; the recorder places it, the card's commands and its window
// read and take it, and the report's follow-up changes its lower half.
// A card lives only in memory: window titles never reach a file or the log.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tessavon {

struct AppState;

// At most this many windows on a card.
inline constexpr std::size_t kCardWindows = 6;

// One of the user's windows as the desktop lists it.
struct WorkWindow {
  std::string owner;  // the owning program's name
  std::string title;
  std::uint64_t handle = 0;  // the window's identity
  std::uint32_t owner_pid = 0;
  bool operator==(const WorkWindow&) const = default;
};

// One thing from the meeting's report worth carrying into the user's work.
struct FollowUpItem {
  std::string kind;   // "task", "change" or "answer"
  std::string label;  // "To do", "In progress", ...
  std::string text;
  std::optional<std::string> detail;
  std::optional<std::string> quote;
  std::string link;  // a portal path
  bool operator==(const FollowUpItem&) const = default;
};

// The card's lower half.
struct CallFollowUp {
  enum class State { NotRecorded, Preparing, Ready, NoReport, Failed };
  State state = State::NotRecorded;
  std::string link;  // "/post-meeting/<session>"; empty for NotRecorded
  std::vector<FollowUpItem> items;
  std::uint64_t more = 0;
  bool partial = false;
  std::string reason;  // NoReport's sentence
  bool operator==(const CallFollowUp&) const = default;
};

struct ResumeCard {
  std::optional<std::uint64_t> key;  // the account key when it was made
  std::vector<WorkWindow> windows;
  std::vector<bool> back;  // one flag for each window
  CallFollowUp call;
  std::uint64_t serial = 0;
};

// What the card shows of one window now: whether it still exists, and its
// title when it changed.
struct WindowNow {
  bool open = false;
  std::optional<std::string> title;
};

// The card's JSON form: "null" without a card, else
// {"rows":[{"app","title","now","open","back"}...],"call":{...}} written
// compactly. `now` has one entry for each window (a missing one counts as
// closed).
std::string resume_card_json(const ResumeCard* card, const std::vector<WindowNow>& now);

// The account key of a sign-in: a SipHash-1-3 (keys 0) of the address
// without trailing "/", 0xFF, the trimmed token, 0xFF; none for no token or
// a token of blanks.
std::optional<std::uint64_t> account_key(std::string_view address,
                                         const std::optional<std::string>& token);

// The next card number of the process; the first is 1.
std::uint64_t next_card_serial();

// Empties the slot; whether it held a card.
bool take_resume_card(AppState& shared);

// Empties the slot when it holds card `serial`; a newer card stays.
void clear_resume_slot(AppState& shared, std::uint64_t serial);

// Puts `card` in the slot, dropping the one that was there.
void place_resume_card(AppState& shared, ResumeCard card);

// The card's report page, "/post-meeting/<id>", for a plain session id.
std::optional<std::string> report_path(std::string_view session_id);

}  // namespace tessavon
