#pragma once
// The application root: one `App` owns the run time, the shared state, the
// recorder (its channel, loop task and ports), the tray, the global shortcuts
// and log shipping, as members built in the order they are declared. The
// start-up (app/startup.cpp) builds it when the main loop is ready and runs
// its start; what later modules bring (the windows, the updater, the speech
// models) reaches it through the small interfaces below, whose inert forms do
// what this build does without them.

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include <spdlog/common.h>

#include "app/capture_room.hpp"
#include "app/startup.hpp"
#include "app/tray.hpp"
#include "base/result.hpp"
#include "base/runtime.hpp"
#include "base/task.hpp"
#include "context/app_context.hpp"
#include "local_asr/model_download.hpp"
#include "meeting_apps/call_probe.hpp"
#include "platform/global_shortcuts.hpp"
#include "recorder/call_watch.hpp"
#include "recorder/recorder_loop.hpp"
#include "recorder/status.hpp"
#include "recorder_api/commands.hpp"
#include "recorder_api/updater.hpp"
#include "service/token_store.hpp"
#include "shell/bar_seal.hpp"
#include "shell/commands/auth_commands.hpp"
#include "shell/commands/command_table.hpp"
#include "shell/commands/settings_commands.hpp"
#include "shell/commands/update_commands.hpp"
#include "shell/page_shell.hpp"
#include "shell/window_place.hpp"
#include "shell/windows/bar_window.hpp"
#include "shell/windows/coach_window.hpp"
#include "shell/windows/main_window.hpp"
#include "shell/windows/resume_window.hpp"
#include "state/app_state.hpp"
#include "state/deep_link.hpp"
#include "update/updater.hpp"

namespace tessavon {

// ---- what later modules bring -----------------------------------------------

// Window "main" as the App's parts reach it (shell/windows/main_window.hpp).
using shell::MainWindowHost;

// A background task that a test puts in place of the App's own (the
// retries of pending meeting ends, the speech-model download).
class LaterTask {
 public:
  virtual ~LaterTask() = default;
  virtual void start() = 0;
};

// The pages' question "which calls are on now": a probe of its own from
// `make` for each question, its facts as JSON. Blocking.
shell::CallsQuery calls_query(CallProbeMaker make);

// ---- the root -----------------------------------------------------------------

// What the App is built from: its folders and files, and the desktop it
// talks to (the real one unless a test says otherwise).
struct AppConfig {
  StartFolders folders;            // configuration, local data, models
  std::filesystem::path log_path;  // the log file log shipping reads
  // The service origin the portal's grants name; empty: the build's default
  // origin (a test's own stand-in service otherwise).
  std::string grants_origin;

  LinkTaker* links = &process_link_taker();
  TrayMaker make_tray = platform::make_tray;
  std::function<Result<std::shared_ptr<platform::GlobalShortcuts>>(platform::KeyPressHandler,
                                                                   std::stop_token)>
      make_shortcuts = platform::make_global_shortcuts;
  CredentialOpener open_credentials = platform::open_credential_entry;
  // None: the App's own window "main".
  std::unique_ptr<MainWindowHost> main_window;
  // None: the App's own updater (update/updater.hpp), with `update`'s site,
  // schedule and browser.
  std::unique_ptr<Updater> updater;
  update::UpdaterOptions update;
  // None: the App's own retries of pending meeting ends.
  std::unique_ptr<LaterTask> pending_ends;
  // The speech-model download: none runs the App's own task, which fetches
  // the models of `model_download` (the build's site and table by default).
  std::unique_ptr<LaterTask> speech_models;
  local_asr::ModelDownloadOptions model_download;
  // The call watch's probe: the desktop's sound and window servers.
  CallProbeMaker make_call_probe = desktop_call_probe;
};

class App {
 public:
  // Builds the run time, reads the kept files into the shared state and
  // opens the recorder's command channel; nothing runs yet.
  explicit App(AppConfig config);
  // Stops the run time (waiting for it) before the members it serves go.
  ~App();
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  // The start, on the main thread (app/startup.cpp), in two steps. At once:
  // the pages' shell, the outcome of an update and the tray; an error there
  // stops the program. Then, back on the main loop once the stored sign-in
  // token has been read (the keyring may take long: its unlock prompt waits
  // for the user), the optional facilities, the background tasks and what
  // the user sees first, and `started` is called. Tray clicks and later
  // launches that come in between wait for that second step. `arguments`
  // are the first launch's.
  Status start(const std::vector<std::string>& arguments, bool minimized,
               const std::optional<platform::RgbaImage>& window_icon,
               std::function<void()> started = {});
  // Whether the start's second step has run.
  bool started() const { return finished_; }

  // A later launch: every tessavon link goes to the link handler, and the
  // window shows unless the arguments are exactly one link.
  void second_launch(const std::vector<std::string>& arguments);

  // Closes the live-coaching window and forgets its meeting (a sign-in
  // change, a sign-out, another service address); from any thread.
  void close_coach();

  // Asks the recorder to quit (it saves a running recording); false when the
  // command cannot be sent.
  bool send_quit();

  // The program is ending: the window placement is written.
  void on_exit();

  // Drops the tray, ends the waits for the main loop and stops the run
  // time's threads, waiting at most `bound`; false when work did not end in
  // time (the program then ends without it).
  bool stop(std::chrono::milliseconds bound);

  AppState& shared() { return *shared_; }
  Runtime& runtime() { return *runtime_; }
  const platform::Tray* tray() const { return tray_.tray.get(); }
  // Screen moments: the road, its slot and window "capture" (built at the start).
  CaptureRoom* capture() { return capture_.get(); }
  // Window "main" (the App's own once the start has built it, or a test's).
  MainWindowHost& main_window();
  bool updater_ready() const { return updater_ready_; }

 private:
  TrayActions tray_actions();
  void open_panel_task();
  void open_link(std::string link);
  void start_recorder_loop();
  void start_log_shipping();
  void start_speech_models();
  void start_pending_ends();
  void register_record_shortcut_later();
  Status start_pages();
  void begin_token_read();
  void on_token_read();
  void finish_start();
  // Runs `job` now once the start has finished, or keeps it for the finish.
  void when_started(std::function<void()> job);
  shell::UpdateCommandParts update_command_parts();
  shell::SettingsChangeParts settings_change_parts(
      std::function<void(std::optional<std::string>)> show_portal, shell::PortalSite portal);

  // Declared first so that it goes last: the destructor shuts it down first
  // (its tasks go while every member they use is there), and the strands and
  // timers that members still hold unhook from it before it is destroyed.
  // One worker: the program's tasks wait far more than they compute, and with
  // two every timer or socket event woke both (Asio hands the event's handler
  // to one and wakes the other to watch the sockets in its place, and a post
  // from a running handler woke the idle one again).
  std::optional<Runtime> runtime_{std::in_place, 1u};
  // Requested as the App ends, before the run time's threads are waited
  // for: a blocking job that waits for a busy main loop with no bound (a
  // shortcut's grab, window "capture" for a moment) gives up then, and its
  // job never runs.
  std::stop_source ending_;
  AppConfig config_;
  std::shared_ptr<AppState> shared_;
  // The stored sign-in token's read, begun with the App: the credential
  // store answers while the start goes on, up to the first step that needs
  // the token. The read holds the token store until it ends.
  std::future<Status> token_read_;
  // The start's second step: what it needs from the first, until it runs.
  struct StartRest {
    std::vector<std::string> arguments;
    bool minimized = false;
    UpdateOutcome outcome = UpdateOutcome::None;
    std::function<void()> started;
  };
  std::optional<StartRest> start_rest_;  // main thread only, as are the three below
  bool token_read_ended_ = false;
  bool finished_ = false;
  std::vector<std::function<void()>> held_until_started_;
  // Gone with the App: a main-loop job queued by the token read's end checks
  // it before touching the App.
  std::shared_ptr<int> alive_ = std::make_shared<int>(0);
  // Where window "main" was left: read at its build, saved after its moves.
  std::optional<shell::WindowPlacement> placement_;
  std::optional<CommandReceiver> recorder_inbox_;  // handed to the loop at its start
  // The pages' shell: the application context (permission table, embedded
  // pages), the page commands' bodies and the shell; built at the start.
  std::optional<context::AppContext> context_;
  shell::CommandBodies commands_;
  std::unique_ptr<shell::PageShell> pages_;
  // Window "main": its layout, placement, portal steering, close notice and
  // loading cover (declared after the pages it announces to, so it goes
  // first); built at the start.
  std::unique_ptr<shell::MainWindow> main_window_;
  // Window "resume", the "Back to your work" card; built with window "main".
  std::unique_ptr<shell::ResumeWindow> resume_window_;
  // The floating bar and the mark its Hide leaves (which outlives it).
  BarDismissal bar_dismissal_;
  std::unique_ptr<shell::BarWindow> bar_;
  std::optional<shell::BarSeal> bar_seal_;  // whether the bar may show the mascot
  std::unique_ptr<shell::CoachWindow> coach_;
  // Screen moments and window "capture" (what the recorder and the
  // capture page reach).
  std::unique_ptr<CaptureRoom> capture_;
  // The website's look (`website_dark`).
  std::atomic<bool> website_dark_{false};
  // The recorder's ports that the App owns (the updater is the config's).
  std::unique_ptr<RecorderWindows> windows_;
  std::unique_ptr<Account> account_;
  std::unique_ptr<Notices> notices_;
  std::unique_ptr<SlideWatching> slides_;
  TrayState tray_;
  std::shared_ptr<platform::GlobalShortcuts> shortcuts_;
  bool updater_ready_ = false;
  TaskHandle recorder_loop_;
  TaskHandle log_shipping_;
  TaskHandle speech_models_;
  TaskHandle pending_ends_;
};

}  // namespace tessavon
