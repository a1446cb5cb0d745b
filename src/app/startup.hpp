#pragma once
// The program's start-up: `run` installs the panic hook, reads the command
// line, adds the log file and the notifier, builds the application context
// and runs the application; when the main loop is ready it builds the `App`
// (app/app.hpp) and runs its start (`App::start`, in startup.cpp), which
// reads the sign-in token, settles the outcome of a just-installed update,
// builds the tray, adds the optional facilities, starts the background tasks
// and decides what the user sees first. The start's decisions are the plain
// functions below.

#include <exception>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "platform/tray.hpp"

namespace tessavon {

// ---- decisions of the start -------------------------------------------------

// What `update_from` of the kept state says about this start.
enum class UpdateOutcome { None, Installed, InstalledAfterCall, NotInstalled };

// The fields of the kept state's `update_from`.
struct UpdateFromFields {
  std::string version;  // the version running when the install began
  std::string to;       // the version being installed
  bool after_call = false;
};

// Installed: `to` is empty or the running version, `version` is not the
// running version, and not both are empty. Any other `update_from` did not
// install.
UpdateOutcome update_outcome(const std::optional<UpdateFromFields>& from, std::string_view running);

// The line the start logs about the outcome; none without `update_from`.
std::optional<std::string> update_outcome_line(UpdateOutcome outcome,
                                               std::string_view from_version);

// What the start shows.
enum class StartView {
  PortalAtLink,  // window "main" at the start link's page
  Portal,        // window "main"
  TrayOnly,      // nothing but the tray
  UpdateNotice,  // no window; the notice that the update waited for a call
};
StartView decide_start(bool has_start_link, UpdateOutcome outcome, bool minimized);

// True when any argument is exactly "--minimized".
bool minimized_flag(const std::vector<std::string>& arguments);

// What the command line asks for, read before anything starts (no display,
// no log): the options are "--minimized", "--version" and "--help" (or
// "-h"); any other word that begins with "-" is refused; other words are
// links, handed on. An update's watchdog start is a start.
enum class CommandLineAsk { Start, Help, Version, Refused };
struct CommandLineReading {
  CommandLineAsk ask = CommandLineAsk::Start;
  std::string refused;  // the word refused
};
CommandLineReading read_command_line(const std::vector<std::string>& arguments);

// What `--help` prints, and a refused command line after its reason.
std::string usage_text();

// "Tessavon {version} starting" with " (minimized)" when minimized.
std::string starting_line(bool minimized);

// The notice of an update that waited for a call.
struct Notice {
  std::string title;
  std::string body;
};
Notice update_notice(std::string_view running);
// The notice of an update that did not start, so that the previous version
// (`running`) was put back; `failed` is the version that did not start
// (empty when unknown).
Notice put_back_notice(std::string_view failed, std::string_view running);

// ---- the folders of the start ----------------------------------------------------

struct StartFolders {
  std::filesystem::path config;
  std::filesystem::path data;
  std::filesystem::path models;
};

// The desktop's folders: configuration, then local data; models is the
// "models" folder in the local data folder. An error stops the program.
Result<StartFolders> start_folders();

// The completion of a background task: a task that failed is logged as a
// panic and ends alone; the program goes on.
void on_task_end(std::exception_ptr failure);

// ---- the icons of the start ---------------------------------------------------

// What the start-up takes from the program's own data before the App: the
// default window icon, which the tray shows too.
struct StartIcons {
  std::optional<platform::RgbaImage> window_icon;  // 32 by 32 RGBA
};

// The icons built into the program.
Result<StartIcons> build_start_icons();

// Decodes a PNG into RGBA bytes.
Result<platform::RgbaImage> decode_png_rgba(std::string_view png);

// ---- the entry ----------------------------------------------------------------

class App;
struct AppConfig;

// What a test's link of the program changes: the App's configuration before
// the App is built, and a look at the App once it has started.
struct RunHooks {
  std::function<void(AppConfig&)> configure;
  std::function<void(App&)> started;
};

// The program: runs until it quits and gives the exit status.
int run(int argc, char** argv, RunHooks hooks = {});

}  // namespace tessavon
