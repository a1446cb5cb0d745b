#pragma once
// The kept application state (state.json): what the application remembers
// from one run to the next that is not a user setting. Memory is the truth;
// the file is a copy written whole after every change.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/clock.hpp"
#include "base/result.hpp"

namespace tessavon {

struct AppState;

// A meeting session whose end has not reached the service yet.
struct PendingEnd {
  std::string session_id;
  std::string origin;      // the normalised service origin when the entry was made
  std::int64_t since = 0;  // ms since the Unix epoch

  bool operator==(const PendingEnd&) const = default;
};

// The call being recorded, so that a restart knows it.
struct ActiveCall {
  std::string session_id;
  std::string origin;
  std::string app;  // "teams", "zoom", "meet", "webex", "slack", "browser"
  std::optional<std::string> meet_code;
  std::optional<std::string> browser;
  std::string call_started_at;  // RFC 3339, UTC, whole seconds, "Z"
  std::int64_t seen_at = 0;     // ms since the Unix epoch

  bool operator==(const ActiveCall&) const = default;
};

// The update being installed.
struct UpdateFrom {
  std::string version;  // the version running when the install began
  std::string to;       // the version being installed
  bool after_call = false;

  bool operator==(const UpdateFrom&) const = default;
};

struct LocalState {
  std::optional<std::string> held_app;
  std::vector<PendingEnd> pending_ends;  // at most 20, unique ids, oldest first
  bool note_seen = false;
  std::optional<ActiveCall> active_call;
  std::optional<std::string> notified_version;
  std::vector<std::string> toasted_reports;  // at most 50, oldest first
  std::optional<UpdateFrom> update_from;

  bool operator==(const LocalState&) const = default;
};

inline constexpr std::size_t kMaxPendingEnds = 20;
inline constexpr std::size_t kMaxToastedReports = 50;
inline constexpr std::int64_t kPendingEndLifeMs = 172'800'000;  // 48 hours

// Reads a JSON object by the file's rules; none when any value has the wrong
// type, a required key is missing or a number does not fit.
std::optional<LocalState> local_state_from_json(const nlohmann::json& object);

// Reads state.json: anything unreadable (absent, broken, a key given twice,
// text after the object, a wrong type anywhere) gives the empty state,
// silently. Limits are not enforced here: the next writer of a list does it.
LocalState read_local_state(const std::filesystem::path& path);

// The pretty JSON text of state.json, keys in the record's order.
Result<std::string> local_state_to_json(const LocalState& state);

// Applies `change` under the write lock and writes state.json with the result
// (one writer at a time, the newest value wins); gives the changed copy.
// Failures to write are logged; memory keeps the change.
LocalState save_local_state(AppState& shared, const std::function<void(LocalState&)>& change);

// A copy of the kept state, taken under the read lock.
LocalState local_state_snapshot(const AppState& shared);

// Drops the entries 48 hours old or older; entries from the future stay.
void prune_pending_ends(std::vector<PendingEnd>& ends, std::int64_t now_ms);

// Adds `end` at the back, replacing an entry of the same session, and drops
// the oldest while more than 20 are listed.
void push_pending_end(std::vector<PendingEnd>& ends, PendingEnd end);

// Notes a meeting whose report was announced, dropping the oldest past 50.
void push_toasted_report(std::vector<std::string>& reports, std::string session_id);

// RFC 3339 text in UTC with whole seconds and "Z" (2026-03-01T09:30:00Z).
std::string rfc3339_utc(std::chrono::system_clock::time_point moment);

// What `save_active_call` needs to know of the recorder.
struct RecordingFacts {
  struct Call {
    std::string app;
    std::optional<std::string> meet_code;
    std::optional<std::string> browser;
    std::chrono::system_clock::time_point started_at;
  };
  bool recording = false;
  std::string session_id;    // the recording's meeting session
  std::optional<Call> call;  // the call the recording belongs to, if any
};

// Writes or clears `active_call` for a running recording. Without `force` it
// writes at most once a minute; `last_write` is the recorder's own note of
// when it last went ahead (monotonic).
void save_active_call(AppState& shared, const RecordingFacts& recording, bool force,
                      std::optional<std::chrono::steady_clock::time_point>& last_write,
                      const Clock& clock);

}  // namespace tessavon
