#pragma once
// The fixed tables that name the meeting application behind a window owner
// or process name and behind a window title, the Google Meet meeting-code
// test, and the choice of the window the user works in. The one place these
// tables are defined.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/window_list.hpp"
#include "recorder_api/call_app.hpp"

namespace tessavon {

// The app an owner or process name belongs to, by the lower-cased name, in
// this order: teams ("msteams", "ms-teams", "teams.exe", "microsoft teams",
// or exactly "teams"), zoom ("zoom", "cpthost"), webex ("webex",
// "ciscocollab"), slack, browser (any browser word). Never meet.
std::optional<CallApp> call_app_of_owner(std::string_view name);

// The app whose meeting a window title shows, by the lower-cased title:
// teams ("microsoft teams"), zoom ("zoom meeting", "zoom workplace", or
// begins with "zoom"), webex ("webex"), meet (Meet's host name, or "meet"
// with a meeting code).
std::optional<CallApp> call_app_of_title(std::string_view title);

// The first Google Meet meeting code (3-4-3 letters a to z joined by "-")
// among the words of the lower-cased title, or none.
std::optional<std::string> meet_code_in_title(std::string_view title);
bool has_meet_code(std::string_view title);

// Whether `needle` occurs in `haystack` as a run of bytes; an empty needle
// always does.
bool contains_text(std::string_view haystack, std::string_view needle);

// The first browser word ("webview", "chrome", "msedge", "edge", "firefox",
// "brave", "opera", "vivaldi", "arc", "safari", "chromium") that the
// lower-cased name contains, or none.
std::optional<std::string_view> browser_name_key(std::string_view name);

// The first window of `windows` (front to back) that is an ordinary visible
// window of another process: layer 0, alpha above 0, at least 100 x 100.
std::optional<platform::WindowInfo> front_window_of_other_app(
    const std::vector<platform::WindowInfo>& windows, std::int32_t own_pid);

}  // namespace tessavon
