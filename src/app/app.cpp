#include "app/app.hpp"

#include <future>
#include <thread>
#include <utility>

#include <boost/asio/post.hpp>

#include "app/events.hpp"
#include "app/logship.hpp"
#include "app/page_windows.hpp"
#include "base/log.hpp"
#include "build_config.hpp"
#include "platform/desktop_app.hpp"
#include "platform/folders.hpp"
#include "platform/login_item.hpp"
#include "platform/main_thread.hpp"
#include "platform/url_opener.hpp"
#include "recorder/pending_ends.hpp"
#include "recorder/recording.hpp"
#include "recorder/shortcut.hpp"
#include "recorder/sign_in.hpp"
#include "recorder/status.hpp"
#include "recorder/work_back.hpp"
#include "screen/slides.hpp"
#include "service/http_client.hpp"
#include "shell/commands/page_commands.hpp"
#include "shell/portal_scripts.hpp"
#include "state/local_state.hpp"
#include "state/placement.hpp"
#include "state/settings.hpp"

namespace tessavon {
namespace {

// Window "main" before the start has built it: nothing to show yet.
class NoMainWindow final : public MainWindowHost {
 public:
  void show_portal(std::optional<std::string>) override {}
  void load_quietly(const std::string&) override {}
};

}  // namespace

PageWindows::PageWindows(shell::PageShell& pages, shell::MainWindow& main_window,
                         shell::BarWindow& bar, StatusBlock& status, BarDismissal& dismissal,
                         shell::ResumeWindow* card, CaptureRoom* capture)
    : pages_(pages),
      main_window_(main_window),
      bar_(bar),
      status_(status),
      dismissal_(dismissal),
      card_(card),
      capture_(capture) {}

asio::awaitable<bool> PageWindows::bring_up_bar() {
  auto bring_up = [this] { return bar_.bring_up_now(); };
  const auto up = co_await platform::on_main(std::chrono::seconds(1), std::move(bring_up));
  co_return up.ok() && up.value();
}

void PageWindows::open_resume_card(std::uint64_t serial) {
  if (card_ == nullptr) return;
  platform::run_on_main([card = card_, serial] { card->open(serial); });
}

void PageWindows::close_resume_card() {
  if (card_ == nullptr) return;
  platform::run_on_main([card = card_] { card->close(); });
}

void PageWindows::take_screen_moment(const std::string& session_id, const std::string& origin,
                                     const std::optional<std::string>& title) {
  if (capture_ == nullptr) {
    InertRecorderWindows::take_screen_moment(session_id, origin, title);
    return;
  }
  capture_->take(session_id, origin, title);
}

// Asked of the main thread.
asio::awaitable<bool> PageWindows::main_window_in_front() {
  co_return co_await main_window_.in_front_now();
}

// The website hears that its window is in focus, as a browser tells it.
void PageWindows::focus_portal() {
  main_window_.run_portal_script("window.dispatchEvent(new Event('focus'))");
}

namespace {

// The portal's clean-up for a change of address: the site is held by the
// task, so it outlives the settings command that started it.
asio::awaitable<void> clear_site(shell::PortalSite portal) {
  co_await shell::clear_portal_data(portal);
}

}  // namespace

App::App(AppConfig config)
    : config_(std::move(config)),
      shared_(
          AppState::load(config_.folders.config, config_.folders.models, runtime_->executor())) {
  begin_token_read();
  // The process's TLS context reads the system's certificate authorities, a
  // tenth of a second and more. Built now on the blocking pool, it is ready
  // (or nearly) when the first connection takes it; nothing on the main
  // thread waits for it.
  asio::post(runtime_->blocking(), [] { net::tls_context(); });
  auto [sender, receiver] = make_command_channel(runtime_->executor());
  shared_->commands = std::move(sender);
  recorder_inbox_.emplace(std::move(receiver));
  shell::WindowPlacement::Parts placement;
  placement.file = &shared_->placement;
  placement.executor = runtime_->executor();
  placement.blocking = &runtime_->blocking();
  placement_.emplace(std::move(placement));
  if (!config_.updater) {
    config_.updater = std::make_unique<update::DesktopUpdater>(
        *shared_, runtime_->executor(), runtime_->blocking(), config_.update);
  }
}

App::~App() {
  tray_.tray.reset();
  ending_.request_stop();
  runtime_->shut_down();
}

MainWindowHost& App::main_window() {
  if (config_.main_window) return *config_.main_window;
  if (main_window_) return *main_window_;
  static NoMainWindow none;
  return none;
}

void App::second_launch(const std::vector<std::string>& arguments) {
  when_started([this, arguments] {
    for (auto& link : links_in_arguments(arguments)) open_link(std::move(link));
    if (!arguments_are_one_link(arguments)) main_window().show_for_new_start();
  });
}

void App::close_coach() {
  if (coach_) coach_->close();
}

bool App::send_quit() {
  return try_send_tray(shared_->commands, TrayCommand::Quit);
}

void App::on_exit() {
  RunEventActions actions;
  actions.app_ready = true;
  actions.write_placement = [this] { placement_->save_at_exit(); };
  actions.show_main = [this] { main_window().show_portal(std::nullopt); };
  on_run_event({RunEvent::Kind::Exit, std::nullopt, false}, actions);
}

bool App::stop(std::chrono::milliseconds bound) {
  tray_.tray.reset();
  ending_.request_stop();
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
  actions.show_main = [this] { main_window().show_portal(std::nullopt); };
  actions.open_panel = [this] { open_panel_task(); };
  actions.download_pressed = [this] { config_.updater->download_pressed(); };
  actions.starting_or_recording = [this] {
    const auto phase = shared_->status.get().phase;
    return phase == RecorderPhase::Starting || phase == RecorderPhase::Recording;
  };
  actions.try_send = [this](TrayCommand command) {
    return try_send_tray(shared_->commands, command);
  };
  actions.store_auto_record = [this](bool on) {
    (void)change_settings(*shared_, [on](Settings& settings) { settings.auto_record = on; });
  };
  actions.emit_settings_changed = [this] {
    if (pages_) (void)emit_settings_changed(*pages_, settings_snapshot(*shared_));
  };
  actions.exit_now = [](int code) { platform::quit_app(code); };
  return actions;
}

// Opens the recorder panel, from any thread; nothing waits for it.
void App::open_panel_task() {
  asio::post(runtime_->executor(), [this] {
    if (main_window_) main_window_->open_recorder_panel(true);
  });
}

// A link handed over after the start link.
void App::open_link(std::string link) {
  LinkPages pages;
  pages.origin = [this] { return current_origin(*shared_); };
  pages.recording_on = [this] { return is_busy(shared_->status.get().phase); };
  pages.show_portal = [this](const std::string& address) { main_window().show_portal(address); };
  pages.load_quietly = [this](const std::string& address) { main_window().load_quietly(address); };
  ::tessavon::open_link(*config_.links, pages, link);
}

// The recorder's loop, with its ports; the one place they are handed in.
void App::start_recorder_loop() {
  if (!recorder_inbox_) return;
  StatusOutlets outlets;
  if (tray_.tray) outlets.show_tray = tray_outlet(tray_.tray);
  outlets.start_capture_registration = [this] {
    asio::post(runtime_->blocking(),
               [this] { register_capture_shortcut(shortcuts_.get(), &shared_->commands); });
  };
  // The recorder's edge: the account, the windows, the notices, the
  // updater and the pages.
  account_ = service_account(*shared_, runtime_->blocking());
  notices_ = desktop_notices();
  RecorderSetup setup;
  setup.ports.account = account_.get();
  if (windows_) setup.ports.windows = windows_.get();
  setup.ports.notices = notices_.get();
  setup.ports.updater = config_.updater.get();
  if (pages_) setup.ports.pages = pages_.get();
  // The recording's values, and the call watch's probe and pool.
  setup.context = desktop_recording_context(runtime_->executor(), runtime_->audio_executor(),
                                            runtime_->blocking());
  // The slide watchers of recorded Zoom and Google Meet calls.
  slides_ = screen::desktop_slide_watching(runtime_->executor(), runtime_->blocking(),
                                           shared_->token, setup.context->api_options);
  setup.ports.slides = slides_.get();
  setup.watch = std::make_shared<CallWatch>();
  setup.watch->pool = &runtime_->blocking();
  setup.watch->probe.make = config_.make_call_probe;
  if (config_.make_call_probe) setup.watch->probe.probe = config_.make_call_probe();
  setup.watch->work_windows = desktop_work_windows();
  auto inbox = std::make_shared<CommandReceiver>(std::move(*recorder_inbox_));
  recorder_inbox_.reset();
  recorder_loop_ =
      spawn_task(runtime_->executor(), "recorder loop", [this, inbox, outlets, setup]() mutable {
        return recorder_loop(*shared_, std::move(*inbox), real_clock(), std::move(outlets),
                             std::move(setup));
      });
}

// The pages' shell: the context with the permission table for the build's
// default origin (or the configuration's), the command handler, and window
// "main"'s focus. Main thread, before any window.
Status App::start_pages() {
  auto context = context::build_app_context(config_.grants_origin.empty() ? build::kDefaultOrigin
                                                                          : config_.grants_origin);
  if (!context) return fail("The application context could not be built: " + context.error());
  context_.emplace(std::move(context.value()));
  commands_ = shell::CommandBodies(runtime_->executor());
  pages_ = std::make_unique<shell::PageShell>(platform::page_host(), *context_, commands_);
  // Window "main": its web views placed by its layout state, the website's
  // word on its bar, where it opens and was left, and the portal's steering.
  shell::MainWindow::Parts window;
  window.host = &platform::page_host();
  window.events = pages_.get();
  window.placement = &*placement_;
  window.origin = [this] { return current_origin(*shared_); };
  window.focused = [this] { on_main_window_focus(*shared_, std::chrono::steady_clock::now()); };
  window.executor = runtime_->executor();
  window.website_dark = &website_dark_;
  window.tray_shown = [this] { return tray_.tray != nullptr && tray_.tray->shown(); };
  window.quit = [this] {
    if (!send_quit()) platform::quit_app(0);
  };
  main_window_ = std::make_unique<shell::MainWindow>(std::move(window));
  resume_window_ = std::make_unique<shell::ResumeWindow>(
      platform::page_host(), shared_->resume_card, website_dark_,
      [] { return shell::primary_monitor(); }, platform::open_window_list());
  // The strip's Back and report links: window "main" at that path or address
  // of the portal's site; without one only brought forward.
  auto show_portal = [this](std::optional<std::string> path) {
    main_window().show_portal(std::move(path));
  };
  // The floating bar, a sibling of window "main".
  shell::BarWindow::Parts bar;
  bar.host = &platform::page_host();
  bar.status = &shared_->status;
  bar.dismissal = &bar_dismissal_;
  bar.main_in_front = [this] { return main_window_ && main_window_->in_front(); };
  bar.executor = runtime_->executor();
  bar_ = std::make_unique<shell::BarWindow>(std::move(bar));
  shell::BarSealParts seal;
  seal.token = &shared_->token;
  seal.origin = [this] { return current_origin(*shared_); };
  seal.blocking = &runtime_->blocking();
  bar_seal_.emplace(std::move(seal));
  // The live-coaching window beside the call.
  shell::CoachWindow::Parts coach;
  coach.host = &platform::page_host();
  coach.status = &shared_->status;
  coach.origin = [this] { return current_origin(*shared_); };
  coach.show_portal = [this](std::string path) { main_window().show_portal(std::move(path)); };
  coach_ = std::make_unique<shell::CoachWindow>(std::move(coach));
  // Screen moments: window "capture" over the moment that waits there.
  CaptureRoom::Parts capture;
  capture.host = &platform::page_host();
  capture.main = &main_window();
  // A moment's shortcut holds the keyboard while it is pressed: window
  // "main" in front is the window manager's active window then.
  capture.main_in_front = [this] {
    return main_window_ && platform::page_host().window_active(shell::kMainWindow);
  };
  capture.blocking = &runtime_->blocking();
  capture.ending = ending_.get_token();
  capture.token = &shared_->token;
  capture.origin = [this] { return current_origin(*shared_); };
  capture_ = std::make_unique<CaptureRoom>(std::move(capture));
  shell::LogFolderOpener log_folder{
      [] { return platform::log_folder(); },
      [](const std::filesystem::path& path) { return platform::open_folder(path); }};
  // The sign-in: a removal clears the portal's website data (the pages'
  // stays) and closes the coaching window, a sign-out then runs its script
  // in the portal.
  shell::PortalSite portal = shell::program_portal(platform::page_host(), *pages_);
  portal.close_coach = [this] { close_coach(); };
  shell::SignInParts sign_in{shared_->token, runtime_->blocking(), shared_->commands, portal};
  // Record and the recorder's other buttons: sent on its channel.
  shell::RecordingCommandParts recording{shared_->status, shared_->commands,
                                         [this] { return main_window_->in_front_now(); },
                                         [this] { open_panel_task(); }};
  shell::add_page_commands(
      commands_, {shared_->status,
                  &shared_->live,
                  shared_->settings,
                  std::move(log_folder),
                  std::move(sign_in),
                  main_window_->layout_state(),
                  main_window_->layout(),
                  {main_window_->loading_cover(), website_dark_, *pages_, show_portal},
                  {shared_->resume_card, shared_->settings, shared_->token, *resume_window_,
                   runtime_->blocking(), show_portal},
                  std::move(recording),
                  [this](bool open) { return main_window_->set_panel(open); },
                  update_command_parts(),
                  settings_change_parts(show_portal, portal),
                  {bar_.get(), &*bar_seal_, coach_.get()},
                  capture_.get()});
  pages_->start();
  windows_ = std::make_unique<PageWindows>(*pages_, *main_window_, *bar_, shared_->status,
                                           bar_dismissal_, resume_window_.get(), capture_.get());
  return {};
}

// The update commands: the updater, the recorder, the manifest read on the
// updater's site, and the recorder panel, which lives in window "main".
shell::UpdateCommandParts App::update_command_parts() {
  shell::UpdateCommandParts parts;
  parts.updater = config_.updater.get();
  parts.commands = &shared_->commands;
  parts.last_check = &shared_->last_update_check;
  parts.check = [this] {
    return update::check_for_update(runtime_->blocking(), config_.update.site);
  };
  parts.open_panel = [this] { open_panel_task(); };
  parts.clock = config_.update.clock;
  return parts;
}

// What changing the settings reaches: the login item of the program's path
// as it started, the record shortcut, log shipping's mark, the portal's
// website data and window "main".
shell::SettingsChangeParts App::settings_change_parts(
    std::function<void(std::optional<std::string>)> show_portal, shell::PortalSite portal) {
  shell::SettingsChangeParts parts;
  parts.shared = shared_.get();
  parts.blocking = &runtime_->blocking();
  parts.events = pages_.get();
  parts.launch_at_login = [program = std::filesystem::path(platform::program_path())](bool on) {
    return platform::set_launch_at_login(on, program);
  };
  parts.register_record_shortcut = [this] { register_record_shortcut_later(); };
  if (!config_.log_path.empty()) {
    parts.skip_unsent_log = [log = config_.log_path,
                             place = config_.folders.data / "logship.json"] {
      skip_unsent_log(log, place);
    };
  }
  parts.clear_portal_data = [portal = std::move(portal)] { return clear_site(portal); };
  parts.layout = &main_window_->layout_state();
  parts.cover = &main_window_->loading_cover();
  parts.main = shell::main_window_rebuild(
      platform::page_host(), [this] { placement_->closed(); }, std::move(show_portal));
  parts.calls = calls_query(config_.make_call_probe);
  return parts;
}

shell::CallsQuery calls_query(CallProbeMaker make) {
  return [make = std::move(make)](const std::vector<std::string>& watch,
                                  const std::vector<std::string>& exceptions) {
    return write_call_facts(probe_calls_task(make, watch, exceptions));
  };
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
// models folder of the local data folder. Each change of their state the
// pages should see wakes the recorder, which publishes it: an idle recorder
// looks at nothing by itself.
void App::start_speech_models() {
  if (config_.speech_models) {
    config_.speech_models->start();
    return;
  }
  speech_models_ = spawn_task(runtime_->executor(), "speech model download", [this] {
    const std::shared_ptr<AppState> shared = shared_;
    local_asr::ModelDownloadPorts ports{
        std::shared_ptr<const TokenStore>(shared, &shared->token),
        [shared] { return shared->settings.snapshot().live_transcript; },
        std::shared_ptr<Guarded<ModelStatus>>(shared, &shared->model_status),
        // A pass of the call watch publishes the models' state. When the
        // channel is full the recorder is awake and sees it anyway.
        [shared] { (void)shared->commands.try_send(RecorderCommand::CheckCalls{}); }};
    return local_asr::download_speech_model(shared->models_dir, std::move(ports),
                                            runtime_->blocking(), config_.model_download);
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
