// The XDG autostart entry $XDG_CONFIG_HOME/autostart/com.tessavon.Desktop.desktop.

#include <glib.h>

#include "base/kept_file.hpp"
#include "platform/login_item.hpp"

namespace tessavon::platform {
namespace {

std::filesystem::path entry_path() {
  return std::filesystem::path(g_get_user_config_dir()) / "autostart" /
         "com.tessavon.Desktop.desktop";
}

}  // namespace

std::optional<std::string> desktop_exec_argument(std::string_view argument) {
  // Inside double quotes the characters " ` $ \ take a backslash; the string
  // escapes of the entry file then double every backslash, and "%" is
  // written "%%" so that it is never a field code.
  std::string out = "\"";
  for (char c : argument) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7f) return std::nullopt;
    switch (c) {
      case '"':
      case '`':
      case '$':
        out += "\\\\";
        out += c;
        break;
      case '\\':
        out += "\\\\\\\\";
        break;
      case '%':
        out += "%%";
        break;
      default:
        out += c;
    }
  }
  out += '"';
  return out;
}

std::optional<std::string> login_item_entry(std::string_view program) {
  if (program.empty() || program.front() != '/') return std::nullopt;
  // A desktop entry is UTF-8 text: GLib drops a key that is not, and the
  // entry then has no program to start.
  if (!g_utf8_validate(program.data(), static_cast<gssize>(program.size()), nullptr)) {
    return std::nullopt;
  }
  // GLib looks for the program of an Exec key before it reads "%%" as "%",
  // so it refuses an entry whose program's path holds a "%" (and the desktop
  // would never start it): such a path is not written at all.
  if (program.find('%') != std::string_view::npos) return std::nullopt;
  auto exec = desktop_exec_argument(program);
  if (!exec) return std::nullopt;
  return "[Desktop Entry]\n"
         "Type=Application\n"
         "Name=Tessavon\n"
         "Comment=Records your calls and writes their notes\n"
         "Exec=" +
         *exec +
         " --minimized\n"
         "Terminal=false\n"
         "X-GNOME-Autostart-enabled=true\n";
}

Status set_launch_at_login(bool enabled, const std::filesystem::path& program) {
  const auto path = entry_path();
  if (!enabled) {
    std::error_code error;
    std::filesystem::remove(path, error);
    if (error) {
      return fail(
          "Tessavon could not stop starting when you log in: its login item could not be "
          "removed (" +
          error.message() + ").");
    }
    return {};
  }
  const std::string program_text = program.string();
  if (program_text.find('%') != std::string::npos) {
    return fail(
        "Tessavon cannot start when you log in from a folder whose path holds a \"%\": move it "
        "to a folder without one.");
  }
  if (!g_utf8_validate(program_text.data(), static_cast<gssize>(program_text.size()), nullptr)) {
    return fail(
        "Tessavon cannot start when you log in from a folder whose name is not UTF-8 text: move "
        "it to a folder with a plain name.");
  }
  auto entry = login_item_entry(program_text);
  if (!entry) {
    return fail(
        "Tessavon could not be set to start when you log in: its program's path cannot be "
        "written into a login item.");
  }
  auto written = write_kept_file(path, *entry);
  if (!written) {
    return fail(
        "Tessavon could not be set to start when you log in: its login item could not be "
        "written (" +
        written.error() + ").");
  }
  return {};
}

bool launch_at_login_enabled() {
  std::error_code error;
  return std::filesystem::exists(entry_path(), error);
}

}  // namespace tessavon::platform
