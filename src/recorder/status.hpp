#pragma once
// Publishing the recorder's status: after every change to the status block
// the recorder brings everything that shows it up to date in one pass: the
// speech-model fields, the capture shortcut, the tray's texts and icon, the
// floating bar, a DOM event in the portal and the event "recorder-state".
// The tray and the bar are touched only when their keys change.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "recorder_api/recorder_windows.hpp"
#include "recorder_api/snapshot.hpp"

namespace tessavon {

namespace platform {
class Tray;
}

struct AppState;
struct ModelStatus;

// The speech models' state as the snapshot shows it.
SnapshotModels snapshot_models(const ModelStatus& status);

// What the tray shows for one status.
struct TrayView {
  std::string toggle_text;
  bool toggle_enabled = false;
  bool auto_checked = true;
  std::string status_text;
  std::optional<std::string> update_text;  // none: the update entry is out of the menu
  std::string tooltip;
  bool badged = false;  // the icon with the red dot

  bool operator==(const TrayView&) const = default;
};

// The tray's texts for `block`.
TrayView tray_view(const RecorderSnapshot& block);

// Shows `view` in the tray: texts, check mark, tooltip, icon, and the update
// entry put in at position 1 or taken out. Main thread only; a change the
// tray refuses is skipped and the next one still made.
void apply_tray_view(platform::Tray& tray, const TrayView& view);

// The tray outlet of the publication: carries each view to the main thread
// without waiting for it, so the recorder never hangs on the tray. While a
// view waits there (the main loop is busy) a newer one takes its place: the
// tray shows the newest, never one the recorder has left behind. What waits
// when the main loop has ended is never shown, and nor is one that finds the
// tray gone.
std::function<void(const TrayView&)> tray_outlet(std::weak_ptr<platform::Tray> tray);

// The script that tells the portal whether a recording is under way.
std::string portal_recording_script(const RecorderSnapshot& block);

// Where the publication goes.
struct StatusOutlets {
  // Applies a tray view on the main thread; none when there is no tray.
  std::function<void(const TrayView&)> show_tray;
  // Starts `register_capture_shortcut` on the blocking pool.
  std::function<void()> start_capture_registration;
};

class StatusPublisher {
 public:
  // `windows` outlives the publisher.
  StatusPublisher(AppState& shared, StatusOutlets outlets, RecorderWindows& windows);

  // `publish_status`: never fails; each missing or failing outlet skips only
  // its own effect.
  void publish();

 private:
  struct TrayKey {
    bool signed_in;
    bool auto_record;
    RecorderPhase phase;
    std::optional<std::string> title;
    std::optional<std::string> waiting_code;
    std::optional<std::string> offered_version;
    ShortcutState shortcut;
    DownloadState::Kind download;
    bool notetaker_shown;
    bool held;
    std::optional<CallApp> first_call;
    bool operator==(const TrayKey&) const = default;
  };
  struct BarKey {
    std::optional<std::string> meeting;
    RecorderPhase phase;
    bool wanted;
    bool operator==(const BarKey&) const = default;
  };

  AppState& shared_;
  StatusOutlets outlets_;
  RecorderWindows& windows_;
  std::optional<TrayKey> tray_key_;
  std::optional<BarKey> bar_key_;
  // The last "recorder-state" sent: the same snapshot again is not sent,
  // since each one makes every page that shows it draw again.
  std::optional<std::string> sent_state_;
};

}  // namespace tessavon
