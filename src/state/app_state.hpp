#pragma once
// The one record through which every command body, handler and background
// task reaches the settings, the kept state, the window placement and the
// rest of what the application shares. Each field has its own lock, so that
// no caller waits on an unrelated one.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <boost/asio/any_io_executor.hpp>

#include "base/guarded.hpp"
#include "base/kept_file.hpp"
#include "base/wake_signal.hpp"
#include "base/watch.hpp"
#include "recorder_api/commands.hpp"
#include "recorder_api/model_status.hpp"
#include "recorder_api/snapshot.hpp"
#include "service/live.hpp"
#include "service/token_store.hpp"
#include "state/local_state.hpp"
#include "state/placement.hpp"
#include "state/resume_card.hpp"
#include "state/settings.hpp"

namespace tessavon {

using MonoTime = std::chrono::steady_clock::time_point;

// The kept files in the configuration folder.
inline constexpr const char* kSettingsFile = "settings.json";
inline constexpr const char* kStateFile = "state.json";
inline constexpr const char* kPlacementFile = "window.json";

// The live transcript the pages are shown, with the number of its lines
// that belong to earlier sessions of the same call, under their own lock.
struct LiveShared {
  std::mutex lock;
  LiveTranscript transcript;
  std::size_t mark = 0;
};

struct AppState {
  // Built from values already read; `executor` is the run time's, where the
  // update check's wake-up signal lives.
  AppState(const std::filesystem::path& config_dir, std::filesystem::path models_dir,
           asio::any_io_executor executor, Settings settings, LocalState state,
           std::optional<Placement> placement);

  // Reads settings.json, state.json and window.json from `config_dir` (each
  // unreadable file gives its defaults, silently) and builds the record.
  static std::shared_ptr<AppState> load(const std::filesystem::path& config_dir,
                                        std::filesystem::path models_dir,
                                        asio::any_io_executor executor);

  AppState(const AppState&) = delete;
  AppState& operator=(const AppState&) = delete;

  KeptFile<Settings> settings;
  // The normalised service origin (`portal_origin` of the settings'
  // `app_origin`), read here by everyone who talks to the service; kept
  // current by `change_settings`.
  WatchSender<std::string> origin;
  KeptFile<LocalState> state;
  // Whether a failed write of `state` has been told to the user since a
  // write of it last worked (`save_local_state`).
  std::atomic<bool> state_failure_told{false};
  PlacementFile placement;
  // The sign-in token; memory only until the start-up hands it the
  // credential-store entry (`TokenStore::adopt`).
  TokenStore token{nullptr, std::nullopt};
  // The recorder's command sender, which every sender clones; the start-up
  // puts the channel's first sender here. The loop ends when it is dropped.
  CommandSender commands{nullptr};
  // The recorder's status block, built with the start values for the
  // settings' service origin. The live transcript joins this record with
  // the recorder's later parts.
  StatusBlock status;
  LiveShared live;
  Guarded<ModelStatus> model_status;
  const std::filesystem::path models_dir;
  Guarded<std::optional<MonoTime>> last_update_check;
  WakeSignal update_wake;
  // The "Back to your work" card's one slot (`state/resume_card`).
  Guarded<std::optional<ResumeCard>> resume_card;
};

// The service origin every request goes to.
std::string current_origin(const AppState& shared);

// Normalises the settings' `app_origin` again into `shared.origin`; its
// receivers wake only when it changed.
void refresh_origin(AppState& shared);

// Changes the kept settings with `change(Settings&)`, saves them and
// refreshes the origin: the one way a setting changes while the program runs.
// The change holds in memory whether or not the file could be written; the
// outcome of the save is given back.
template <class F>
Status change_settings(AppState& shared, F&& change) {
  shared.settings.change(std::forward<F>(change));
  Status saved = save_settings(shared.settings);
  refresh_origin(shared);
  return saved;
}

// Notes when the update manifest was last read.
void note_update_check_time(Guarded<std::optional<MonoTime>>& last_update_check, MonoTime moment);

// Whether the main window gaining focus at `now` should wake the update
// check: only when there was a check and it is 900 s old or older.
bool focus_wakes_update_check(std::optional<MonoTime> last_check, MonoTime now);

// The main window gained focus: wakes the update check when the rule above
// says so.
void on_main_window_focus(AppState& shared, MonoTime now);

}  // namespace tessavon
