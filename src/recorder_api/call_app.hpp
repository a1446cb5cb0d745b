#pragma once
// The meeting applications whose calls the recorder knows, with their keys
// (as the snapshot and the kept state write them) and display names.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tessavon {

enum class CallApp : std::uint8_t { Teams, Zoom, Meet, Webex, Slack, Browser };

// "teams", "zoom", "meet", "webex", "slack", "browser".
std::string_view call_app_key(CallApp app);

// The app of exactly one of the six keys; none for anything else.
std::optional<CallApp> call_app_from_key(std::string_view key);

// "Microsoft Teams", "Zoom", "Google Meet", "Webex", "Slack", "a browser".
std::string_view call_app_display_name(CallApp app);

// The comparison key of one entry of the exceptions setting: trimmed and
// lower-cased; "https://", then "http://", then "www." taken off the front;
// a text with a "." and no white space cut at its first "." (a pasted
// meeting address keeps its host's first label); then only its letters and
// digits. None when fewer than 3 characters remain.
std::optional<std::string> exception_key(std::string_view text);

// One call the last probe saw, as the pages are shown it.
struct CallEntry {
  CallApp app = CallApp::Browser;
  std::string via;
  std::optional<std::string> browser;

  bool operator==(const CallEntry&) const = default;
};

}  // namespace tessavon
