#include "update/updater.hpp"

#include <algorithm>
#include <chrono>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "base/log.hpp"
#include "base/runtime.hpp"
#include "platform/desktop_app.hpp"
#include "platform/program_swap.hpp"
#include "platform/url_opener.hpp"
#include "state/local_state.hpp"
#include "update/install.hpp"
#include "update/version.hpp"

namespace tessavon::update {
namespace {

std::shared_ptr<spdlog::logger> updater_logger() {
  return log::get("update");
}

using Kind = DownloadState::Kind;

DownloadState website(bool opened) {
  DownloadState state;
  state.kind = Kind::Website;
  state.opened = opened;
  return state;
}

// Runs the install on the blocking pool (it ends in a restart or a report
// of its failure).
asio::awaitable<void> run_install(asio::thread_pool& blocking, std::function<void()> install) {
  Status ran = co_await run_blocking(blocking, std::move(install));
  if (!ran) updater_logger()->error("the update's install stopped: {}", ran.error());
}

DownloadState of_kind(Kind kind, std::string version = {}) {
  DownloadState state;
  state.kind = kind;
  state.version = std::move(version);
  return state;
}

// Tells the recorder that the download of `version` is held and ready,
// waiting for room in its inbox; only a recorder that has ended takes
// nothing. (The command is made here: GCC 12 destroys a command handed to a
// coroutine by value twice.)
asio::awaitable<void> send_ready(CommandSender& commands, std::string version) {
  RecorderCommand ready(RecorderCommand::UpdateProgress{of_kind(Kind::Ready, std::move(version))});
  if (!co_await commands.send(std::move(ready))) {
    updater_logger()->info("the recorder has ended, so the held update is not offered");
  }
}

}  // namespace

PageDecision decide_download_page(bool after_start, std::chrono::steady_clock::duration since_press,
                                  RecorderPhase phase, bool held, std::size_t calls) {
  if (after_start)
    return {false, "it stopped after the download began, not as the answer to the press"};
  if (since_press > kAnswerWindow) return {false, "the answer came too long after the press"};
  if (phase != RecorderPhase::Idle || held || calls > 0) return {false, "a call is on"};
  return {true, {}};
}

DesktopUpdater::DesktopUpdater(AppState& shared, asio::any_io_executor executor,
                               asio::thread_pool& blocking, UpdaterOptions options)
    : shared_(shared),
      executor_(std::move(executor)),
      blocking_(blocking),
      options_(std::move(options)) {
  if (!options_.open_url) options_.open_url = platform::open_url;
}

DesktopUpdater::~DesktopUpdater() {
  std::vector<TaskHandle> tasks{check_};
  {
    std::lock_guard lock(mutex_);
    tasks.push_back(download_);
    tasks.push_back(install_);
  }
  for (const auto& task : tasks) task.abort();
  // The tasks read and write this object, so they must have ended before it
  // goes. Once the run time is shut down none of them runs again (and none
  // can end), so there is nothing to wait for.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (!shutting_down(executor_) &&
         std::any_of(tasks.begin(), tasks.end(), [](const TaskHandle& t) { return !t.done(); })) {
    if (std::chrono::steady_clock::now() >= until) {
      updater_logger()->warn("an update task did not end within 5 s of being stopped");
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

std::optional<Status> DesktopUpdater::add() {
  // The in-app download checks every archive against the maker's public
  // key; a build that carries none updates through the download page.
  if (options_.public_key.empty()) return std::nullopt;
  auto key = read_public_key(options_.public_key);
  if (!key) return Status(internal(key.error()));
  const std::filesystem::path program =
      options_.program.empty() ? std::filesystem::path(platform::program_path()) : options_.program;
  auto root = install_root_of(program);
  if (!root) return Status(internal(root.error()));
  key_ = key.value();
  root_ = root.value();
  // What an install cut short left beside the folder; while a watchdog
  // waits for this start, the previous copy there is its to remove.
  if (!platform::start_is_watched()) {
    if (const std::size_t removed = remove_leftovers(root_)) {
      updater_logger()->info("removed {} folders an earlier update left beside {}", removed,
                             root_.string());
    }
  }
  ready_ = true;
  return Status{};
}

void DesktopUpdater::start_check() {
  check_ = spawn_task(executor_, "update check", [this] {
    return update_check_task(shared_, blocking_, options_.site, options_.schedule, *options_.clock);
  });
}

bool DesktopUpdater::downloads_in_app() {
  return ready_;
}

void DesktopUpdater::download_pressed() {
  struct Seen {
    std::optional<Latest> offer;
    RecorderPhase phase;
    Kind download;
  };
  const Seen seen = shared_.status.change([](const RecorderSnapshot& b) {
    return Seen{b.update, b.phase, b.download.kind};
  });
  if (!seen.offer) return;
  if (is_busy(seen.phase)) {
    updater_logger()->info("Download pressed while recording; it is offered again after the call");
    return;
  }
  if (seen.download == Kind::AfterCall || seen.download == Kind::Installing) return;
  std::optional<std::string> held_version;
  {
    std::lock_guard lock(mutex_);
    if (held_ && held_->version == seen.offer->version) held_version = held_->version;
  }
  // A task spawned from a worker of the run time runs on this thread at
  // once, up to its first wait, and the download's task takes `mutex_`: it
  // is spawned with the lock released, and its handle kept afterwards.
  TaskHandle task;
  if (held_version) {
    // A download already held is ready at once. Sent from a task, so that a
    // full inbox delays "ready" instead of losing it (the press would then
    // look as if nothing happened).
    task = spawn_task(executor_, "update ready",
                      [&commands = shared_.commands, version = std::move(*held_version)] {
                        return send_ready(commands, version);
                      });
  } else {
    if (download_running_.exchange(true)) return;
    const auto pressed = options_.clock->mono();
    task = spawn_task(executor_, "update download", [this, offer = *seen.offer, pressed] {
      return download_task(offer, pressed);
    });
  }
  std::lock_guard lock(mutex_);
  download_ = std::move(task);
}

void DesktopUpdater::report_progress(std::optional<std::uint8_t> percent) {
  if (percent == sent_percent_) return;
  const auto now = options_.clock->mono();
  const bool first = !sent_at_;
  const bool last = percent == std::uint8_t{100};
  if (!first && !last && now - *sent_at_ < kProgressEvery) return;
  DownloadState state = of_kind(Kind::Downloading);
  state.percent = percent;
  // Progress is not waited for: the download must not stall on a busy
  // recorder. A refused report is not counted as sent, so the next block
  // tries again, and the awaited "ready" or failure always follows the last.
  if (shared_.commands.try_send(RecorderCommand(RecorderCommand::UpdateProgress{std::move(state)})))
    return;
  sent_percent_ = percent;
  sent_at_ = now;
}

asio::awaitable<std::variant<DesktopUpdater::Held, DesktopUpdater::Failure>>
DesktopUpdater::download_update() {
  RecorderCommand checking(RecorderCommand::UpdateProgress{of_kind(Kind::Checking)});
  co_await shared_.commands.send(std::move(checking));
  std::optional<std::string> body = co_await read_manifest_body(blocking_, options_.site);
  std::optional<ArchiveOffer> offer = body ? read_archive_offer(*body) : std::nullopt;
  if (!offer || !version_newer(offer->version, options_.site.running)) {
    co_return Failure{"latest-linux.json offers nothing newer to the updater", false};
  }
  if (!is_linux_archive_address(offer->url)) {
    co_return Failure{"latest-linux.json names an archive outside our Linux folder: " + offer->url,
                      false};
  }
  updater_logger()->info("downloading Tessavon {} from {}", offer->version, offer->url);
  sent_percent_.reset();
  sent_at_.reset();
  RecorderCommand started(RecorderCommand::UpdateProgress{of_kind(Kind::Downloading)});
  co_await shared_.commands.send(std::move(started));
  sent_at_ = options_.clock->mono();

  ProgressReport progress = [this](std::optional<std::uint8_t> percent) {
    report_progress(percent);
  };
  auto downloaded = co_await download_archive(blocking_, options_.download, offer->url,
                                              root_.parent_path(), std::move(progress));
  if (!downloaded) co_return Failure{downloaded.error(), true};
  std::unique_ptr<ArchiveFile> file = std::move(downloaded.value());
  auto bytes = file->bytes();
  if (!bytes) co_return Failure{bytes.error(), true};
  Status signature =
      verify_archive(*key_, offer->signature, *bytes, trusted_comment_for(offer->version));
  if (!signature) {
    co_return Failure{"the archive's signature was refused: " + signature.error(), true};
  }
  updater_logger()->info("Tessavon {} downloaded and its signature checked ({} bytes)",
                         offer->version, file->size());
  co_return Held{offer->version, std::move(file)};
}

asio::awaitable<void> DesktopUpdater::download_task(Latest offer,
                                                    std::chrono::steady_clock::time_point pressed) {
  std::optional<Failure> failure;
  if (!ready_) {
    failure = Failure{"the updater did not start with the app", false};
  } else {
    std::variant<Held, Failure> outcome = co_await download_update();
    if (auto* held = std::get_if<Held>(&outcome)) {
      const std::string version = held->version;
      {
        std::lock_guard lock(mutex_);
        held_ = std::move(*held);
      }
      RecorderCommand ready(RecorderCommand::UpdateProgress{of_kind(Kind::Ready, version)});
      co_await shared_.commands.send(std::move(ready));
    } else {
      failure = std::move(std::get<Failure>(outcome));
    }
  }

  if (failure) {
    struct Seen {
      RecorderPhase phase;
      bool held;
      std::size_t calls;
    };
    const Seen seen = shared_.status.change([](const RecorderSnapshot& b) {
      return Seen{b.phase, b.held, b.calls.size()};
    });
    const auto since = options_.clock->mono() - pressed;
    const PageDecision decision =
        decide_download_page(failure->after_start, since, seen.phase, seen.held, seen.calls);
    bool opened = false;
    if (!decision.opens) {
      updater_logger()->info(
          "the update did not download inside the app ({}); {}, so the download page is "
          "only offered",
          failure->message, decision.reason);
    } else {
      updater_logger()->info(
          "the update did not download inside the app ({}); opening the download page",
          failure->message);
      const std::string page = is_maker_page(offer.url) ? offer.url : maker_download_page();
      Status shown = open_download_page(page);
      if (!shown) {
        updater_logger()->warn("the download page did not open: {}", shown.error());
      } else {
        opened = true;
        std::lock_guard lock(mutex_);
        page_opened_ = offer.version;
      }
    }
    RecorderCommand report(RecorderCommand::UpdateProgress{website(opened)});
    co_await shared_.commands.send(std::move(report));
  }
  download_running_ = false;
}

Status DesktopUpdater::install_waiting_update(const std::string& version, bool after_call) {
  std::optional<Held> held;
  {
    std::lock_guard lock(mutex_);
    if (held_ && held_->version == version) held.swap(held_);
  }
  if (!held) return internal("the download is no longer here. Download it again");
  auto job = std::make_shared<Held>(std::move(*held));
  std::function<void()> install = [this, job, after_call] {
    install_update_and_restart(std::move(*job), after_call);
  };
  // Spawned with `mutex_` released, as the download is.
  TaskHandle task = spawn_task(executor_, "update install",
                               [this, install] { return run_install(blocking_, install); });
  std::lock_guard lock(mutex_);
  install_ = std::move(task);
  return {};
}

void DesktopUpdater::install_update_and_restart(Held held, bool after_call) {
  updater_logger()->info("installing Tessavon {}: the app closes and starts again {}", held.version,
                         after_call ? "in the tray" : "with its window");
  // Written first, so that the next start knows what it came from, even
  // when this process ends between the swap and the restart.
  save_local_state(shared_, [&](LocalState& state) {
    state.update_from = UpdateFrom{options_.site.running, held.version, after_call};
  });
  std::filesystem::path staged;
  auto installed = [&]() -> Status {
    auto bytes = held.file->bytes();
    if (!bytes) return fail(bytes.error());
    auto staging = stage_update(root_, *bytes, held.version, options_.limits);
    if (!staging) return fail(staging.error());
    staged = *staging;
    Status swapped = swap_in(root_, staged);
    if (!swapped) {
      std::error_code ignored;
      std::filesystem::remove_all(staged, ignored);
    }
    return swapped;
  }();
  if (installed) {
    // The previous copy stays where the staging folder was until the new
    // one confirms its start.
    const platform::RestartPlan plan{root_, staged};
    if (options_.restart) {
      options_.restart(plan);
    } else {
      platform::request_restart(plan);
      platform::quit_app(0);
    }
    return;
  }
  save_local_state(shared_, [](LocalState& state) { state.update_from.reset(); });
  updater_logger()->warn("the update did not install: {}", installed.error());
  shared_.commands.send_blocking(RecorderCommand(RecorderCommand::UpdateFailed{installed.error()}));
}

Status DesktopUpdater::open_download_page(const std::string& url) {
  if (!is_maker_page(url)) return fail("That is not a Tessavon download page.");
  return options_.open_url(url);
}

std::optional<std::string> DesktopUpdater::page_opened_version() {
  std::lock_guard lock(mutex_);
  return page_opened_;
}

std::optional<std::string> DesktopUpdater::install_location_not_writable() {
  if (!ready_) return std::nullopt;
  return cannot_replace(root_);
}

}  // namespace tessavon::update
