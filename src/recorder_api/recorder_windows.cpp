#include "recorder_api/recorder_windows.hpp"

namespace tessavon {

void BarDismissal::dismiss(std::optional<std::string> meeting) {
  std::lock_guard guard(lock_);
  mark_ = meeting ? Mark::Meeting : Mark::NoMeeting;
  meeting_ = meeting.value_or("");
}

bool BarDismissal::dismissed_for(const std::optional<std::string>& meeting) {
  std::lock_guard guard(lock_);
  if (mark_ == Mark::NoMeeting) {
    if (meeting) {
      mark_ = Mark::Meeting;
      meeting_ = *meeting;
    }
    return true;
  }
  return mark_ == Mark::Meeting && meeting && *meeting == meeting_;
}

void BarDismissal::not_wanted() {
  std::lock_guard guard(lock_);
  if (mark_ == Mark::NoMeeting) mark_ = Mark::NotDismissed;
}

void BarDismissal::clear() {
  std::lock_guard guard(lock_);
  mark_ = Mark::NotDismissed;
  meeting_.clear();
}

void BarDismissal::transfer(const std::string& from, std::string to) {
  std::lock_guard guard(lock_);
  if (mark_ == Mark::Meeting && meeting_ == from) meeting_ = std::move(to);
}

}  // namespace tessavon
