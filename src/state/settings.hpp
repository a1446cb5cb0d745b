#pragma once
// The user's settings: the record, its defaults, its JSON forms, how
// settings.json is read and written, the event that announces a change, and
// the normalised service origin that every request goes to.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/kept_file.hpp"
#include "base/result.hpp"
#include "build_config.hpp"

namespace tessavon {

namespace platform {
class PageEvents;
}
struct AppState;

// Twenty fields, in the order they are written.
struct Settings {
  bool auto_record = true;
  std::vector<std::string> watch{"teams", "zoom", "meet", "webex"};
  std::string app_origin = build::kDefaultOrigin;
  bool launch_at_login = false;
  std::uint64_t start_after_seconds = 3;
  std::uint64_t end_after_seconds = 15;
  std::uint64_t quiet_end_minutes = 5;  // 0 switches the quiet end off
  std::string language;
  bool live_transcript = true;
  bool notify_recording_started = true;
  bool notify_report_ready = true;
  bool shortcut_enabled = true;
  std::string microphone;
  std::vector<std::string> exceptions;
  bool send_logs = true;
  bool auto_update = true;
  bool notetaker_bar = true;
  bool lobby_audio = true;
  bool live_coaching = true;
  bool resume_work = false;

  bool operator==(const Settings&) const = default;
};

Settings default_settings();

// Reads a JSON object by the file's rules: a missing key takes its default,
// an unknown key is skipped whatever its value; a known key of another type
// (null included) or a number that does not fit makes the whole object
// unreadable (none). Values stay exactly as read.
std::optional<Settings> settings_from_json(const nlohmann::json& object);

// Reads settings.json. A file that is absent, not UTF-8, not one JSON object,
// has a key twice, has text after the object or breaks the rules above gives
// all defaults, silently. The file is never written here.
Settings read_settings(const std::filesystem::path& path);

// The compact JSON object, keys in the record's order (the payload of
// "settings-changed" and the answer of the settings commands).
Result<std::string> settings_to_json(const Settings& settings);
// The pretty form of settings.json: two spaces of indent, one array element
// a line, "[]" for an empty array, no final newline.
Result<std::string> settings_to_pretty_json(const Settings& settings);

// Writes `settings` as settings.json at `path` (whole file replaced at once,
// folder 0700, file 0600). Failures are logged and given back; the caller's
// value stays.
Status save_settings(const std::filesystem::path& path, const Settings& settings);
// Writes the newest value of the kept settings to its file; concurrent
// callers write one after another, and the file ends up holding what memory
// holds. The outcome of the write this call made (none made: success).
Status save_settings(KeptFile<Settings>& settings);

// Checks a service address entered for `app_origin` and gives it as an
// origin: "https://" + host (lower case) + ":port" when not the default.
// Plain http only for localhost, 127.0.0.1 and [::1]; nothing after the host.
// Blanks around it and trailing "/" are dropped; empty gives the default
// origin. The error is the sentence the user is shown.
Result<std::string> checked_service_address(std::string_view address);

// The normalised service origin of `app_origin`: the origin that
// `checked_service_address` gives for it (so one site has one spelling,
// whatever a hand-edited file holds), the default origin when empty. An
// origin that `checked_service_address` refuses gives the default origin
// too, with one logged warning, so that the sign-in token only ever goes to
// an allowed address.
std::string portal_origin(std::string_view app_origin);

// A copy of the settings, taken under the read lock.
Settings settings_snapshot(const AppState& shared);

// Emits "settings-changed" with the compact JSON of `settings`.
Status emit_settings_changed(platform::PageEvents& events, const Settings& settings);

}  // namespace tessavon
