#include "recorder_api/call_app.hpp"

#include <array>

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

}  // namespace tessavon
