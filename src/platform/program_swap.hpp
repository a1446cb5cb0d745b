#pragma once
// The system steps of installing an update: two folders exchanged in one
// step, the program started again in the same process, and the watchdog
// that puts the previous copy back when the new one does not start.

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/result.hpp"

namespace tessavon::platform {

// Exchanges the folders `a` and `b` (on one file system) in one step: either
// both names point at the other's folder afterwards or nothing changed.
// Gives 0 or the system's error number.
int exchange_folders(const std::filesystem::path& a, const std::filesystem::path& b);

// Runs `program` with `arguments` (no shell; nothing on its input) and gives
// what it printed on its output (at most 4,096 bytes) once it has ended
// with status 0. The error says why not: it could not be started, it ended
// otherwise, or it did not end within `within` (it is then killed).
Result<std::string> program_output(const std::filesystem::path& program,
                                   const std::vector<std::string>& arguments,
                                   std::chrono::milliseconds within);

// A restart into a newly installed copy.
struct RestartPlan {
  std::filesystem::path root;      // the installed folder, now the new copy
  std::filesystem::path previous;  // where the previous copy is kept meanwhile
};

// Asks for the program to be started again from `<root>/bin/tessavon` once
// the main loop has ended and the application has let go of its
// single-instance name and lock.
void request_restart(RestartPlan plan);

// After the main loop: when a restart was asked for, starts a watchdog (the
// previous copy's program, in a process of its own) and replaces this
// process's image with the new program, handed `arguments` (the first is
// replaced by the program's path); the process id stays. When the new
// program ends or does not confirm its start in time, the watchdog
// exchanges the folders back, removes the new copy and starts the previous
// one, telling it the version that did not start (`take_put_back_version`);
// once it confirms, the watchdog removes the previous copy. Returns
// only when there was nothing to do (0) or the new program could not be
// started (the system's error number; the watchdog then puts the previous
// copy back).
int restart_if_requested(std::vector<std::string> arguments);

// The argument that makes the program a watchdog (given first after the
// program's path).
inline constexpr const char* kWatchdogFlag = "--watch-update-start";
// Runs the watchdog described by `arguments` (as `restart_if_requested`
// gives them) and gives the exit status; when the start failed, it replaces
// its image with the previous program instead.
int run_watchdog(const std::vector<std::string>& arguments,
                 std::chrono::seconds confirm_within = std::chrono::seconds(60));

// Early in a start: takes the watchdog's line out of the environment, so
// that nothing the program starts inherits it. Whether one watches.
bool take_start_watch();
// Early in a start: when the watchdog has just put this copy back because
// the new one did not start, the new one's version (empty when it could not
// be read). Taken out of the environment, so that it is told once.
std::optional<std::string> take_put_back_version();
// Whether a watchdog watches this start: it waits for the confirmation,
// and once it has it, removes the previous copy.
bool start_is_watched();
// Tells a watching watchdog that this start succeeded.
void confirm_start();

}  // namespace tessavon::platform
