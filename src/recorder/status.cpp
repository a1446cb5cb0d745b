#include "recorder/status.hpp"

#include <atomic>
#include <mutex>
#include <optional>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/unicode.hpp"
#include "platform/main_thread.hpp"
#include "platform/tray.hpp"
#include "recorder/shortcut.hpp"
#include "state/app_state.hpp"
#include "state/settings.hpp"

namespace tessavon {
namespace {

// Titles in the tray's menu and tooltip: about 80 characters at most.
constexpr std::size_t kTrayTitleChars = 80;

// A title as the tray shows it: its first characters, with "…" when cut.
std::string tray_title(std::string_view text) {
  return cut_text(text, kTrayTitleChars);
}

std::string status_text(const RecorderSnapshot& b) {
  if (!is_busy(b.phase) && b.notetaker) return "Your notetaker is recording";
  switch (b.phase) {
    case RecorderPhase::Idle:
      // The status strip's order: a held call and a call seen come before
      // the watching.
      if (!b.signed_in) return "Not signed in";
      if (!b.auto_record) return "Not watching for calls";
      if (b.held) return "Leaving this call alone";
      if (!b.calls.empty()) {
        return fmt::format("{} call seen", call_app_display_name(b.calls.front().app));
      }
      return "Watching for calls";
    case RecorderPhase::Detected:
      return fmt::format("{} call seen", b.app ? call_app_display_name(*b.app) : "A");
    case RecorderPhase::Waiting: {
      const std::string code = b.waiting ? b.waiting->code : "";
      if (code == "notetaker_recording" || code == "notetaker_joining") {
        return "Waiting for your notetaker";
      }
      if (code == "meeting_in_progress") return "Waiting for your other recording";
      return "Waiting to record";
    }
    case RecorderPhase::Starting:
      return "Starting the recording";
    case RecorderPhase::Recording:
      return fmt::format("Recording: {}", tray_title(b.title.value_or("call")));
    case RecorderPhase::Stopping:
      return "Saving the recording";
  }
  return "Watching for calls";
}

std::optional<std::string> update_text(const RecorderSnapshot& b) {
  if (is_busy(b.phase) || !b.update) return std::nullopt;
  using Kind = DownloadState::Kind;
  switch (b.download.kind) {
    case Kind::None:
    case Kind::Website:
    case Kind::Failed:
      return fmt::format("Download Tessavon {}", b.update->version);
    case Kind::Checking:
    case Kind::Downloading:
      return fmt::format("Downloading Tessavon {}", b.update->version);
    case Kind::Ready:
      return fmt::format("Tessavon {} is ready to install", b.download.version);
    case Kind::AfterCall:
      return fmt::format("Tessavon {} installs after your call", b.download.version);
    case Kind::Installing:
      return "Updating Tessavon";
  }
  return std::nullopt;
}

}  // namespace

SnapshotModels snapshot_models(const ModelStatus& status) {
  SnapshotModels models;
  models.fast_ready = status.fast_ready;
  models.accurate_ready = status.accurate_ready;
  if (status.downloading) {
    models.downloading = std::make_pair(status.downloading->received, status.downloading->total);
  }
  models.error = status.error;
  models.unsupported = status.unsupported;
  return models;
}

TrayView tray_view(const RecorderSnapshot& b) {
  TrayView view;
  const bool shortcut_on = b.shortcut == ShortcutState::On;
  if (is_busy(b.phase)) {
    view.toggle_text = shortcut_on ? fmt::format("Stop recording ({} twice)", kRecordShortcutText)
                                   : "Stop recording";
  } else {
    view.toggle_text =
        shortcut_on ? fmt::format("Start recording ({})", kRecordShortcutText) : "Start recording";
  }
  switch (b.phase) {
    case RecorderPhase::Recording:
      view.toggle_enabled = true;
      break;
    case RecorderPhase::Starting:
    case RecorderPhase::Stopping:
      view.toggle_enabled = false;
      break;
    default:
      view.toggle_enabled = b.signed_in;
  }
  view.auto_checked = b.auto_record;
  view.status_text = status_text(b);
  view.update_text = update_text(b);
  view.tooltip = fmt::format("Tessavon: {}", view.status_text);
  view.badged = is_busy(b.phase);
  return view;
}

void apply_tray_view(platform::Tray& tray, const TrayView& view) {
  tray.set_text("toggle", view.toggle_text);
  tray.set_enabled("toggle", view.toggle_enabled);
  tray.set_checked("auto", view.auto_checked);
  tray.set_text("status", view.status_text);
  bool listed = false;
  for (const auto& entry : tray.entries()) listed = listed || entry.id == "update";
  if (view.update_text) {
    tray.set_text("update", *view.update_text);
    if (!listed) tray.insert_entry("update", 1);
  } else if (listed) {
    tray.remove_entry("update");
  }
  tray.set_tooltip(view.tooltip);
  tray.show_badged(view.badged);
}

std::function<void(const TrayView&)> tray_outlet(std::weak_ptr<platform::Tray> tray) {
  if (tray.expired()) return {};
  // The newest view not yet shown; a hop is queued while it is set.
  struct Pending {
    std::mutex lock;
    std::optional<TrayView> view;  // under lock
  };
  auto pending = std::make_shared<Pending>();
  return [tray, pending](const TrayView& view) {
    {
      std::lock_guard guard(pending->lock);
      const bool queued = pending->view.has_value();
      pending->view = view;
      if (queued) return;  // the queued hop shows this one
    }
    platform::run_on_main([tray, pending] {
      std::optional<TrayView> newest;
      {
        std::lock_guard guard(pending->lock);
        newest.swap(pending->view);
      }
      // The tray goes on the main thread too: a hop queued before it went
      // finds it gone here.
      auto shown = tray.lock();
      if (newest && shown) apply_tray_view(*shown, *newest);
    });
  };
}

// ---- the portal and the bar ----------------------------------------------------

std::string portal_recording_script(const RecorderSnapshot& b) {
  nlohmann::ordered_json detail;
  detail["recording"] = is_busy(b.phase);
  detail["session_id"] = b.session_id ? nlohmann::ordered_json(*b.session_id) : nullptr;
  detail["started_at"] = b.started_at ? nlohmann::ordered_json(*b.started_at) : nullptr;
  return fmt::format(
      "window.dispatchEvent(new CustomEvent('tessavon-desktop-recording', {{ detail: {} }}))",
      detail.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

// ---- publish_status --------------------------------------------------------------

StatusPublisher::StatusPublisher(AppState& shared, StatusOutlets outlets, RecorderWindows& windows)
    : shared_(shared), outlets_(std::move(outlets)), windows_(windows) {}

void StatusPublisher::publish() {
  // 1. Models and copy; the two locks are never held together.
  const auto models = snapshot_models(shared_.model_status.get());
  const RecorderSnapshot b = shared_.status.change([&](RecorderSnapshot& block) {
    block.models = models;
    return block;
  });

  // 2. Capture shortcut.
  const bool shortcut_enabled = settings_snapshot(shared_).shortcut_enabled;
  bool wanted = false;
  switch (b.phase) {
    case RecorderPhase::Recording:
      wanted = b.session_id && shortcut_enabled;
      break;
    case RecorderPhase::Starting:
    case RecorderPhase::Stopping:
      wanted = false;
      break;
    default:
      wanted = b.notetaker && shortcut_enabled;
  }
  if (capture_shortcut_wanted().exchange(wanted) != wanted && outlets_.start_capture_registration) {
    outlets_.start_capture_registration();
  }

  // 3. Tray.
  TrayKey tray_key{b.signed_in,
                   b.auto_record,
                   b.phase,
                   b.title,
                   b.waiting ? std::optional(b.waiting->code) : std::nullopt,
                   b.update ? std::optional(b.update->version) : std::nullopt,
                   b.shortcut,
                   b.download.kind,
                   b.notetaker.has_value(),
                   b.held,
                   b.calls.empty() ? std::nullopt : std::optional(b.calls.front().app)};
  if (tray_key_ != tray_key) {
    if (outlets_.show_tray) outlets_.show_tray(tray_view(b));
    tray_key_ = tray_key;
  }

  // 4. Bar and portal.
  const auto meeting = coach_meeting(b);
  const bool wanted_now = bar_wanted(b);
  BarKey bar_key{meeting, b.phase, wanted_now};
  if (bar_key_ != bar_key) {
    const bool exists = windows_.bar_exists();
    BarDismissal* dismissal = windows_.bar_dismissal();
    if (wanted_now) {
      const bool dismissed = dismissal != nullptr && dismissal->dismissed_for(meeting);
      if (dismissed && exists) {
        windows_.close_bar();
      } else if (!dismissed && !exists) {
        windows_.open_floating_bar();
      }
    } else {
      if (dismissal != nullptr) dismissal->not_wanted();
      if (exists) windows_.close_bar_later();
    }
    windows_.run_portal_script(portal_recording_script(b));
    bar_key_ = bar_key;
  }

  // 5. Event, only when the pages would show something new: the call watch
  // publishes after each pass, and a page drawn again keeps its web process
  // and the display's refresh awake for a while. A page that starts asks
  // with `get_state`.
  std::string snapshot = write_recorder_snapshot(b);
  if (sent_state_ == snapshot) return;
  windows_.emit_recorder_state(snapshot);
  sent_state_ = std::move(snapshot);
}

}  // namespace tessavon
