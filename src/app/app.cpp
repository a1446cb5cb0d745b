#include "app/app.hpp"

#include <future>
#include <thread>
#include <utility>

#include <spdlog/sinks/sink.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>

#include "app/events.hpp"
#include "app/logship.hpp"
#include "app/page_windows.hpp"
#include "base/log.hpp"
#include "build_config.hpp"
#include "core/local_state.hpp"
#include "core/placement.hpp"
#include "core/settings.hpp"
#include "platform/desktop_app.hpp"
#include "platform/folders.hpp"
#include "platform/main_thread.hpp"
#include "platform/main_window.hpp"
#include "platform/url_opener.hpp"
#include "recorder/pending_ends.hpp"
#include "recorder/recording.hpp"
#include "recorder/shortcut.hpp"
#include "recorder/sign_in.hpp"
#include "recorder/status.hpp"
#include "recorder/update_handling.hpp"
#include "shell/commands/window_bodies.hpp"
#include "shell/main_layout.hpp"
#include "shell/portal_policy.hpp"
#include "shell/portal_scripts.hpp"

namespace tessavon {
namespace {

constexpr auto kLogFlushEvery = std::chrono::seconds(3);
constexpr auto kMainThreadAnswerBound = std::chrono::seconds(1);

// Whether window "main", when one of the calls below builds it, is shown
// (main thread): the portal's build tells its loading cover.
bool g_main_window_shown_when_built = true;
// The service's web origin that portal targets are read against (main
// thread; set by the App while its pages run).
std::function<std::string()> g_portal_base;

// Window "main" with web view "portal": shown at an address, or quietly
// loaded. The dashboard, the layout around the portal and its navigation
// policy come with the main window's own module.
class PlatformMainWindow final : public MainWindowHost {
 public:
  // A target on the portal's own site is shown there; without one, a window
  // that exists comes forward on its page and a new one opens the dashboard.
  void show_portal(std::optional<std::string> target) override {
    platform::run_on_main([target = std::move(target)] {
      g_main_window_shown_when_built = true;
      const std::string base = g_portal_base ? g_portal_base() : std::string(build::kDefaultOrigin);
      std::optional<std::string> address;
      if (target) address = shell::portal_url_for(base, *target);
      const bool exists =
          platform::page_host().find_view(platform::kMainWindow, platform::kPortalView) != nullptr;
      if (!exists && !address) {
        address = shell::portal_url_for(base, "/dashboard");
        if (!address) {
          log::get("shell")->error("the portal address is not a URL: {}", base + "/dashboard");
          return;
        }
      }
      if (address) {
        platform::show_main_window_at(*address, true);
      } else {
        platform::show_main_window(true);
      }
    });
  }
  void load_quietly(const std::string& address) override {
    platform::run_on_main([address] {
      g_main_window_shown_when_built = false;
      platform::show_main_window_at(address, false);
    });
  }
};

// Whether window "main" is in front, asked of the main thread; an answer that
// does not come soon counts as not in front.
asio::awaitable<bool> main_window_in_front_now() {
  const Result<bool> answer = co_await platform::on_main(
      kMainThreadAnswerBound, [] { return platform::main_window_in_front(); });
  co_return answer && *answer;
}

asio::awaitable<void> flush_log_every(spdlog::sink_ptr sink) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    timer.expires_after(kLogFlushEvery);
    boost::system::error_code ignored;
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
    if (ignored) co_return;
    sink->flush();
  }
}

}  // namespace

std::unique_ptr<MainWindowHost> inert_main_window() {
  return std::make_unique<PlatformMainWindow>();
}

App::App(AppConfig config)
    : config_(std::move(config)),
      shared_(
          AppShared::load(config_.folders.config, config_.folders.models, runtime_->executor())) {
  if (config_.log_sink) {
    asio::co_spawn(runtime_->executor(), flush_log_every(*config_.log_sink), asio::detached);
  }
  auto [sender, receiver] = make_command_channel(runtime_->executor());
  shared_->commands = std::move(sender);
  recorder_inbox_.emplace(std::move(receiver));
  shell::WindowPlacement::Parts placement;
  placement.file = &shared_->placement;
  placement.executor = runtime_->executor();
  placement.blocking = &runtime_->blocking();
  placement_.emplace(std::move(placement));
}

App::~App() {
  tray_.tray.reset();
  if (pages_) {
    // Window "main" may outlive this App (a test's, or the desktop's last
    // events): its callbacks must not reach it.
    platform::on_main_window_focus({});
    platform::on_portal_built({});
    platform::on_main_window_layout({});
    platform::on_main_window_closed({});
    platform::on_main_window_start({});
    platform::on_main_window_moved({});
    g_portal_base = nullptr;
  }
  runtime_->shut_down();
}

void App::second_launch(const std::vector<std::string>& arguments) {
  for (auto& link : links_in_arguments(arguments)) open_link(std::move(link));
  if (!arguments_are_one_link(arguments)) config_.main_window->show_portal(std::nullopt);
}

bool App::send_quit() {
  return try_send_tray(shared_->commands, TrayCommand::Quit);
}

void App::on_exit() {
  RunEventActions actions;
  actions.app_ready = true;
  actions.write_placement = [this] { placement_->save_at_exit(); };
  actions.show_main = [this] { config_.main_window->show_portal(std::nullopt); };
  on_run_event({RunEvent::Kind::Exit, std::nullopt, false}, actions);
}

bool App::stop(std::chrono::milliseconds bound) {
  tray_.tray.reset();
  auto done = std::make_shared<std::promise<void>>();
  auto stopped = done->get_future();
  std::thread([this, done] {
    runtime_->stop();
    done->set_value();
  }).detach();
  return stopped.wait_for(bound) == std::future_status::ready;
}

// What the tray's clicks reach.
TrayActions App::tray_actions() {
  TrayActions actions;
  actions.app_ready = true;
  actions.show_main = [this] { config_.main_window->show_portal(std::nullopt); };
  // The recorder panel lives in window "main".
  actions.open_panel = [this] { config_.main_window->show_portal(std::nullopt); };
  actions.download_pressed = [this] { config_.updater->download_pressed(); };
  actions.starting_or_recording = [this] {
    const auto phase = shared_->status.get().phase;
    return phase == RecorderPhase::Starting || phase == RecorderPhase::Recording;
  };
  actions.try_send = [this](TrayCommand command) {
    return try_send_tray(shared_->commands, command);
  };
  actions.store_auto_record = [this](bool on) {
    change_settings(*shared_, [on](Settings& settings) { settings.auto_record = on; });
  };
  actions.emit_settings_changed = [this] {
    if (pages_) (void)emit_settings_changed(*pages_, settings_snapshot(*shared_));
  };
  actions.exit_now = [](int code) { platform::quit_app(code); };
  return actions;
}

// A link handed over after the start link.
void App::open_link(std::string link) {
  LinkPages pages;
  pages.origin = [this] { return current_origin(*shared_); };
  pages.recording_on = [this] { return is_busy(shared_->status.get().phase); };
  pages.show_portal = [this](const std::string& address) {
    config_.main_window->show_portal(address);
  };
  pages.load_quietly = [this](const std::string& address) {
    config_.main_window->load_quietly(address);
  };
  ::tessavon::open_link(*config_.links, pages, link);
}

// The recorder's loop, with the parts it calls; the one place they are filled.
void App::start_recorder_loop() {
  if (!recorder_inbox_) return;
  StatusOutlets outlets;
  if (tray_.tray) outlets.show_tray = tray_outlet(tray_.tray.get());
  outlets.windows = windows_.get();
  outlets.start_capture_registration = [this] {
    asio::post(runtime_->blocking(),
               [this] { register_capture_shortcut(shortcuts_.get(), &shared_->commands); });
  };
  RecorderParts parts;
  use_service_for_sign_in(parts, *shared_, runtime_->blocking());
  // The recording: its start and stop and the handling of every command.
  auto recording = desktop_recording_context(*shared_, runtime_->executor(), runtime_->blocking());
  recording->page_events = pages_.get();
  // The recorder panel lives in window "main".
  recording->open_panel = [this] { config_.main_window->show_portal(std::nullopt); };
  recording->main_window_in_front = [] { return main_window_in_front_now(); };
  use_recording(parts, recording);
  // The call watch; its automatic start goes through the recording's
  // `begin_recording`.
  call_watch_ = std::make_shared<CallWatch>();
  call_watch_->pool = &runtime_->blocking();
  call_watch_->probe.make = config_.make_call_probe;
  if (config_.make_call_probe) call_watch_->probe.probe = config_.make_call_probe();
  use_call_watch(parts, call_watch_);
  // The updater, and the call watch's probe that Restart and update asks.
  recording->updater = config_.updater.get();
  recording->probe = std::shared_ptr<ProbeSlot>(call_watch_, &call_watch_->probe);
  use_update_handling(parts, std::move(recording));
  auto inbox = std::make_shared<CommandReceiver>(std::move(*recorder_inbox_));
  recorder_inbox_.reset();
  recorder_loop_ =
      spawn_task(runtime_->executor(), "recorder loop", [this, inbox, outlets, parts]() mutable {
        return recorder_loop(*shared_, std::move(*inbox), real_clock(), std::move(outlets),
                             std::move(parts));
      });
}

// The pages' shell: the context with the permission table for the build's
// default origin, the command handler, and window "main"'s focus. Main
// thread, before any window.
Status App::start_pages() {
  auto context = context::build_app_context(build::kDefaultOrigin);
  if (!context) return fail("The application context could not be built: " + context.error());
  context_.emplace(std::move(context.value()));
  commands_.shared = shared_.get();
  commands_.executor = runtime_->executor();
  commands_.log_folder = [] { return platform::log_folder(); };
  commands_.open_folder = [](const std::filesystem::path& path) {
    return platform::open_folder(path);
  };
  loading_cover_ = std::make_unique<shell::LoadingCover>(
      shell::LoadingCover::Options{shell::LoadingCover::timer_wait(runtime_->executor())});
  // The strip's Back, report links: window "main" at that path or address
  // of the portal's site; without one only brought forward.
  commands_.async["open_portal"] =
      [this](shell::CommandArgs args) -> asio::awaitable<shell::Answer> {
    config_.main_window->show_portal(args.optional_text("path"));
    co_return std::string("null");
  };
  commands_.sync["portal_ready"] = [this](const shell::CommandArgs&) -> shell::Answer {
    loading_cover_->portal_ready();
    return std::string("null");
  };
  commands_.sync["set_theme"] = [this](const shell::CommandArgs& args) {
    return shell::set_theme(website_dark_, *pages_, args.flag("dark"));
  };
  commands_.sync["get_theme"] = [this](const shell::CommandArgs&) {
    return shell::get_theme(website_dark_);
  };
  pages_ = std::make_unique<shell::PageShell>(platform::page_host(), *context_, commands_);
  pages_->start();
  windows_ = std::make_unique<PageWindows>(*pages_);
  platform::on_main_window_focus(
      [this] { on_main_window_focus(*shared_, std::chrono::steady_clock::now()); });
  // Window "main": its web views placed by the layout state, the strip's
  // page, the website's word on its bar, and the notice of its first close.
  main_layout_ = std::make_unique<shell::WindowLayout>(layout_);
  shell::add_window_commands(commands_, layout_, *main_layout_);
  platform::on_main_window_layout([this] { shell::lay_out_main_window(layout_); });
  platform::set_status_page(shell::page_url("/status.html"));
  g_portal_base = [this] { return current_origin(*shared_); };
  platform::on_main_window_start([this] { return placement_->start(); });
  platform::on_main_window_moved(
      [this](const platform::WindowFrame& frame) { placement_->moved(frame); });
  platform::on_main_window_closed([this] {
    close_notice_.closed();
    placement_->closed();
  });
  // The portal goes where its policy lets it.
  portal_nav_ = std::make_unique<shell::PortalNavigation>(shell::PortalNavigation::Parts{
      &layout_, pages_.get(), main_layout_.get(), runtime_->executor()});
  // Each build of the portal: a new opening of the loading cover, the
  // portal's scripts and policy; its loads cannot be heard, so the cover
  // comes down at once.
  platform::on_portal_built([this](platform::WebView& portal) {
    const std::string address = current_origin(*shared_);
    loading_cover_->open(g_main_window_shown_when_built);
    shell::add_portal_scripts(portal, shell::portal_host(address));
    portal_nav_->attach(portal, address);
    loading_cover_->lower(std::nullopt, shell::CoverReason::loads_not_heard);
  });
  return {};
}

// Log shipping reads the log file and keeps its place in the local data folder.
void App::start_log_shipping() {
  if (config_.log_path.empty()) return;
  log_shipping_ = spawn_task(
      runtime_->executor(), "log shipping", [this, place = config_.folders.data / "logship.json"] {
        return ship_logs(shared_, runtime_->blocking(), config_.log_path, place);
      });
}

// The speech models are fetched while the live transcript is on, into the
// models folder of the local data folder.
void App::start_speech_models() {
  if (config_.speech_models) {
    config_.speech_models->start();
    return;
  }
  speech_models_ = spawn_task(runtime_->executor(), "speech model download", [this] {
    return local_asr::download_speech_model(shared_->models_dir, shared_, runtime_->blocking(),
                                            config_.model_download);
  });
}

// The retries of meeting ends that did not reach the service.
void App::start_pending_ends() {
  if (config_.pending_ends) {
    config_.pending_ends->start();
    return;
  }
  PendingEndsContext context;
  context.shared = shared_.get();
  context.blocking = &runtime_->blocking();
  pending_ends_ = spawn_task(runtime_->executor(), "pending meeting ends",
                             [context] { return retry_pending_ends(context); });
}

// The record shortcut's registration waits on the X server: on the blocking pool.
void App::register_record_shortcut_later() {
  asio::post(runtime_->blocking(), [this] {
    register_record_shortcut(shortcuts_.get(), settings_snapshot(*shared_).shortcut_enabled,
                             shared_->commands);
  });
}

}  // namespace tessavon
