#pragma once
// The program's updater: the background check, Download pressed and its
// download task with the recorder's progress reports, the install of a
// downloaded update and the restart into it, and the maker's download page
// when the download cannot be done inside the program. The in-app download
// needs the maker's public key, a build setting; a build without one offers
// the download page only.

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/thread_pool.hpp>

#include "base/clock.hpp"
#include "base/task.hpp"
#include "build_config.hpp"
#include "platform/program_swap.hpp"
#include "recorder_api/updater.hpp"
#include "state/app_state.hpp"
#include "update/check.hpp"
#include "update/download.hpp"
#include "update/maker_site.hpp"
#include "update/signature.hpp"
#include "update/unpack.hpp"

namespace tessavon::update {

// A failure before the download began may open the download page by
// itself only this long after the press.
inline constexpr std::chrono::milliseconds kAnswerWindow{10'000};
// Download progress goes to the recorder at most this often (besides the
// first report and the last).
inline constexpr std::chrono::milliseconds kProgressEvery{250};

// Whether the download page opens by itself after a failed in-app
// download, or is only offered; `reason` says why not.
struct PageDecision {
  bool opens = false;
  std::string reason;
};
PageDecision decide_download_page(bool after_start, std::chrono::steady_clock::duration since_press,
                                  RecorderPhase phase, bool held, std::size_t calls);

struct UpdaterOptions {
  CheckSite site{manifest_address(), build::kVersion, {}, std::chrono::seconds(10), {}};
  CheckSchedule schedule;
  // Opens an address in the browser; none: the desktop's opener.
  std::function<Status(const std::string&)> open_url;
  const Clock* clock = &real_clock();
  // The maker's public key (base64 of a minisign public-key file); empty:
  // no in-app download.
  std::string public_key = build::kUpdaterPubkey;
  // The running program, "<installed folder>/bin/tessavon"; empty: this one.
  std::filesystem::path program;
  DownloadSite download;
  UnpackLimits limits;
  // Starts the installed program again; none: once the main loop has ended,
  // in this process, watched.
  std::function<void(const platform::RestartPlan& plan)> restart;
};

class DesktopUpdater final : public Updater {
 public:
  DesktopUpdater(AppState& shared, asio::any_io_executor executor, asio::thread_pool& blocking,
                 UpdaterOptions options);
  ~DesktopUpdater() override;

  std::optional<Status> add() override;
  void start_check() override;
  bool downloads_in_app() override;
  void download_pressed() override;
  Status install_waiting_update(const std::string& version, bool after_call) override;
  Status open_download_page(const std::string& url) override;
  std::optional<std::string> page_opened_version() override;
  std::optional<std::string> install_location_not_writable() override;

 private:
  struct Held {
    std::string version;
    std::unique_ptr<ArchiveFile> file;
  };
  struct Failure {
    std::string message;
    bool after_start = false;
  };
  asio::awaitable<void> download_task(Latest offer, std::chrono::steady_clock::time_point pressed);
  asio::awaitable<std::variant<Held, Failure>> download_update();
  void report_progress(std::optional<std::uint8_t> percent);
  void install_update_and_restart(Held held, bool after_call);

  AppState& shared_;
  asio::any_io_executor executor_;
  asio::thread_pool& blocking_;
  UpdaterOptions options_;
  // Whether the in-app download can run (set once by `add`).
  std::atomic<bool> ready_{false};
  std::atomic<bool> download_running_{false};
  std::optional<PublicKey> key_;  // set by `add`
  std::filesystem::path root_;    // set by `add`
  // The last progress report sent, and when.
  std::optional<std::uint8_t> sent_percent_;
  std::optional<std::chrono::steady_clock::time_point> sent_at_;
  std::mutex mutex_;
  std::optional<std::string> page_opened_;  // under mutex_
  std::optional<Held> held_;                // under mutex_
  TaskHandle check_;
  TaskHandle download_;  // under mutex_
  TaskHandle install_;   // under mutex_
};

}  // namespace tessavon::update
