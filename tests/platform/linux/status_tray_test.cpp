// The recorder's status as the real tray menu shows it.

#include <future>

#include <gtk/gtk.h>
#include <boost/asio/io_context.hpp>

#include <gtest/gtest.h>

#include "app/startup.hpp"
#include "app/tray.hpp"
#include "platform/main_thread.hpp"
#include "private_bus.hpp"
#include "recorder/status.hpp"
#include "state/app_state.hpp"
#include "support/temp_dir.hpp"

namespace tessavon {
namespace {

using testing::spin_until;

class StatusTrayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testing::in_desktop_session()) GTEST_SKIP() << "needs scripts/with-desktop";
    bus_ = std::make_unique<testing::PrivateBus>();
    g_setenv("DBUS_SESSION_BUS_ADDRESS", bus_->address().c_str(), TRUE);
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
    auto icons = build_start_icons();
    ASSERT_TRUE(icons);
    auto built = build_tray(icons->window_icon, [](const std::string&) {});
    ASSERT_TRUE(built) << built.error();
    tray_ = std::move(built.value());
    shared_ = AppState::load(dir_.path(), dir_.path() / "models", io_.get_executor());
    StatusOutlets outlets;
    outlets.show_tray = tray_outlet(tray_.tray);
    publisher_.emplace(*shared_, std::move(outlets), no_windows());
  }

  // Publishes from another thread, as the recorder's task does, while the
  // main loop runs here, until the main loop has carried out what the
  // publication queued.
  void publish(const std::function<void(RecorderSnapshot&)>& change) {
    shared_->status.change(change);
    auto done = std::async(std::launch::async, [this] { publisher_->publish(); });
    ASSERT_TRUE(spin_until(
        [&] { return done.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }));
    bool carried = false;
    platform::run_on_main([&carried] { carried = true; });
    ASSERT_TRUE(spin_until([&] { return carried; }));
  }

  std::string text_of(const std::string& id) const {
    for (const auto& entry : tray_.tray->entries()) {
      if (entry.id == id) return entry.text;
    }
    return "(missing)";
  }
  int index_of(const std::string& id) const {
    const auto entries = tray_.tray->entries();
    for (std::size_t i = 0; i < entries.size(); ++i) {
      if (entries[i].id == id) return static_cast<int>(i);
    }
    return -1;
  }
  bool toggle_enabled() const {
    for (const auto& entry : tray_.tray->entries()) {
      if (entry.id == "toggle") return entry.enabled;
    }
    return false;
  }

  std::unique_ptr<testing::PrivateBus> bus_;
  testing::TempDir dir_;
  boost::asio::io_context io_;
  TrayState tray_;
  std::shared_ptr<AppState> shared_;
  std::optional<StatusPublisher> publisher_;
};

TEST_F(StatusTrayTest, TheMenuFollowsThePhasesAndTheUpdateEntryKeepsItsPlace) {
  publish([](RecorderSnapshot& b) {
    b.signed_in = true;
    b.shortcut = ShortcutState::On;
    b.update = Latest{"0.2.0", "https://download.example/"};
  });
  EXPECT_EQ(text_of("status"), "Watching for calls");
  EXPECT_EQ(text_of("toggle"), "Start recording (Ctrl+Alt+Shift+R)");
  EXPECT_TRUE(toggle_enabled());
  EXPECT_EQ(index_of("update"), 1);
  EXPECT_EQ(text_of("update"), "Download Tessavon 0.2.0");

  publish([](RecorderSnapshot& b) { b.phase = RecorderPhase::Starting; });
  EXPECT_EQ(text_of("status"), "Starting the recording");
  EXPECT_FALSE(toggle_enabled());
  EXPECT_EQ(index_of("update"), -1);

  publish([](RecorderSnapshot& b) {
    b.phase = RecorderPhase::Recording;
    b.title = "Weekly sync";
  });
  EXPECT_EQ(text_of("status"), "Recording: Weekly sync");
  EXPECT_EQ(text_of("toggle"), "Stop recording (Ctrl+Alt+Shift+R twice)");
  EXPECT_TRUE(toggle_enabled());

  publish([](RecorderSnapshot& b) { b.phase = RecorderPhase::Stopping; });
  EXPECT_EQ(text_of("status"), "Saving the recording");

  publish([](RecorderSnapshot& b) {
    b.phase = RecorderPhase::Idle;
    b.title.reset();
    b.download.kind = DownloadState::Kind::Ready;
    b.download.version = "0.2.0";
  });
  EXPECT_EQ(text_of("status"), "Watching for calls");
  EXPECT_EQ(index_of("update"), 1);
  EXPECT_EQ(text_of("update"), "Tessavon 0.2.0 is ready to install");
}

// Publications made while the main loop is busy never wait for it, and once
// it turns the tray shows the newest of them.
TEST_F(StatusTrayTest, WhileTheMainLoopIsBusyTheNewestViewIsTheOneShown) {
  shared_->status.change([](RecorderSnapshot& b) {
    b.signed_in = true;
    b.phase = RecorderPhase::Starting;
  });
  // The main loop does not turn while these run.
  std::async(std::launch::async, [this] { publisher_->publish(); }).get();
  shared_->status.change([](RecorderSnapshot& b) {
    b.phase = RecorderPhase::Recording;
    b.title = "Weekly sync";
  });
  std::async(std::launch::async, [this] { publisher_->publish(); }).get();
  bool carried = false;
  platform::run_on_main([&carried] { carried = true; });
  ASSERT_TRUE(spin_until([&] { return carried; }));
  EXPECT_EQ(text_of("status"), "Recording: Weekly sync");
}

// A view queued for the main loop after the tray has gone (as at Quit, when
// the App lets its tray go first) is dropped, not shown on a freed tray.
TEST_F(StatusTrayTest, AViewQueuedAfterTheTrayHasGoneIsDropped) {
  shared_->status.change([](RecorderSnapshot& b) { b.phase = RecorderPhase::Recording; });
  std::async(std::launch::async, [this] { publisher_->publish(); }).get();
  tray_.tray.reset();
  bool carried = false;
  platform::run_on_main([&carried] { carried = true; });
  EXPECT_TRUE(spin_until([&] { return carried; }));
}

}  // namespace
}  // namespace tessavon
