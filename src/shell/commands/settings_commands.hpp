#pragma once
// The settings' commands: `get_settings`, and the Settings tab's
// `open_log_folder`. `set_settings` and `list_microphones` come with their
// bodies here.

#include <filesystem>
#include <functional>

#include "base/kept_file.hpp"
#include "shell/commands/command_table.hpp"
#include "state/settings.hpp"

namespace tessavon::shell {

// Where the log folder is, and how a folder is opened on the desktop.
struct LogFolderOpener {
  std::function<Result<std::filesystem::path>()> log_folder;
  std::function<Status(const std::filesystem::path&)> open_folder;
};

Answer get_settings(const KeptFile<Settings>& settings);
// Makes the log folder when it is missing, then opens it.
Answer open_log_folder(const LogFolderOpener& opener);

// Registers the bodies above; `settings` outlives `bodies`.
void add_settings_commands(CommandBodies& bodies, const KeptFile<Settings>& settings,
                           LogFolderOpener opener);

}  // namespace tessavon::shell
