#pragma once
// The desktop application: one instance per user, the main loop, signals
// and the program's own exits. On Linux a GtkApplication on the X11 back end,
// with a lock file so that a second copy never runs where there is no
// session bus to find the first.

#include <functional>
#include <string>
#include <vector>

#include "base/result.hpp"

namespace tessavon::platform {

struct AppHandlers {
  // The first launch, once the main loop is ready, with its arguments
  // (program path first). An error stops the program.
  std::function<Status(const std::vector<std::string>& arguments)> on_ready;
  // A later launch handed its arguments (program path first) and its
  // working folder to this one; the later launch then ends.
  std::function<void(const std::vector<std::string>& arguments, const std::string& cwd)>
      on_second_launch;
  // SIGTERM or SIGINT (logout, shutdown, Ctrl+C): ask for a clean quit.
  std::function<void()> on_quit_signal;
  // The main loop is about to end.
  std::function<void()> on_exit;
};

// Runs the application and gives the process's exit status. Closing the last
// window does not end it; only `quit_app` does (or a second signal, at once).
// A launch that finds the program already running hands over and gives 0.
int run_app(const std::string& app_id, int argc, char** argv, AppHandlers handlers);

// Ends the main loop with `code` as the exit status; from any thread.
void quit_app(int code);

// The program's own absolute path.
std::string program_path();

}  // namespace tessavon::platform
