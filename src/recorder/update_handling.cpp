#include "recorder/update_handling.hpp"

#include <fmt/format.h>

#include "base/log.hpp"
#include "meeting_apps/call_probe.hpp"
#include "recorder/call_watch.hpp"
#include "recorder/recording.hpp"
#include "state/app_state.hpp"
#include "state/local_state.hpp"
#include "state/settings.hpp"

namespace tessavon {
namespace {

using Kind = DownloadState::Kind;

std::shared_ptr<spdlog::logger> update_handling_logger() {
  return log::get("recorder");
}

DownloadState download_of(Kind kind, std::string version = {}) {
  DownloadState state;
  state.kind = kind;
  state.version = std::move(version);
  return state;
}

DownloadState failed_with(std::string reason) {
  DownloadState state;
  state.kind = Kind::Failed;
  state.reason = std::move(reason);
  return state;
}

void set_download(Recorder& r, DownloadState state) {
  r.shared.status.change([&](RecorderSnapshot& b) { b.download = std::move(state); });
  r.publish();
}

// What the update steps read of the status in one go.
struct UpdateView {
  RecorderPhase phase = RecorderPhase::Idle;
  bool held = false;
  std::optional<Latest> offer;
  DownloadState download;
};

UpdateView view_of(Recorder& r) {
  return r.shared.status.change([](RecorderSnapshot& b) {
    return UpdateView{b.phase, b.held, b.update, b.download};
  });
}

void open_page(Recorder& r, const std::string& url) {
  Status opened = r.ports.updater->open_download_page(url);
  if (!opened) update_handling_logger()->warn("the download page did not open: {}", opened.error());
}

// An install failed, now or in the updater: recording is allowed again.
void update_failed(Recorder& r, const std::string& reason) {
  update_handling_logger()->warn("the update was not installed: {}; recording is allowed again",
                                 reason);
  r.update_installing = false;
  r.update_after_call = false;
  set_download(r, failed_with(reason));
}

// The call probe, as the call watch runs it; without a probe nothing is seen.
asio::awaitable<ProbeResult> probe_now(Recorder& r) {
  const Settings settings = settings_snapshot(r.shared);
  if (r.watch->pool == nullptr) co_return empty_probe_result(settings.watch);
  ProbeResult result =
      co_await run_call_probe(r.watch->probe, *r.watch->pool, settings.watch, settings.exceptions);
  co_return result;
}

// The running copy cannot be replaced where it is installed: the reason
// shows as the failure, and the download page opens instead.
void open_page_instead(Recorder& r, const Latest& offer, std::string reason) {
  update_handling_logger()->info(
      "Update now pressed on a copy that cannot be replaced where it runs; opening the download "
      "page");
  set_download(r, failed_with(std::move(reason)));
  open_page(r, offer.url);
}

void on_update_found(Recorder& r, const Latest& latest) {
  const bool known = r.shared.status.change([&](RecorderSnapshot& b) {
    if (b.update == latest) return true;
    b.update = latest;
    return false;
  });
  if (known) return;
  announce_update(r);
  r.publish();
}

asio::awaitable<void> on_update_progress(Recorder& r, DownloadState state) {
  // A late report must not cover an install that runs or waits for a call.
  if (r.update_installing || r.update_after_call) co_return;
  const bool changed = r.shared.status.change([&](RecorderSnapshot& b) {
    const bool differs = download_changed(b.download, state);
    b.download = std::move(state);
    return differs;
  });
  if (changed) r.publish();
  co_await update_now_step(r);
}

asio::awaitable<UpdateNowOutcome> on_update_now(Recorder& r, std::optional<Latest> latest) {
  // 1 to 3.
  if (latest) r.shared.status.change([&](RecorderSnapshot& b) { b.update = std::move(latest); });
  r.publish();
  const UpdateView now = view_of(r);
  if (!now.offer) co_return UpdateNowOutcome::Newest;
  const Latest& offer = *now.offer;

  // 4. By the download's state.
  switch (now.download.kind) {
    case Kind::AfterCall:
      co_return UpdateNowOutcome::AfterCall;
    case Kind::Installing:
      co_return UpdateNowOutcome::Installing;
    case Kind::Failed:
      update_handling_logger()->info(
          "Update now pressed on the website after the installer would not start; opening the "
          "download page");
      open_page(r, offer.url);
      co_return UpdateNowOutcome::Website;
    case Kind::Website:
      set_download(r, download_of(Kind::None));
      break;
    case Kind::None:
    case Kind::Checking:
    case Kind::Downloading:
    case Kind::Ready:
      break;
  }

  // 5 to 7. Copies that cannot update themselves, and offers whose in-app
  // download already failed, go to the website.
  update_handling_logger()->info("Update now pressed on the website");
  Updater& updater = *r.ports.updater;
  if (auto reason = updater.install_location_not_writable()) {
    open_page_instead(r, offer, std::move(*reason));
    co_return UpdateNowOutcome::Website;
  }
  if (updater.page_opened_version() == offer.version) {
    updater.download_pressed();
    co_return UpdateNowOutcome::Website;
  }

  // 8.
  r.update_now_pending = true;
  if (is_busy(now.phase)) {
    update_handling_logger()->info(
        "a recording is on; the update downloads and installs once it is over");
    co_return UpdateNowOutcome::AfterCall;
  }
  co_await update_now_step(r);
  switch (view_of(r).download.kind) {
    case Kind::Installing:
      co_return UpdateNowOutcome::Installing;
    case Kind::AfterCall:
      co_return UpdateNowOutcome::AfterCall;
    default:
      // A build that cannot download goes the website's way.
      co_return updater.downloads_in_app() ? UpdateNowOutcome::Downloading
                                           : UpdateNowOutcome::Website;
  }
}

}  // namespace

bool download_changed(const DownloadState& before, const DownloadState& after) {
  if (before.kind != after.kind) return true;
  switch (before.kind) {
    case Kind::None:
    case Kind::Checking:
      return false;
    case Kind::Downloading:
      return before.percent != after.percent;
    case Kind::Website:
      return before.opened != after.opened;
    case Kind::Ready:
    case Kind::AfterCall:
    case Kind::Installing:
      return before.version != after.version;
    case Kind::Failed:
      return before.reason != after.reason;
  }
  return true;
}

void announce_update(Recorder& r) {
  const UpdateView now = view_of(r);
  if (!now.offer) return;
  if (is_busy(now.phase) || r.recording) return;  // said once the recording is over
  const std::string& version = now.offer->version;
  if (local_state_snapshot(r.shared).notified_version == version) return;
  say(r, "Tessavon update",
      fmt::format("Tessavon {} is ready to download. Open Tessavon to update.", version));
  save_local_state(r.shared, [&](LocalState& state) { state.notified_version = version; });
}

void install_waiting_update(Recorder& r, const std::string& version, bool after_call) {
  set_download(r, download_of(Kind::Installing, version));
  // An install that cannot begin is handled here, not sent back as a
  // command: a full channel would drop it and leave recording refused.
  Status begun = r.ports.updater->install_waiting_update(version, after_call);
  if (!begun) update_failed(r, begun.error());
}

asio::awaitable<Status> install_pressed(Recorder& r) {
  // 1.
  const UpdateView now = view_of(r);
  if (now.download.kind == Kind::Installing) co_return Status{};
  if (now.download.kind != Kind::Ready && now.download.kind != Kind::AfterCall) {
    co_return fail(kNotDownloaded);
  }
  const std::string version = now.download.version;

  // 2, 3.
  const ProbeResult probe = co_await probe_now(r);
  const bool free_of_calls = !r.detected && !r.recording && now.phase == RecorderPhase::Idle &&
                             !now.held && probe.facts.empty();

  // 4.
  if (r.update_installing) co_return Status{};
  if (free_of_calls) {
    r.update_installing = true;
    r.update_after_call = false;
    install_waiting_update(r, version, false);
  } else {
    r.update_after_call = true;
    update_handling_logger()->info(
        "Restart and update pressed during a call; it installs once the call is over");
    set_download(r, download_of(Kind::AfterCall, version));
  }
  co_return Status{};
}

asio::awaitable<void> update_now_step(Recorder& r) {
  if (!r.update_now_pending) co_return;
  const UpdateView now = view_of(r);
  switch (now.download.kind) {
    case Kind::AfterCall:
    case Kind::Installing:
    case Kind::Website:
    case Kind::Failed:
      r.update_now_pending = false;
      co_return;
    case Kind::Checking:
    case Kind::Downloading:
      co_return;  // the next progress report comes back here
    case Kind::Ready: {
      r.update_now_pending = false;
      Status installed = co_await install_pressed(r);
      if (!installed) update_handling_logger()->info("Update now: {}", installed.error());
      co_return;
    }
    case Kind::None:
      if (is_busy(now.phase)) co_return;
      // Nothing is checked or downloaded when the press goes to the website.
      if (r.ports.updater->downloads_in_app()) set_download(r, download_of(Kind::Checking));
      r.ports.updater->download_pressed();
      co_return;
  }
}

bool is_update_command(const RecorderCommand& command) {
  const auto& kind = command.kind;
  return std::holds_alternative<RecorderCommand::UpdateFound>(kind) ||
         std::holds_alternative<RecorderCommand::UpdateProgress>(kind) ||
         std::holds_alternative<RecorderCommand::InstallUpdate>(kind) ||
         std::holds_alternative<RecorderCommand::UpdateFailed>(kind) ||
         std::holds_alternative<RecorderCommand::UpdateNow>(kind);
}

asio::awaitable<void> handle_update_command(Recorder& r, RecorderCommand& command) {
  auto& kind = command.kind;
  if (auto* found = std::get_if<RecorderCommand::UpdateFound>(&kind)) {
    on_update_found(r, found->latest);
  } else if (auto* progress = std::get_if<RecorderCommand::UpdateProgress>(&kind)) {
    co_await on_update_progress(r, progress->state);
  } else if (auto* install = std::get_if<RecorderCommand::InstallUpdate>(&kind)) {
    Status result = co_await install_pressed(r);
    std::move(install->reply).answer(std::move(result));
  } else if (auto* failed = std::get_if<RecorderCommand::UpdateFailed>(&kind)) {
    update_failed(r, failed->reason);
  } else if (auto* update_now = std::get_if<RecorderCommand::UpdateNow>(&kind)) {
    const UpdateNowOutcome outcome = co_await on_update_now(r, std::move(update_now->latest));
    std::move(update_now->reply).answer(outcome);
  }
}

}  // namespace tessavon
