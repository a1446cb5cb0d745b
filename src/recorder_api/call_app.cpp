#include "recorder_api/call_app.hpp"

#include <array>

#include "base/unicode.hpp"

namespace tessavon {
namespace {

struct AppNames {
  CallApp app;
  std::string_view key;
  std::string_view display;
};

constexpr std::array<AppNames, 6> kApps = {{
    {CallApp::Teams, "teams", "Microsoft Teams"},
    {CallApp::Zoom, "zoom", "Zoom"},
    {CallApp::Meet, "meet", "Google Meet"},
    {CallApp::Webex, "webex", "Webex"},
    {CallApp::Slack, "slack", "Slack"},
    {CallApp::Browser, "browser", "a browser"},
}};

}  // namespace

std::string_view call_app_key(CallApp app) {
  return kApps[static_cast<std::size_t>(app)].key;
}

std::optional<CallApp> call_app_from_key(std::string_view key) {
  for (const auto& names : kApps) {
    if (names.key == key) return names.app;
  }
  return std::nullopt;
}

std::string_view call_app_display_name(CallApp app) {
  return kApps[static_cast<std::size_t>(app)].display;
}

std::optional<std::string> exception_key(std::string_view text) {
  std::string lower = lower_text(trim_unicode(text));
  std::string_view rest(lower);
  for (std::string_view prefix : {"https://", "http://", "www."}) {
    if (rest.starts_with(prefix)) rest.remove_prefix(prefix.size());
  }
  const std::u32string points = code_points(rest);
  bool spaced = false;
  for (char32_t c : points) spaced = spaced || is_white_space(c);
  if (!spaced && rest.find('.') != std::string_view::npos) rest = rest.substr(0, rest.find('.'));
  std::string key = alnum_lower(rest);
  if (code_points(key).size() < 3) return std::nullopt;
  return key;
}

}  // namespace tessavon
