#pragma once
// The settings' commands: `get_settings` and `set_settings`, and the
// Settings tab's `open_log_folder`, `list_microphones` and `probe_calls`.

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>
#include <nlohmann/json_fwd.hpp>

#include "base/kept_file.hpp"
#include "platform/page_events.hpp"
#include "platform/web_view.hpp"
#include "shell/commands/command_table.hpp"
#include "shell/loading_cover.hpp"
#include "shell/portal_nav.hpp"
#include "state/app_state.hpp"
#include "state/settings.hpp"

namespace tessavon::shell {

// Where the log folder is, and how a folder is opened on the desktop.
struct LogFolderOpener {
  std::function<Result<std::filesystem::path>()> log_folder;
  std::function<Status(const std::filesystem::path&)> open_folder;
};

// Window "main" as a new service address needs it, each from a task.
struct MainWindowRebuild {
  // Whether window "main" exists.
  std::function<asio::awaitable<bool>()> exists;
  // Saves where it was and destroys it (destroyed, not hidden).
  std::function<asio::awaitable<void>()> destroy;
  // Builds or shows it at a path of the portal's site.
  std::function<void(std::optional<std::string>)> show_portal;
  // How often, and how many times, it is looked for after the destroy.
  std::chrono::milliseconds poll{50};
  int polls = 40;
};

// Window "main" of `host`: `save_placement` runs on the main thread before
// the destroy.
MainWindowRebuild main_window_rebuild(platform::PageHost& host,
                                      std::function<void()> save_placement,
                                      std::function<void(std::optional<std::string>)> show_portal);

// The calls on now, as `probe_calls` answers them: [{"app","via"[,"browser"]}]
// for the watch list and exceptions given. Blocking.
using CallsQuery = std::function<std::string(const std::vector<std::string>& watch,
                                             const std::vector<std::string>& exceptions)>;

// What `set_settings`, `list_microphones` and `probe_calls` reach; every
// pointer outlives the bodies. Without `shared` they answer that the
// program is still starting.
struct SettingsChangeParts {
  AppState* shared = nullptr;
  asio::thread_pool* blocking = nullptr;
  platform::PageEvents* events = nullptr;  // where "settings-changed" goes
  // Writes or removes the login item (blocking).
  std::function<Status(bool enabled)> launch_at_login;
  // Starts registering or releasing the record shortcut after the stored
  // settings on the blocking pool (not waited for).
  std::function<void()> register_record_shortcut;
  // Marks the log sent up to its last complete line (blocking); none:
  // nothing is marked.
  std::function<void()> skip_unsent_log;
  // A new service address signs out: the portal's website data is cleared
  // and the coach window closed.
  std::function<asio::awaitable<void>()> clear_portal_data;
  LayoutState* layout = nullptr;
  LoadingCover* cover = nullptr;
  MainWindowRebuild main;
  // The input devices' names (blocking); none: the sound server's.
  std::function<std::vector<std::string>()> microphones;
  CallsQuery calls;
};

// The text `set_settings` answers when the change applies but could not be
// kept; a login item that could not be set answers its own reason.
inline constexpr const char* kSettingsNotSaved =
    "Your settings apply now but could not be saved, so they are lost when Tessavon quits.";

Answer get_settings(const KeptFile<Settings>& settings);
// Makes the log folder when it is missing, then opens it.
Answer open_log_folder(const LogFolderOpener& opener);

// Checks, stores, saves and applies the whole settings object `value`;
// answers the settings as stored.
asio::awaitable<Answer> set_settings(const SettingsChangeParts& parts, nlohmann::json value);

// The entries of `exceptions` that are kept: trimmed, at most 80 characters,
// with a key of their own, at most 20.
std::vector<std::string> clean_exceptions(const std::vector<std::string>& exceptions);

// The microphone names in the order the Settings tab shows them: by their
// lower-case forms, then as written.
std::vector<std::string> microphones_in_order(std::vector<std::string> names);

asio::awaitable<Answer> list_microphones(const SettingsChangeParts& parts);
asio::awaitable<Answer> probe_calls(const SettingsChangeParts& parts);

// Registers the bodies above; `settings` and what `change` points at outlive
// `bodies`.
void add_settings_commands(CommandBodies& bodies, const KeptFile<Settings>& settings,
                           LogFolderOpener opener, SettingsChangeParts change = {});

}  // namespace tessavon::shell
