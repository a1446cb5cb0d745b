#pragma once
// The program's updater: the background check, Download pressed and its
// download task with the recorder's progress reports, and the maker's
// download page when the download cannot be done inside the program. The
// in-app download needs the maker's public key, a build setting; a build
// without one offers the download page only.

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/thread_pool.hpp>

#include "base/clock.hpp"
#include "base/task.hpp"
#include "build_config.hpp"
#include "recorder_api/updater.hpp"
#include "state/app_state.hpp"
#include "update/check.hpp"
#include "update/maker_site.hpp"

namespace tessavon::update {

// A failure before the download began may open the download page by
// itself only this long after the press.
inline constexpr std::chrono::milliseconds kAnswerWindow{10'000};

// Whether the download page opens by itself after a failed in-app
// download, or is only offered; `reason` says why not.
struct PageDecision {
  bool opens = false;
  std::string reason;
};
PageDecision decide_download_page(bool after_start, std::chrono::steady_clock::duration since_press,
                                  RecorderPhase phase, bool held, std::size_t calls);

struct UpdaterOptions {
  CheckSite site{manifest_address(), build::kVersion, {}, std::chrono::seconds(10)};
  CheckSchedule schedule;
  // Opens an address in the browser; none: the desktop's opener.
  std::function<Status(const std::string&)> open_url;
  const Clock* clock = &real_clock();
};

class DesktopUpdater final : public Updater {
 public:
  DesktopUpdater(AppState& shared, asio::any_io_executor executor, asio::thread_pool& blocking,
                 UpdaterOptions options);
  ~DesktopUpdater() override;

  std::optional<Status> add() override;
  void start_check() override;
  void download_pressed() override;
  Status install_waiting_update(const std::string& version, bool after_call) override;
  Status open_download_page(const std::string& url) override;
  std::optional<std::string> page_opened_version() override;
  std::optional<std::string> install_location_not_writable() override;

 private:
  asio::awaitable<void> download_task(Latest offer, std::chrono::steady_clock::time_point pressed);

  AppState& shared_;
  asio::any_io_executor executor_;
  asio::thread_pool& blocking_;
  UpdaterOptions options_;
  // Whether the in-app download can run (set once by `add`).
  std::atomic<bool> ready_{false};
  std::atomic<bool> download_running_{false};
  std::mutex mutex_;
  std::optional<std::string> page_opened_;  // under mutex_
  TaskHandle check_;
  TaskHandle download_;  // under mutex_
};

}  // namespace tessavon::update
