#pragma once
// The program's entry and its wiring: `run` installs the panic hook, reads the
// command line, adds the desktop facilities, builds the application context
// and runs the application; `setup` runs once when the main loop is ready. It
// reads the kept files and the sign-in token, builds the shared state, settles
// the outcome of a just-installed update, builds the tray, adds the optional
// facilities, starts the background tasks and decides what the user sees first.

#include <exception>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "core/deep_link.hpp"
#include "app/tray.hpp"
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

// "Tessavon 0.1.24 starting" with " (minimized)" when minimized.
std::string starting_line(bool minimized);

// The notice of an update that waited for a call.
struct Notice {
  std::string title;
  std::string body;
};
Notice update_notice(std::string_view running);

// ---- the sign-in token at start ------------------------------------------------

// What the credential store answered.
// ---- what the start needs of other parts ------------------------------------

struct StartFolders {
  std::filesystem::path config;
  std::filesystem::path data;
  std::filesystem::path models;
};

// The later parts the start wires in; each missing hook is a step that does
// nothing yet.
struct StartParts {
  // The folders (configuration, then local data); an error stops the program.
  std::function<Result<StartFolders>()> folders;
  // Reads the kept files silently and builds the shared application state
  // with the recorder's command channel.
  std::function<void(const StartFolders&)> build_shared;
  // Reads the sign-in token from the credential store into the shared state,
  // before anything uses it.
  std::function<void()> read_token;
  // Clears `update_from` from the kept state and saves it; gives what it held.
  std::function<std::optional<UpdateFromFields>()> take_update_from;
  // The normalised service origin.
  std::function<std::string()> origin;
  // Takes the links (the process's own, unless a test says otherwise).
  LinkTaker* links = &process_link_taker();
  // Makes the tray icon (the desktop's, unless a test says otherwise).
  TrayMaker make_tray = platform::make_tray;
  // What the tray's clicks reach.
  std::function<TrayActions()> tray_actions;
  // Asks the recorder to quit (saving a running recording); false when the
  // command cannot be sent, and the program then ends at once.
  std::function<bool()> send_quit;
  // Told the tray once it is built (main thread), before any task starts.
  std::function<void(platform::Tray*)> tray_built;
  // Optional facilities: an error is logged and the program goes on.
  std::function<Status()> add_shortcuts;
  std::function<Status()> add_updater;
  // The background tasks, started in this order.
  std::function<void()> recorder_loop;
  std::function<void()> retry_pending_ends;
  std::function<void()> update_check_task;
  std::function<void()> ship_logs;  // only started when it has its paths
  std::function<void()> download_speech_model;
  std::function<void()> register_record_shortcut;  // on the blocking pool
  // Window "main": shown at an address (none: the dashboard).
  std::function<void(std::optional<std::string>)> show_portal;
  // A link handed over after the start link, each as its own task.
  std::function<void(std::string)> open_link;
  // The notice of an update that waited for a call.
  std::function<void(const Notice&)> notify;
};

// Whether the updater was added (read by the update download).
bool updater_ready();

// The start-up's setup step, on the main thread; `arguments` are the first
// launch's (program path first); `on_menu` takes the tray's clicks. Gives the
// tray it built, or the error that stops the program.
Result<TrayState> setup(const std::vector<std::string>& arguments, bool minimized,
                        const std::optional<platform::RgbaImage>& window_icon,
                        platform::MenuHandler on_menu, StartParts& parts);

// What a later launch's arguments ask of this one: every tessavon link goes
// to the link handler, and the window shows unless the arguments are exactly
// one link.
void on_second_launch(const std::vector<std::string>& arguments, StartParts& parts);

// The completion of a background task: a task that failed is logged as a
// panic and ends alone; the program goes on.
void on_task_end(std::exception_ptr failure);

// ---- the application context ------------------------------------------------

// Of the application context the start-up uses only the default window icon.
struct AppContext {
  std::optional<platform::RgbaImage> window_icon;  // 32 by 32 RGBA
};

// The context with the icon built into the program.
Result<AppContext> build_app_context();

// Decodes a PNG into RGBA bytes.
Result<platform::RgbaImage> decode_png_rgba(std::string_view png);

// ---- the entry ----------------------------------------------------------------

// The program: runs until it quits and gives the exit status.
int run(int argc, char** argv);

}  // namespace tessavon
