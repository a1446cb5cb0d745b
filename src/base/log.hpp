#pragma once
// One logger per module, named by its target: the library name followed by
// the module's name ("tessavon_desktop_lib::settings"). The rule for names:
// a subsystem whose log lines users and support already know by a target
// keeps it ("recorder", "shell", "auth", "audio::engine"; the start-up logs
// under the bare library name, module ""); any other module is named by its
// folder and file ("platform::tray", "base::task"). Every logger writes to
// the same sinks: the standard output from the start, the log file once the
// start-up adds it. Control characters (bidirectional ones too) in a message
// are escaped and a long message is cut, so that outside text (a service's
// error, a process name) cannot forge, turn or flood lines. The log file holds
// each line as soon as it is written; warnings and errors also flush the rest.

#include <cstddef>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include <spdlog/sinks/sink.h>
#include <spdlog/spdlog.h>

#include "base/result.hpp"

namespace tessavon::log {

// The logger of `module` ("settings", "audio::engine", ...; "" for the
// library's own target).
std::shared_ptr<spdlog::logger> get(std::string_view module);

// Lines of every logger also go to `sink` from now on (the log file, a test's capture).
void add_sink(spdlog::sink_ptr sink);
void remove_sink(const spdlog::sink_ptr& sink);

// A message as the sinks receive it: control characters escaped (a line feed
// becomes \n, ESC \x1b, a C1 or bidirectional control such as U+202E \u202e),
// cut after kMessageBytes bytes with a note of how much was left out.
inline constexpr std::size_t kMessageBytes = 8192;
std::string loggable(std::string_view message);

// The log file at `path`, appended to (made with mode 0600): a file that would
// grow past `max_bytes` starts afresh. A symbolic link or anything but a
// regular file there is refused (and logged), so the log never writes
// through a planted link. Not yet added as a sink.
Result<spdlog::sink_ptr> open_log_file(const std::filesystem::path& path, std::size_t max_bytes);

}  // namespace tessavon::log
