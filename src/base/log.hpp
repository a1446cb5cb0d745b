#pragma once
// One logger per module, named by its target: the library name followed by
// the module path ("tessavon_desktop_lib::settings"). Every logger writes to
// the same sinks: the standard output from the start, the log file once the
// start-up adds it.

#include <memory>
#include <string_view>

#include <spdlog/spdlog.h>

namespace tessavon::log {

// The logger of `module` ("settings", "audio::engine", ...).
std::shared_ptr<spdlog::logger> get(std::string_view module);

// Lines of every logger also go to `sink` from now on (the log file, a test's capture).
void add_sink(spdlog::sink_ptr sink);
void remove_sink(const spdlog::sink_ptr& sink);

}  // namespace tessavon::log
