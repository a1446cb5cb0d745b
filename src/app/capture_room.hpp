#pragma once
// Screen moments in the program: the moment's road (`screen::CaptureRoad`)
// over window "capture" and window "main", and window "capture"'s commands
// over the moment it keeps and its save. The recorder's request starts a
// moment here; the road runs on the blocking pool.

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>

#include <boost/asio/thread_pool.hpp>

#include "screen/capture.hpp"
#include "screen/capture_save.hpp"
#include "shell/commands/capture_commands.hpp"
#include "shell/windows/capture_window.hpp"
#include "shell/windows/main_window.hpp"

namespace tessavon {

class CaptureRoom final : public screen::CaptureWindows, public shell::CaptureDesk {
 public:
  struct Parts {
    platform::PageHost* host = nullptr;
    // Window "main": shown again from any thread; whether it is in front
    // (main thread).
    shell::MainWindowHost* main = nullptr;
    std::function<bool()> main_in_front;
    boost::asio::thread_pool* blocking = nullptr;
    // Requested as the App ends: the road's steps wait for the main loop
    // however busy it is, until then.
    std::stop_token ending;
    const TokenStore* token = nullptr;
    std::function<std::string()> origin;  // the service's address now
    screen::CaptureDesktop desktop = screen::desktop_for_capture();
    ApiOptions api = {};
  };
  // Every part outlives it.
  explicit CaptureRoom(Parts parts);
  ~CaptureRoom() override;

  // Starts a moment on the blocking pool and returns at once.
  void take(const std::string& session_id, const std::string& origin,
            const std::optional<std::string>& title);
  screen::CaptureRoad& road() { return road_; }

  // ---- screen::CaptureWindows, from a worker of the blocking pool
  bool capture_open() override;
  void bring_capture_forward() override;
  bool main_in_front() override;
  bool minimise_main() override { return window_.minimise_main(); }
  void show_main() override { parts_.main->show_portal(std::nullopt); }
  std::optional<screen::WorkArea> work_area_at(int x, int y) override;
  Status open_capture(const screen::CaptureGeometry& place,
                      std::function<void()> destroyed) override;
  void reveal_capture() override;
  void close_capture() override;

  // ---- shell::CaptureDesk, from a task
  boost::asio::awaitable<void> moment_kept() override;
  std::optional<shell::CaptureView> capture_view() override;
  boost::asio::awaitable<Status> save_capture(nlohmann::json sel, std::optional<std::string> note,
                                              std::optional<std::string> mark) override;
  void drop_capture() override { road_.close_capture(std::nullopt); }

 private:
  Parts parts_;
  shell::CaptureWindow window_;
  screen::CaptureRoad road_;
  screen::SaveParts save_;
  // False once the room is gone: a close still queued on the main loop then
  // does nothing.
  std::shared_ptr<std::atomic<bool>> live_ = std::make_shared<std::atomic<bool>>(true);
};

}  // namespace tessavon
