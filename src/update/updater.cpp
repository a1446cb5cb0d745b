#include "update/updater.hpp"

#include <fmt/format.h>

#include "base/log.hpp"
#include "platform/url_opener.hpp"

namespace tessavon::update {
namespace {

std::shared_ptr<spdlog::logger> logger() {
  return log::get("update");
}

using Kind = DownloadState::Kind;

DownloadState website(bool opened) {
  DownloadState state;
  state.kind = Kind::Website;
  state.opened = opened;
  return state;
}

// A failed in-app download: its message and whether the download had begun.
struct DownloadFailure {
  std::string message;
  bool after_start = false;
};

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
  check_.abort();
  std::lock_guard lock(mutex_);
  download_.abort();
}

std::optional<Status> DesktopUpdater::add() {
  // The in-app download checks every archive against the maker's public
  // key; this build carries none, so updates go through the download page.
  return std::nullopt;
}

void DesktopUpdater::start_check() {
  check_ = spawn_task(executor_, "update check", [this] {
    return update_check_task(shared_, blocking_, options_.site, options_.schedule, *options_.clock);
  });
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
    logger()->info("Download pressed while recording; it is offered again after the call");
    return;
  }
  if (seen.download == Kind::AfterCall || seen.download == Kind::Installing) return;
  if (download_running_.exchange(true)) return;
  const auto pressed = options_.clock->mono();
  std::lock_guard lock(mutex_);
  download_ = spawn_task(executor_, "update download", [this, offer = *seen.offer, pressed] {
    return download_task(offer, pressed);
  });
}

asio::awaitable<void> DesktopUpdater::download_task(Latest offer,
                                                    std::chrono::steady_clock::time_point pressed) {
  std::optional<DownloadFailure> failure;
  if (!ready_) failure = DownloadFailure{"the updater did not start with the app", false};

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
      logger()->info(
          "the update did not download inside the app ({}); {}, so the download page is "
          "only offered",
          failure->message, decision.reason);
    } else {
      logger()->info("the update did not download inside the app ({}); opening the download page",
                     failure->message);
      const std::string page = is_maker_page(offer.url) ? offer.url : maker_download_page();
      Status shown = open_download_page(page);
      if (!shown) {
        logger()->warn("the download page did not open: {}", shown.error());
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

Status DesktopUpdater::install_waiting_update(const std::string&, bool) {
  return internal("the download is no longer here. Download it again");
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
  return std::nullopt;
}

}  // namespace tessavon::update
