#pragma once
// Desktop notifications: a title and a body, nothing else (no icon, sound,
// identifier or action). Texts are shown as plain text, never as markup.

#include <memory>
#include <string>

namespace tessavon::platform {

class Notifier {
 public:
  virtual ~Notifier() = default;
  // Queues the notice and returns at once, from any thread. A notice the
  // system refuses or cannot show is dropped without a word.
  virtual void notify(const std::string& title, const std::string& body) = 0;
};

// The notifier of the desktop session. `bus_address` names another message
// bus to use in place of the session bus (empty: the session bus).
std::unique_ptr<Notifier> make_notifier(std::string bus_address = {});

}  // namespace tessavon::platform
