#include "state/app_state.hpp"

#include <utility>

namespace tessavon {

AppState::AppState(const std::filesystem::path& config_dir, std::filesystem::path models_dir,
                   asio::any_io_executor executor, Settings settings, LocalState state,
                   std::optional<Placement> placement)
    : settings(config_dir / kSettingsFile, settings),
      origin(portal_origin(settings.app_origin)),
      state(config_dir / kStateFile, std::move(state)),
      placement(config_dir / kPlacementFile, std::move(placement)),
      status(initial_snapshot(origin.borrow())),
      models_dir(std::move(models_dir)),
      update_wake(std::move(executor)) {}

std::shared_ptr<AppState> AppState::load(const std::filesystem::path& config_dir,
                                         std::filesystem::path models_dir,
                                         asio::any_io_executor executor) {
  // Saves cut short (the program killed mid-write) leave their temporaries.
  for (const char* name : {kSettingsFile, kStateFile, kPlacementFile}) {
    remove_kept_file_temporaries(config_dir / name);
  }
  return std::make_shared<AppState>(config_dir, std::move(models_dir), std::move(executor),
                                    read_settings(config_dir / kSettingsFile),
                                    read_local_state(config_dir / kStateFile),
                                    read_placement(config_dir / kPlacementFile));
}

std::string current_origin(const AppState& shared) {
  return shared.origin.borrow();
}

void refresh_origin(AppState& shared) {
  std::string fresh = portal_origin(settings_snapshot(shared).app_origin);
  shared.origin.modify([&fresh](std::string& origin) {
    if (origin == fresh) return false;
    origin = std::move(fresh);
    return true;
  });
}

void note_update_check_time(Guarded<std::optional<MonoTime>>& last_update_check, MonoTime moment) {
  last_update_check.set(moment);
}

bool focus_wakes_update_check(std::optional<MonoTime> last_check, MonoTime now) {
  return last_check && now - *last_check >= std::chrono::seconds(900);
}

void on_main_window_focus(AppState& shared, MonoTime now) {
  if (focus_wakes_update_check(shared.last_update_check.get(), now)) shared.update_wake.signal();
}

}  // namespace tessavon
