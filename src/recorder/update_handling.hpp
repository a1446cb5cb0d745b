#pragma once
// The recorder's side of a new version. The updater downloads and installs;
// the recorder decides when, so that an install (which closes and restarts
// the program) never cuts a call short: it announces a new version only
// while nothing records, turns Restart and update during a call into an
// install after the call, follows the website's Update now, keeps the
// status's `update` and `download` in step with the download, and lets
// recordings start again when an install fails.

#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "base/result.hpp"
#include "recorder/recorder_loop.hpp"
#include "recorder_api/commands.hpp"
#include "recorder_api/snapshot.hpp"

namespace tessavon {

// What Restart and update says before the download is there.
inline constexpr const char* kNotDownloaded = "The new version is not downloaded yet.";

// Whether `command` is `UpdateFound`, `UpdateProgress`, `InstallUpdate`,
// `UpdateFailed` or `UpdateNow`.
bool is_update_command(const RecorderCommand& command);

// Handles one of those five kinds, answering its reply slot when it has one.
asio::awaitable<void> handle_update_command(Recorder& recorder, RecorderCommand& command);

// Shows "Tessavon update" for the offered version once, and only while
// nothing records; the kept state remembers the version shown.
void announce_update(Recorder& recorder);

// Moves a pending Update now on by the download's state: starts the
// download, installs a finished one, or ends the request. Does nothing
// unless Update now is pending.
asio::awaitable<void> update_now_step(Recorder& recorder);

// Restart and update: installs a finished download now when the computer is
// free of calls (asking the call probe first), else once the call is over.
asio::awaitable<Status> install_pressed(Recorder& recorder);

// Shows the download as installing `version` and asks the updater to
// install it; an install that cannot begin fails at once.
void install_waiting_update(Recorder& recorder, const std::string& version, bool after_call);

// Whether going from `before` to `after` changes what the pages show.
bool download_changed(const DownloadState& before, const DownloadState& after);

}  // namespace tessavon
