#pragma once
// Events that wait for a slower reader (the main loop, a web page), in the
// order they came. Most events carry a whole state, of which only the newest
// counts; others each count, but only so many of them are worth keeping (a
// transcript line older than the newest 2,000 is one the page drops anyway).
// So each event names how many of its name may wait: a further one drops the
// oldest of that name, and a flood that the reader cannot follow waits in
// bounded room, the reader catching up with the newest. Not thread-safe: the
// owner locks it where it is shared.

#include <algorithm>
#include <cstddef>
#include <deque>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

namespace tessavon {

class WaitingEvents {
 public:
  struct Event {
    std::string name;
    std::string payload;
  };

  // Adds the event at the end; when `keep` (at least 1) of its name wait
  // already, the oldest of them is dropped first.
  void push(std::string name, std::string payload, std::size_t keep) {
    const auto same = [&name](const Event& e) { return e.name == name; };
    if (static_cast<std::size_t>(std::count_if(events_.begin(), events_.end(), same)) >=
        std::max<std::size_t>(keep, 1)) {
      events_.erase(std::find_if(events_.begin(), events_.end(), same));
    }
    events_.push_back({std::move(name), std::move(payload)});
  }

  // Takes every waiting event, oldest first.
  std::vector<Event> take() {
    std::vector<Event> out(std::make_move_iterator(events_.begin()),
                           std::make_move_iterator(events_.end()));
    events_.clear();
    return out;
  }

  std::size_t size() const { return events_.size(); }
  bool empty() const { return events_.empty(); }

 private:
  std::deque<Event> events_;
};

}  // namespace tessavon
