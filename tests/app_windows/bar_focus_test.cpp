// The floating bar stepping aside for window "main" from end to end, under
// the test desktop's window manager: the recorder's loop on a stepped clock
// ticks the interface, the bar asks the desktop whether window "main" is the
// active window, and steps aside or comes back; and the bar brought up for an
// armed stop from the recorder's task. It moves the desktop's focus, so none
// runs beside it (RUN_SERIAL).

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <future>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>

#include "app/page_windows.hpp"
#include "base/runtime.hpp"
#include "context/app_context.hpp"
#include "platform/linux/page_host_native.hpp"
#include "platform/web_view.hpp"
#include "recorder/recorder_loop.hpp"
#include "shell/commands/bar_commands.hpp"
#include "shell/page_shell.hpp"
#include "shell/windows/bar_window.hpp"
#include "shell/windows/main_window.hpp"
#include "state/app_state.hpp"
#include "support/eventually.hpp"
#include "support/fake_clock.hpp"
#include "support/fake_recorder_windows.hpp"
#include "support/page_wait.hpp"
#include "support/temp_dir.hpp"
#include "support/test_steps.hpp"
#include "support/x_tools.hpp"

#include <gdk/gdkx.h>
#include <gtk/gtk.h>

namespace tessavon {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testing::output_of;
using testing::spin_until;

// The X window of the program's window `label`; empty when it has none.
std::string x_window(const std::string& label) {
  GtkWindow* window = platform::native_window(label);
  GdkWindow* gdk = window != nullptr ? gtk_widget_get_window(GTK_WIDGET(window)) : nullptr;
  return gdk != nullptr ? std::to_string(gdk_x11_window_get_xid(gdk)) : "";
}

// The bar as the recorder reaches it, and how often its tick asked it to
// follow the focus.
class BarPort final : public testing::FakeRecorderWindows {
 public:
  explicit BarPort(shell::BarWindow& bar) : bar_(bar) {}
  bool bar_exists() override { return bar_.exists(); }
  void step_bar_aside() override {
    ticks.fetch_add(1);
    bar_.follow_focus();
  }
  std::atomic<int> ticks{0};

 private:
  shell::BarWindow& bar_;
};

class BarAndMain : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::getenv("TESSAVON_DESKTOP_SESSION")) GTEST_SKIP() << "needs scripts/with-desktop";
    ASSERT_TRUE(testing::start_web_views()) << "no display";
    ASSERT_NE(output_of("xprop -root _NET_SUPPORTING_WM_CHECK").find("window id"),
              std::string::npos)
        << "no window manager runs (scripts/with-desktop starts one)";
    auto built = context::build_app_context("http://127.0.0.1:9");
    ASSERT_TRUE(built) << built.error();
    app_.emplace(std::move(built.value()));
    pages_ = std::make_unique<shell::PageShell>(platform::page_host(), *app_, commands_);
    pages_->start();
  }
  void TearDown() override {
    sender_.reset();
    if (loop_started_) {
      EXPECT_TRUE(spin_until([&] { return loop_ended_.load(); }));
    }
    bar_.reset();
    for (const char* label : {"main", "call"}) platform::page_host().close_window(label);
  }

  // The window "main" stands for: one whose label is "main", read as the
  // program reads its own (shown, not minimised, the active window).
  shell::BarWindow& make_bar() {
    shell::BarWindow::Parts parts;
    parts.host = &platform::page_host();
    parts.status = &shared_->status;
    parts.dismissal = &dismissal_;
    parts.main_in_front = [] { return platform::page_host().window_in_front("main"); };
    parts.executor = runtime_.executor();
    bar_.emplace(std::move(parts));
    return *bar_;
  }

  // The recorder's loop with its call watch doing nothing.
  void start_loop(RecorderWindows& windows) {
    auto [sender, inbox] = make_command_channel(runtime_.executor());
    sender_.emplace(std::move(sender));
    steps_.watch = [](Recorder&) -> asio::awaitable<void> { co_return; };
    RecorderSetup setup;
    setup.steps = &steps_;
    setup.ports.windows = &windows;
    loop_started_ = true;
    asio::co_spawn(runtime_.executor(),
                   recorder_loop(*shared_, std::move(inbox), clock_, StatusOutlets{},
                                 std::move(setup), [] { return 0u; }),
                   [this](std::exception_ptr) { loop_ended_ = true; });
  }

  // Shows window `label` and makes it the active one.
  static bool activate(const std::string& label) {
    platform::page_host().show_window(label, true);
    return spin_until([&] {
      const std::string id = x_window(label);
      return !id.empty() && testing::X::active() == id;
    });
  }

  Runtime runtime_;
  testing::TempDir dir_;
  testing::FakeClock clock_;
  std::shared_ptr<AppState> shared_ =
      AppState::load(dir_.path(), dir_.path() / "models", runtime_.executor());
  std::optional<context::AppContext> app_;
  shell::CommandBodies commands_{runtime_.executor()};
  std::unique_ptr<shell::PageShell> pages_;
  BarDismissal dismissal_;
  std::optional<shell::BarWindow> bar_;
  testing::TestSteps steps_;
  std::optional<CommandSender> sender_;
  bool loop_started_ = false;
  std::atomic<bool> loop_ended_{false};
};

TEST_F(BarAndMain, WindowMainActiveHidesTheBarAtTheNextTickAndAnotherWindowBringsItBack) {
  auto& host = platform::page_host();
  host.open_window(platform::WindowSpec{"call", "call", 300, 200, false});
  ASSERT_TRUE(activate("call"));
  host.open_window(platform::WindowSpec{"main", "Tessavon", 400, 300, false});
  auto& bar = make_bar();
  ASSERT_TRUE(bar.open_now());
  std::string window;
  ASSERT_TRUE(spin_until([&] {
    window = x_window(shell::kBarWindow);
    return !window.empty() && testing::X::viewable(window);
  }));
  const auto rest = testing::X::frame_at(window);
  ASSERT_TRUE(rest);

  BarPort port(bar);
  start_loop(port);
  // The loop's first tick comes at its start; the stepped time then stands.
  ASSERT_TRUE(spin_until([&] { return port.ticks.load() >= 1; }));

  ASSERT_TRUE(activate("main"));
  ASSERT_TRUE(spin_until([&] { return host.window_in_front("main"); }));
  EXPECT_TRUE(host.window_visible(shell::kBarWindow)) << "it stepped aside before a tick";
  int ticks = port.ticks.load();
  clock_.advance(250ms);
  ASSERT_TRUE(spin_until([&] { return port.ticks.load() > ticks; }));
  EXPECT_TRUE(spin_until([&] { return !testing::X::viewable(window); }));

  ASSERT_TRUE(activate("call"));
  ASSERT_TRUE(spin_until([&] { return !host.window_in_front("main"); }));
  EXPECT_FALSE(host.window_visible(shell::kBarWindow));
  ticks = port.ticks.load();
  clock_.advance(250ms);
  ASSERT_TRUE(spin_until([&] { return port.ticks.load() > ticks; }));
  EXPECT_TRUE(spin_until(
      [&] { return testing::X::viewable(window) && testing::X::frame_at(window) == rest; }));
  EXPECT_EQ(testing::X::active(), x_window("call")) << "the bar took the focus";
}

// The record shortcut's press while recording brings up the bar from the
// recorder's task. The run time's one worker stays free while the main
// thread has not answered yet: here the main loop does not run until a job
// queued after the press has run.
TEST_F(BarAndMain, BringingUpTheBarLeavesTheRunTimesOneWorkerFreeUntilTheMainThreadAnswers) {
  Runtime one{1, 1};
  shell::MainWindow::Parts parts;
  parts.host = &platform::page_host();
  parts.events = pages_.get();
  parts.origin = [] { return std::string("http://127.0.0.1:9"); };
  parts.executor = one.executor();
  shell::MainWindow main_window(std::move(parts));  // never shown here
  auto& bar = make_bar();
  PageWindows windows(*pages_, main_window, bar, shared_->status, dismissal_);

  std::atomic<bool> answered{false};
  std::atomic<bool> up{false};
  asio::co_spawn(
      one.executor(),
      [&]() -> asio::awaitable<void> {
        up = co_await windows.bring_up_bar();
        answered = true;
      },
      asio::detached);
  std::promise<bool> answered_before;  // whether the bar had answered when the job ran
  asio::post(one.executor(), [&] { answered_before.set_value(answered.load()); });
  auto seen = answered_before.get_future();
  ASSERT_EQ(seen.wait_for(30s), std::future_status::ready) << "the job queued after never ran";
  EXPECT_FALSE(seen.get()) << "the worker waited for the main thread";

  ASSERT_TRUE(spin_until([&] { return answered.load(); }));
  EXPECT_TRUE(up.load());
  EXPECT_TRUE(spin_until([] {
    const std::string window = x_window(shell::kBarWindow);
    return !window.empty() && testing::X::viewable(window);
  }));
  one.shut_down();
}

}  // namespace
}  // namespace tessavon
