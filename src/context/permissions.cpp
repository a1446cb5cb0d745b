#include "context/permissions.hpp"

#include <fnmatch.h>

#include <array>

#include <nlohmann/json.hpp>

#include "base/web_origin.hpp"

namespace tessavon::context {
namespace {

constexpr std::array<std::string_view, 43> kAppCommands = {
    "get_state",         "get_settings",    "set_settings",    "desktop_info",   "get_transcript",
    "list_microphones",  "probe_calls",     "open_log_folder", "get_auth_token", "set_auth_token",
    "sign_out",          "start_recording", "stop_recording",  "record_now",     "set_paused",
    "set_muted",         "capture_screen",  "end_notetaker",   "open_portal",    "open_recorder",
    "set_panel",         "portal_ready",    "retry_portal",    "companion_bar",  "set_theme",
    "get_theme",         "bar_expand",      "bar_done",        "bar_dismiss",    "bar_seal",
    "open_coach",        "capture_get",     "capture_save",    "capture_close",  "resume_get",
    "resume_bring_back", "resume_open",     "resume_close",    "resume_fit",     "download_update",
    "install_update",    "open_update",     "update_now"};

// The shell's permissions and the commands each allows; "core:default" is
// what every page of the recorder needs of the shell.
struct ShellPermission {
  std::string_view id;
  std::vector<std::string_view> commands;
};
const std::vector<ShellPermission>& shell_permissions() {
  static const std::vector<ShellPermission> table = {
      {"core:default", {kEventListen, kEventUnlisten, kEventEmit, kWindowOuterPosition}},
      {"core:event:allow-listen", {kEventListen}},
      {"core:event:allow-unlisten", {kEventUnlisten}},
      {"core:event:allow-emit", {kEventEmit}},
      {"core:window:allow-outer-position", {kWindowOuterPosition}},
      {"core:window:allow-set-position", {kWindowSetPosition}},
  };
  return table;
}

// The `__app-acl__` manifest: "allow-<name>" for each command ("_" written
// "-"). Its "deny-" twins deny, and no capability uses them.
std::optional<std::string> app_command_of(std::string_view permission) {
  constexpr std::string_view allow = "allow-";
  if (permission.substr(0, allow.size()) != allow) return std::nullopt;
  std::string name(permission.substr(allow.size()));
  for (char& c : name) {
    if (c == '-') c = '_';
  }
  for (auto command : kAppCommands) {
    if (command == name) return name;
  }
  return std::nullopt;
}

bool glob_matches(const std::vector<std::string>& patterns, const std::string& label) {
  for (const auto& pattern : patterns) {
    if (fnmatch(pattern.c_str(), label.c_str(), 0) == 0) return true;
  }
  return false;
}

Result<std::vector<std::string>> labels(const nlohmann::json& file, const char* key) {
  std::vector<std::string> out;
  if (!file.contains(key)) return out;
  if (!file[key].is_array()) return fail(std::string(key) + " is not a list");
  for (const auto& label : file[key]) {
    if (!label.is_string() || label.get<std::string>().empty()) {
      return fail(std::string(key) + " holds a label that is not a name");
    }
    out.push_back(label.get<std::string>());
  }
  return out;
}

}  // namespace

std::span<const std::string_view> app_command_names() {
  return kAppCommands;
}

bool is_local_page(std::string_view url) {
  auto origin = web_origin(url);
  return origin && *origin == kPagesOrigin;
}

bool url_pattern_matches(std::string_view pattern, std::string_view url) {
  const bool any_path = pattern.size() >= 2 && pattern.substr(pattern.size() - 2) == "/*";
  const std::string_view base = any_path ? pattern.substr(0, pattern.size() - 2) : pattern;
  auto wanted = web_origin(base);
  auto got = web_origin(url);
  if (!wanted || !got || *wanted != *got) return false;
  if (any_path) return true;
  auto parsed = parse_web_address(url);
  if (!parsed) return false;
  const auto path = parsed->encoded_path();
  return path.empty() || path == "/";
}

Result<PermissionTable> PermissionTable::build(std::span<const CapabilityText> capabilities,
                                               std::string_view default_origin) {
  if (!web_origin(default_origin)) return internal("the default origin is not an origin");
  PermissionTable table;
  for (const auto& text : capabilities) {
    const std::string where = "capability " + std::string(text.name) + ": ";
    auto file = nlohmann::json::parse(text.json, nullptr, false);
    if (!file.is_object()) return fail(where + "not a JSON object");
    auto windows = labels(file, "windows");
    if (!windows) return fail(where + windows.error());
    auto views = labels(file, "webviews");
    if (!views) return fail(where + views.error());
    if (windows->empty() && views->empty()) return fail(where + "names no window or web view");

    std::vector<std::optional<std::string>> origins = {std::nullopt};  // the local grant first
    if (file.contains("remote")) {
      const auto& urls = file["remote"].value("urls", nlohmann::json::array());
      if (!urls.is_array()) return fail(where + "remote urls is not a list");
      for (const auto& url : urls) {
        if (!url.is_string()) return fail(where + "a remote url is not text");
        std::string pattern = url.get<std::string>();
        constexpr std::string_view slot = "{default_origin}";
        if (auto at = pattern.find(slot); at != std::string::npos) {
          pattern.replace(at, slot.size(), default_origin);
        }
        const bool any_path = pattern.size() >= 2 && pattern.substr(pattern.size() - 2) == "/*";
        if (!web_origin(any_path ? pattern.substr(0, pattern.size() - 2) : pattern)) {
          return fail(where + "a remote url is not a pattern: " + pattern);
        }
        origins.push_back(std::move(pattern));
      }
    }

    if (!file.contains("permissions") || !file["permissions"].is_array()) {
      return fail(where + "has no permission list");
    }
    for (const auto& permission : file["permissions"]) {
      if (!permission.is_string()) return fail(where + "a permission is not text");
      const auto id = permission.get<std::string>();
      std::vector<std::string> commands;
      if (auto command = app_command_of(id)) {
        commands.push_back(*command);
      } else {
        for (const auto& shell : shell_permissions()) {
          if (shell.id == id) commands.assign(shell.commands.begin(), shell.commands.end());
        }
      }
      if (commands.empty()) return fail(where + "unknown permission " + id);
      for (const auto& command : commands) {
        auto& list = table.grants_[command];
        for (const auto& origin : origins) {
          list.push_back(Grant{std::string(text.name), origin, *windows, *views});
        }
      }
    }
  }
  return table;
}

bool PermissionTable::allows(std::string_view command, const Caller& caller) const {
  auto found = grants_.find(command);
  if (found == grants_.end()) return false;
  const bool local = is_local_page(caller.url);
  for (const auto& grant : found->second) {
    const bool origin_matches =
        grant.remote ? url_pattern_matches(*grant.remote, caller.url) : local;
    if (!origin_matches) continue;
    if (glob_matches(grant.views, caller.view) || glob_matches(grant.windows, caller.window)) {
      return true;
    }
  }
  return false;
}

std::span<const Grant> PermissionTable::grants(std::string_view command) const {
  auto found = grants_.find(command);
  if (found == grants_.end()) return {};
  return found->second;
}

}  // namespace tessavon::context
