#pragma once
// Links of the application's own URL scheme, "tessavon". The service's web site
// hands two kinds of work back through them: finishing a sign-in started in the
// browser and finishing the connection of an outside account. The link is
// checked strictly and turned into an address of the service's web portal that
// carries the same code or token; the portal finishes the work. A link's code
// or token never reaches the log.

#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.hpp"

namespace tessavon {

struct ConnectLink {
  std::string provider;
  std::string token;
};

// "tessavon://connect/finish?provider={p}#t={token}" with a known provider and
// a token of 16 to 128 link-token bytes; none for anything else.
std::optional<ConnectLink> parse_connect_link(std::string_view link);

// True when every byte is an ASCII letter, an ASCII digit, "-" or "_" (also
// for the empty text).
bool is_link_token(std::string_view text);

// Accepts links and remembers the last accepted address (`LastLink`), so that
// a link handed over twice within seconds is taken once.
class LinkTaker {
 public:
  explicit LinkTaker(const Clock& clock = real_clock()) : clock_(clock) {}

  // The portal address the link asks for, built on `origin`, or none when the
  // link is refused or came again within 5 seconds.
  std::optional<std::string> take_link(std::string_view origin, std::string_view link);

 private:
  struct LastLink {
    std::string address;
    std::chrono::steady_clock::time_point at;
  };
  const Clock& clock_;
  std::mutex lock_;
  std::optional<LastLink> last_;
};

// The one `LinkTaker` of the process.
LinkTaker& process_link_taker();

// The link's text form when `argument` parses as a URL whose scheme is
// "tessavon" (in any case; the text form writes the scheme in lower case).
std::optional<std::string> scheme_link(std::string_view argument);

// The tessavon links among a launch's arguments (the program path first, and
// skipped), in order, in their text form.
std::vector<std::string> links_in_arguments(const std::vector<std::string>& arguments);

// Whether a launch's arguments are exactly the program path and one link of
// the scheme (the link handler alone then answers the launch).
bool arguments_are_one_link(const std::vector<std::string>& arguments);

// What loading a link's page needs of the windows.
struct LinkPages {
  // The normalised service origin.
  std::function<std::string()> origin;
  // True while the recorder is starting, recording or stopping.
  std::function<bool()> recording_on;
  // Shows window "main" at the address, focused.
  std::function<void(const std::string&)> show_portal;
  // Loads the address in window "main" without showing or focusing it.
  std::function<void(const std::string&)> load_quietly;
};

// Takes the link and loads its page: shown and focused while nothing
// records, quietly while a recording is on so the call keeps the focus.
void open_link(LinkTaker& taker, const LinkPages& pages, std::string_view link);

}  // namespace tessavon
