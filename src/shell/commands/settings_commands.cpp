#include "shell/commands/settings_commands.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <system_error>

namespace tessavon::shell {

Answer get_settings(const KeptFile<Settings>& settings) {
  return settings_to_json(settings.snapshot());
}

Answer open_log_folder(const LogFolderOpener& opener) {
  if (!opener.log_folder || !opener.open_folder) return fail(kNotStartedSentence);
  auto folder = opener.log_folder();
  if (!folder) return fail(folder.error());
  std::error_code ignored;
  std::filesystem::create_directories(*folder, ignored);
  struct stat info {};
  if (::stat(folder->c_str(), &info) != 0) {
    return fail(std::string("The log folder cannot be read: ") + std::strerror(errno) + ".");
  }
  if (auto opened = opener.open_folder(*folder); !opened) return fail(opened.error());
  return std::string("null");
}

void add_settings_commands(CommandBodies& bodies, const KeptFile<Settings>& settings,
                           LogFolderOpener opener) {
  bodies.add(sync_command("get_settings"),
             [&settings](const CommandArgs&) { return get_settings(settings); });
  bodies.add(sync_command("open_log_folder"),
             [opener = std::move(opener)](const CommandArgs&) { return open_log_folder(opener); });
}

}  // namespace tessavon::shell
