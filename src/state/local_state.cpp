#include "state/local_state.hpp"

#include <ctime>

#include <fmt/chrono.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/kept_file.hpp"
#include "base/log.hpp"
#include "base/read_file.hpp"
#include "base/strict_json.hpp"
#include "base/unicode.hpp"
#include "state/app_state.hpp"
#include "state/notify.hpp"
#include "state/settings.hpp"

namespace tessavon {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;

auto local_state_logger() {
  static auto l = log::get("local_state");
  return l;
}

// Field readers: each gives false when the value breaks the file's rules.
// A missing key leaves the field as it is unless the key is required.

bool read_text(const json& object, const char* key, std::string& out, bool required) {
  auto it = object.find(key);
  if (it == object.end()) return !required;
  if (!it->is_string()) return false;
  out = it->get<std::string>();
  return true;
}

// Text or null; null and a missing key both mean none.
bool read_optional_text(const json& object, const char* key, std::optional<std::string>& out) {
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return true;
  if (!it->is_string()) return false;
  out = it->get<std::string>();
  return true;
}

bool read_i64(const json& object, const char* key, std::int64_t& out) {
  auto it = object.find(key);
  if (it == object.end()) return false;  // every integer of this file is required
  auto n = json_i64(*it);
  if (!n) return false;
  out = *n;
  return true;
}

bool read_bool(const json& object, const char* key, bool& out) {
  auto it = object.find(key);
  if (it == object.end()) return true;
  if (!it->is_boolean()) return false;
  out = it->get<bool>();
  return true;
}

std::optional<PendingEnd> pending_end_from(const json& v) {
  if (!v.is_object()) return std::nullopt;
  PendingEnd end;
  if (!read_text(v, "session_id", end.session_id, true) ||
      !read_text(v, "origin", end.origin, true) || !read_i64(v, "since", end.since)) {
    return std::nullopt;
  }
  return end;
}

std::optional<ActiveCall> active_call_from(const json& v) {
  if (!v.is_object()) return std::nullopt;
  ActiveCall call;
  if (!read_text(v, "session_id", call.session_id, true) ||
      !read_text(v, "origin", call.origin, true) || !read_text(v, "app", call.app, true) ||
      !read_optional_text(v, "meet_code", call.meet_code) ||
      !read_optional_text(v, "browser", call.browser) ||
      !read_text(v, "call_started_at", call.call_started_at, true) ||
      !read_i64(v, "seen_at", call.seen_at)) {
    return std::nullopt;
  }
  return call;
}

std::optional<UpdateFrom> update_from_from(const json& v) {
  if (!v.is_object()) return std::nullopt;
  UpdateFrom update;
  if (!read_text(v, "version", update.version, false) || !read_text(v, "to", update.to, false) ||
      !read_bool(v, "after_call", update.after_call)) {
    return std::nullopt;
  }
  return update;
}

ordered_json valid_text_or_null(const std::optional<std::string>& text) {
  if (!text) return nullptr;
  return valid_utf8(*text);
}

ordered_json to_ordered(const LocalState& state) {
  ordered_json out = ordered_json::object();
  out["held_app"] = valid_text_or_null(state.held_app);
  ordered_json ends = ordered_json::array();
  for (const auto& end : state.pending_ends) {
    ordered_json e = ordered_json::object();
    e["session_id"] = valid_utf8(end.session_id);
    e["origin"] = valid_utf8(end.origin);
    e["since"] = end.since;
    ends.push_back(std::move(e));
  }
  out["pending_ends"] = std::move(ends);
  out["note_seen"] = state.note_seen;
  if (state.active_call) {
    const auto& call = *state.active_call;
    ordered_json c = ordered_json::object();
    c["session_id"] = valid_utf8(call.session_id);
    c["origin"] = valid_utf8(call.origin);
    c["app"] = valid_utf8(call.app);
    c["meet_code"] = valid_text_or_null(call.meet_code);
    c["browser"] = valid_text_or_null(call.browser);
    c["call_started_at"] = valid_utf8(call.call_started_at);
    c["seen_at"] = call.seen_at;
    out["active_call"] = std::move(c);
  } else {
    out["active_call"] = nullptr;
  }
  out["notified_version"] = valid_text_or_null(state.notified_version);
  ordered_json reports = ordered_json::array();
  for (const auto& id : state.toasted_reports) reports.push_back(valid_utf8(id));
  out["toasted_reports"] = std::move(reports);
  if (state.update_from) {
    ordered_json u = ordered_json::object();
    u["version"] = valid_utf8(state.update_from->version);
    u["to"] = valid_utf8(state.update_from->to);
    u["after_call"] = state.update_from->after_call;
    out["update_from"] = std::move(u);
  } else {
    out["update_from"] = nullptr;
  }
  return out;
}

Status write_local_state(const std::filesystem::path& path, const LocalState& state) {
  auto text = local_state_to_json(state);
  if (!text) {
    local_state_logger()->warn("app state not serialised: {}", text.error());
    return internal(text.error());
  }
  auto written = write_kept_file(path, *text);
  if (!written) {
    local_state_logger()->warn("app state not saved to {}: {}", path.string(), written.error());
  }
  return written;
}

// A write that failed is told to the user once; after a write that works,
// the next failure is told again. The log has every one.
void tell_whether_kept(AppState& shared, const Status& written) {
  if (written) {
    shared.state_failure_told.store(false);
    return;
  }
  if (shared.state_failure_told.exchange(true)) return;
  show_notification(
      "Tessavon cannot save its state",
      fmt::format("Writing {} failed: {}. Until it can be written, what Tessavon keeps for "
                  "its next start (such as a meeting it still has to end) is lost when it quits. "
                  "Free some space on the disk.",
                  shared.state.path().string(), written.error()));
}

}  // namespace

std::optional<LocalState> local_state_from_json(const json& object) {
  if (!object.is_object()) return std::nullopt;
  LocalState state;
  if (!read_optional_text(object, "held_app", state.held_app) ||
      !read_bool(object, "note_seen", state.note_seen) ||
      !read_optional_text(object, "notified_version", state.notified_version)) {
    return std::nullopt;
  }
  if (auto it = object.find("pending_ends"); it != object.end()) {
    if (!it->is_array()) return std::nullopt;
    for (const auto& v : *it) {
      auto end = pending_end_from(v);
      if (!end) return std::nullopt;
      state.pending_ends.push_back(std::move(*end));
    }
  }
  if (auto it = object.find("active_call"); it != object.end() && !it->is_null()) {
    state.active_call = active_call_from(*it);
    if (!state.active_call) return std::nullopt;
  }
  if (auto it = object.find("toasted_reports"); it != object.end()) {
    if (!it->is_array()) return std::nullopt;
    for (const auto& v : *it) {
      if (!v.is_string()) return std::nullopt;
      state.toasted_reports.push_back(v.get<std::string>());
    }
  }
  if (auto it = object.find("update_from"); it != object.end() && !it->is_null()) {
    state.update_from = update_from_from(*it);
    if (!state.update_from) return std::nullopt;
  }
  return state;
}

LocalState read_local_state(const std::filesystem::path& path) {
  auto text = read_whole_file(path);
  if (!text) return {};
  auto parsed = parse_strict(*text);
  if (!parsed) return {};
  return local_state_from_json(*parsed).value_or(LocalState{});
}

Result<std::string> local_state_to_json(const LocalState& state) {
  try {
    return to_ordered(state).dump(2, ' ', false, ordered_json::error_handler_t::replace);
  } catch (const std::exception& e) {
    return fail(e.what());
  }
}

LocalState save_local_state(AppState& shared, const std::function<void(LocalState&)>& change) {
  LocalState copy = shared.state.change(change);
  shared.state.save([&](const LocalState& newest) {
    tell_whether_kept(shared, write_local_state(shared.state.path(), newest));
  });
  return copy;
}

LocalState local_state_snapshot(const AppState& shared) {
  return shared.state.snapshot();
}

void prune_pending_ends(std::vector<PendingEnd>& ends, std::int64_t now_ms) {
  // Wide arithmetic: `since` comes from the file and may lie anywhere in the
  // 64-bit range, where now - since would overflow.
  std::erase_if(ends, [now_ms](const PendingEnd& end) {
    return static_cast<__int128>(now_ms) - static_cast<__int128>(end.since) >= kPendingEndLifeMs;
  });
}

void push_pending_end(std::vector<PendingEnd>& ends, PendingEnd end) {
  std::erase_if(ends, [&](const PendingEnd& e) { return e.session_id == end.session_id; });
  ends.push_back(std::move(end));
  while (ends.size() > kMaxPendingEnds) ends.erase(ends.begin());
}

void push_toasted_report(std::vector<std::string>& reports, std::string session_id) {
  reports.push_back(std::move(session_id));
  while (reports.size() > kMaxToastedReports) reports.erase(reports.begin());
}

std::string rfc3339_utc(std::chrono::system_clock::time_point moment) {
  const auto seconds = std::chrono::floor<std::chrono::seconds>(moment);
  const std::time_t t = std::chrono::system_clock::to_time_t(seconds);
  try {
    return fmt::format("{:%Y-%m-%dT%H:%M:%SZ}", fmt::gmtime(t));
  } catch (const std::exception&) {
    return "1970-01-01T00:00:00Z";  // a moment the calendar cannot hold
  }
}

void save_active_call(AppState& shared, const RecordingFacts& recording, bool force,
                      std::optional<std::chrono::steady_clock::time_point>& last_write,
                      const Clock& clock) {
  const std::string origin = current_origin(shared);
  if (!recording.recording) return;

  const auto now = clock.mono();
  if (!force && last_write &&
      std::chrono::floor<std::chrono::seconds>(now - *last_write) < std::chrono::seconds(60)) {
    return;
  }
  last_write = now;

  // A recording without a call is kept as well: a run that ends without
  // its stop leaves a meeting open that only the next start can end.
  ActiveCall call;
  call.session_id = recording.session_id;
  call.origin = origin;
  if (recording.call) {
    call.app = recording.call->app;
    call.meet_code = recording.call->meet_code;
    call.browser = recording.call->browser;
    call.call_started_at = rfc3339_utc(recording.call->started_at);
  } else {
    // No application: nothing carries it on. Its start is when it was
    // first kept (the forced write as it starts).
    call.call_started_at = rfc3339_utc(clock.wall());
  }
  call.seen_at = clock.wall_ms();
  save_local_state(shared, [&](LocalState& state) {
    const auto& kept = state.active_call;
    if (!recording.call && kept && kept->app.empty() && kept->session_id == call.session_id) {
      call.call_started_at = kept->call_started_at;
    }
    state.active_call = std::move(call);
  });
}

}  // namespace tessavon
