#include "core/lib.hpp"

#include <fcntl.h>
#include <png.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <exception>
#include <future>
#include <memory>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>

#include "base/kept_file.hpp"
#include "base/log.hpp"
#include "base/runtime.hpp"
#include "base/task.hpp"
#include "base/unicode.hpp"
#include "build_config.hpp"
#include "core/app_shared.hpp"
#include "core/deep_link.hpp"
#include "core/events.hpp"
#include "core/local_state.hpp"
#include "core/logship.hpp"
#include "core/notify.hpp"
#include "core/settings.hpp"
#include "platform/desktop_app.hpp"
#include "platform/folders.hpp"
#include "platform/global_shortcuts.hpp"
#include "platform/main_thread.hpp"
#include "platform/main_window.hpp"
#include "platform/notifier.hpp"
#include "recorder/commands.hpp"
#include "recorder/recorder_loop.hpp"
#include "recorder/shortcut.hpp"
#include "recorder/sign_in.hpp"
#include "recorder/status.hpp"
#include "service/auth.hpp"
#include "shell/placement.hpp"

namespace tessavon {
namespace {

constexpr const char* kAppId = "com.tessavon.Desktop";
constexpr std::size_t kLogFileBytes = 2'000'000;
constexpr auto kLogFlushEvery = std::chrono::seconds(3);
constexpr auto kStopBound = std::chrono::seconds(5);

// icons/tessavon-32.png, the default window icon.
constexpr unsigned char kWindowIconPng[] = {
    0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a, 0x00, 0x00, 0x00, 0x0d, 0x49, 0x48, 0x44, 0x52,
    0x00, 0x00, 0x00, 0x20, 0x00, 0x00, 0x00, 0x20, 0x08, 0x06, 0x00, 0x00, 0x00, 0x73, 0x7a, 0x7a,
    0xf4, 0x00, 0x00, 0x00, 0xb0, 0x49, 0x44, 0x41, 0x54, 0x78, 0xda, 0x63, 0x60, 0x18, 0x6c, 0x40,
    0x3e, 0x6a, 0x81, 0x02, 0x10, 0xf7, 0x03, 0xf1, 0x79, 0x20, 0xfe, 0x4f, 0x25, 0x7c, 0x1e, 0x6a,
    0xa6, 0x02, 0x21, 0xcb, 0x13, 0x80, 0xf8, 0x3d, 0x15, 0x2d, 0x46, 0xc7, 0x20, 0xb3, 0x13, 0xf0,
    0x59, 0xfe, 0x9f, 0x4e, 0x38, 0x01, 0x5b, 0xb0, 0xbf, 0xa7, 0xa3, 0x03, 0xde, 0xa3, 0x44, 0x07,
    0x34, 0x7e, 0xfe, 0xd3, 0x19, 0xf7, 0x23, 0x3b, 0xe0, 0xfc, 0x00, 0x38, 0xe0, 0x3c, 0xb2, 0x03,
    0x48, 0x36, 0xe0, 0xf8, 0xb5, 0xe7, 0xff, 0x61, 0x00, 0xc4, 0x26, 0xc7, 0x8c, 0x51, 0x07, 0x10,
    0xe5, 0x00, 0xcf, 0xca, 0x4d, 0x60, 0x0b, 0x60, 0x18, 0xc4, 0xa7, 0xab, 0x03, 0xc2, 0x9b, 0x77,
    0xfc, 0x47, 0x06, 0x20, 0x3e, 0x2e, 0x07, 0x58, 0xe7, 0xaf, 0xf9, 0xdf, 0xbf, 0xe6, 0x02, 0x1c,
    0x83, 0xf8, 0x74, 0x75, 0x00, 0x2e, 0xb5, 0xa3, 0x0e, 0x18, 0x75, 0xc0, 0xa8, 0x03, 0x46, 0x8e,
    0x03, 0x68, 0x52, 0x10, 0x0d, 0x78, 0x51, 0x3c, 0x5a, 0x1b, 0xd2, 0xcb, 0x01, 0x03, 0xde, 0x24,
    0x1b, 0xf0, 0x46, 0xe9, 0xc0, 0x36, 0xcb, 0x07, 0xbc, 0x63, 0x32, 0x28, 0xba, 0x66, 0x83, 0xa2,
    0x73, 0x3a, 0x10, 0x00, 0x00, 0x5d, 0xe9, 0x17, 0xef, 0x13, 0xc5, 0x35, 0x79, 0x00, 0x00, 0x00,
    0x00, 0x49, 0x45, 0x4e, 0x44, 0xae, 0x42, 0x60, 0x82};

std::atomic<bool> g_updater_ready{false};

auto logger() {
  static auto log = log::get("lib");
  return log;
}

std::terminate_handler g_previous_terminate = nullptr;

// Logs the reason the program is ending and hands over to the previous handler.
[[noreturn]] void panic_hook() {
  std::string what = "an unknown failure";
  if (auto failure = std::current_exception()) {
    try {
      std::rethrow_exception(failure);
    } catch (const std::exception& e) {
      what = e.what();
    } catch (...) {
    }
  }
  logger()->error("panic: {}", what);
  logger()->flush();
  if (g_previous_terminate != nullptr) g_previous_terminate();
  std::abort();
}

// The log file in the log folder: info and up, at most 2,000,000 bytes; when
// full it starts afresh, keeping only the newest file. Private to the user.
Result<spdlog::sink_ptr> add_log_file() {
  auto folder = platform::log_folder();
  if (!folder) return Error{folder.error()};
  if (auto made = make_private_folder(*folder); !made) return Error{made.error()};
  auto sink = log::open_log_file(*folder / "tessavon.log", kLogFileBytes);
  if (!sink) return Error{sink.error()};
  (*sink)->set_level(spdlog::level::info);
  log::add_sink(*sink);
  return sink;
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

// ---- decisions of the start -------------------------------------------------

UpdateOutcome update_outcome(const std::optional<UpdateFromFields>& from,
                             std::string_view running) {
  if (!from) return UpdateOutcome::None;
  const bool installed = (from->to.empty() || from->to == running) && from->version != running &&
                         !(from->version.empty() && from->to.empty());
  if (!installed) return UpdateOutcome::NotInstalled;
  return from->after_call ? UpdateOutcome::InstalledAfterCall : UpdateOutcome::Installed;
}

std::optional<std::string> update_outcome_line(UpdateOutcome outcome,
                                               std::string_view from_version) {
  switch (outcome) {
    case UpdateOutcome::None:
      return std::nullopt;
    case UpdateOutcome::Installed:
      return fmt::format("started by the update from {}; the window opens", from_version);
    case UpdateOutcome::InstalledAfterCall:
      return fmt::format("started by the update from {} that waited for a call; the tray only",
                         from_version);
    case UpdateOutcome::NotInstalled:
      return fmt::format("the update from {} did not install; this start is like any other",
                         from_version);
  }
  return std::nullopt;
}

StartView decide_start(bool has_start_link, UpdateOutcome outcome, bool minimized) {
  if (outcome == UpdateOutcome::Installed) return StartView::Portal;
  if (outcome == UpdateOutcome::InstalledAfterCall) return StartView::UpdateNotice;
  if (has_start_link) return StartView::PortalAtLink;
  return minimized ? StartView::TrayOnly : StartView::Portal;
}

bool minimized_flag(const std::vector<std::string>& arguments) {
  for (const auto& argument : arguments) {
    if (argument == "--minimized") return true;
  }
  return false;
}

std::string starting_line(bool minimized) {
  return fmt::format("Tessavon {} starting{}", build::kVersion, minimized ? " (minimized)" : "");
}

Notice update_notice(std::string_view running) {
  return {fmt::format("Tessavon is updated to {}", running),
          "It waited for your call to end and is running in the system tray."};
}

// ---- setup ----------------------------------------------------------------------

bool updater_ready() {
  return g_updater_ready.load();
}

Result<TrayState> setup(const std::vector<std::string>& arguments, bool minimized,
                        const std::optional<platform::RgbaImage>& window_icon,
                        platform::MenuHandler on_menu, StartParts& parts) {
  // Folders: configuration, then local data; the models folder is only named.
  auto folders = parts.folders();
  if (!folders) return Error{folders.error()};
  folders->models = folders->data / "models";

  // The kept files, the shared state and the token.
  if (parts.build_shared) parts.build_shared(*folders);
  if (parts.read_token) parts.read_token();

  // The outcome of an update that has just installed.
  std::optional<UpdateFromFields> from;
  if (parts.take_update_from) from = parts.take_update_from();
  const UpdateOutcome outcome = update_outcome(from, build::kVersion);
  if (auto line = update_outcome_line(outcome, from ? from->version : "")) logger()->info(*line);

  // The tray; any error stops the program.
  auto tray = build_tray(window_icon, std::move(on_menu), parts.make_tray);
  if (!tray) return Error{tray.error()};
  if (parts.tray_built) parts.tray_built(tray->tray.get());

  // The facilities that may be missing.
  if (parts.add_shortcuts) {
    if (auto added = parts.add_shortcuts(); !added) {
      logger()->warn("keyboard shortcut unavailable: {}", added.error());
    }
  }
  if (parts.add_updater) {
    if (auto added = parts.add_updater(); !added) {
      logger()->warn("the updater is unavailable; updates go through the website: {}",
                     added.error());
    } else {
      g_updater_ready = true;
    }
  }

  // The link that started the program, unless an update did.
  std::optional<std::string> start_link;
  std::vector<std::string> later_links;
  if (outcome == UpdateOutcome::None || outcome == UpdateOutcome::NotInstalled) {
    auto links = links_in_arguments(arguments);
    if (!links.empty()) {
      start_link = parts.links->take_link(parts.origin(), links.front());
      later_links.assign(links.begin() + 1, links.end());
    }
  }

  // The background tasks, in order.
  for (auto* task :
       {&parts.recorder_loop, &parts.retry_pending_ends, &parts.update_check_task, &parts.ship_logs,
        &parts.download_speech_model, &parts.register_record_shortcut}) {
    if (*task) (*task)();
  }

  logger()->info(starting_line(minimized));

  switch (decide_start(start_link.has_value(), outcome, minimized)) {
    case StartView::PortalAtLink:
      parts.show_portal(start_link);
      break;
    case StartView::Portal:
      parts.show_portal(std::nullopt);
      break;
    case StartView::TrayOnly:
      break;
    case StartView::UpdateNotice:
      parts.notify(update_notice(build::kVersion));
      break;
  }
  for (auto& link : later_links) parts.open_link(std::move(link));
  return std::move(tray.value());
}

void on_second_launch(const std::vector<std::string>& arguments, StartParts& parts) {
  for (auto& link : links_in_arguments(arguments)) parts.open_link(std::move(link));
  if (!arguments_are_one_link(arguments)) parts.show_portal(std::nullopt);
}

void on_task_end(std::exception_ptr failure) {
  if (!failure) return;
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    logger()->error("panic: {}", e.what());
  } catch (...) {
    logger()->error("panic: a task failed for an unknown reason");
  }
}

// ---- the application context ------------------------------------------------

Result<platform::RgbaImage> decode_png_rgba(std::string_view png) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&image, png.data(), png.size())) {
    return fail(std::string("The picture could not be read: ") + image.message);
  }
  image.format = PNG_FORMAT_RGBA;
  platform::RgbaImage out;
  out.width = image.width;
  out.height = image.height;
  out.bytes.resize(PNG_IMAGE_SIZE(image));
  if (!png_image_finish_read(&image, nullptr, out.bytes.data(), 0, nullptr)) {
    png_image_free(&image);
    return fail(std::string("The picture could not be read: ") + image.message);
  }
  return out;
}

Result<AppContext> build_app_context() {
  auto icon = decode_png_rgba(
      std::string_view(reinterpret_cast<const char*>(kWindowIconPng), sizeof(kWindowIconPng)));
  if (!icon) return Error{icon.error()};
  if (icon->width != 32 || icon->height != 32) return fail("The window icon is not 32 by 32.");
  return AppContext{std::move(icon.value())};
}

// ---- the entry ----------------------------------------------------------------

namespace {

// The parts that exist in this build; the later ones join here.
// `parts` lives as long as the program runs: its hooks refer to it.
void fill_present_parts(StartParts& parts) {
  parts.folders = []() -> Result<StartFolders> {
    auto config = platform::config_folder();
    if (!config) return Error{config.error()};
    auto data = platform::data_folder();
    if (!data) return Error{data.error()};
    return StartFolders{*config, *data, {}};
  };
  parts.origin = [] { return std::string(build::kDefaultOrigin); };
  parts.show_portal = [](std::optional<std::string>) {
    platform::run_on_main([] { platform::show_main_window(true); });
  };
  parts.open_link = [&parts](std::string link) {
    LinkPages pages;
    pages.origin = parts.origin;
    pages.recording_on = [] { return false; };
    pages.show_portal = [&parts](const std::string& address) { parts.show_portal(address); };
    pages.load_quietly = [](const std::string&) {
      platform::run_on_main([] { platform::show_main_window(false); });
    };
    open_link(*parts.links, pages, link);
  };
  parts.notify = [](const Notice& notice) { show_notification(notice.title, notice.body); };
  parts.tray_actions = [&parts] {
    TrayActions actions;
    actions.show_main = [&parts] { parts.show_portal(std::nullopt); };
    // The recorder panel lives in window "main".
    actions.open_panel = [&parts] { parts.show_portal(std::nullopt); };
    actions.download_pressed = [] {};
    actions.starting_or_recording = [] { return false; };
    actions.try_send = [&parts](TrayCommand command) {
      return command == TrayCommand::Quit && parts.send_quit && parts.send_quit();
    };
    actions.store_auto_record = [](bool) {};
    actions.emit_settings_changed = [] {};
    actions.exit_now = [](int code) { platform::quit_app(code); };
    return actions;
  };
}

// Joins the shared application state to the start-up's parts. `shared` and
// `parts` live as long as the program runs.
void wire_shared(StartParts& parts, std::shared_ptr<AppShared>& shared, Runtime& runtime,
                 const std::filesystem::path& log_path) {
  parts.build_shared = [&parts, &shared, &runtime, log_path](const StartFolders& folders) {
    shared = AppShared::load(folders.config, folders.models, runtime.executor());
    // Log shipping reads the log file and keeps its place in the local data folder.
    parts.ship_logs = [&shared, &runtime, log_path, place = folders.data / "logship.json"] {
      spawn_task(runtime.executor(), "log shipping", [&shared, &runtime, log_path, place] {
        return ship_logs(shared, runtime.blocking(), log_path, place);
      });
    };
  };
  // The credential store may wait on the keyring (even on its unlock prompt):
  // it is read on the blocking pool while the start waits.
  parts.read_token = [&shared, &runtime] {
    if (!shared) return;
    std::promise<void> done;
    asio::post(runtime.blocking(), [&] {
      load_token_into(shared->token);
      done.set_value();
    });
    done.get_future().wait();
  };
  parts.take_update_from = [&shared]() -> std::optional<UpdateFromFields> {
    if (!shared || !local_state_snapshot(*shared).update_from) return std::nullopt;
    std::optional<UpdateFrom> taken;
    save_local_state(*shared, [&taken](LocalState& state) {
      taken = std::move(state.update_from);
      state.update_from.reset();
    });
    if (!taken) return std::nullopt;
    return UpdateFromFields{taken->version, taken->to, taken->after_call};
  };
  parts.origin = [&shared] {
    if (!shared) return std::string(build::kDefaultOrigin);
    return portal_origin(settings_snapshot(*shared).app_origin);
  };
  auto plain_actions = parts.tray_actions;
  parts.tray_actions = [&shared, plain_actions] {
    TrayActions actions = plain_actions();
    actions.app_ready = shared != nullptr;
    actions.store_auto_record = [&shared](bool on) {
      shared->settings.change([on](Settings& settings) { settings.auto_record = on; });
      save_settings(shared->settings);
    };
    return actions;
  };
}

// Joins the recorder to the start-up: its command channel in the shared state,
// its loop among the background tasks, the tray's and the shortcuts' sends,
// and the shortcut facility. `shared`, `parts` and `wiring` live as long as
// the program runs.
struct RecorderWiring {
  platform::Tray* tray = nullptr;  // set on the main thread before the loop starts
  std::shared_ptr<platform::GlobalShortcuts> shortcuts;
  std::optional<CommandReceiver> inbox;
  TaskHandle loop;
};

void wire_recorder(StartParts& parts, std::shared_ptr<AppShared>& shared, Runtime& runtime,
                   RecorderWiring& wiring) {
  auto build_shared = parts.build_shared;
  parts.build_shared = [build_shared, &shared, &runtime, &wiring](const StartFolders& folders) {
    build_shared(folders);
    auto [sender, receiver] = make_command_channel(runtime.executor());
    shared->commands = std::move(sender);
    wiring.inbox.emplace(std::move(receiver));
  };
  parts.tray_built = [&wiring](platform::Tray* tray) { wiring.tray = tray; };
  parts.recorder_loop = [&shared, &runtime, &wiring] {
    if (!shared || !wiring.inbox) return;
    StatusOutlets outlets;
    if (wiring.tray != nullptr) outlets.show_tray = tray_outlet(wiring.tray);
    outlets.start_capture_registration = [&shared, &runtime, &wiring] {
      asio::post(runtime.blocking(), [&shared, &wiring] {
        register_capture_shortcut(wiring.shortcuts.get(), &shared->commands);
      });
    };
    RecorderParts recorder;
    use_service_for_sign_in(recorder, *shared, runtime.blocking());
    // What each command does arrives with the recording itself; until then
    // Quit is the one command with an effect: the program ends.
    recorder.handle_command = [](Recorder&, RecorderCommand command) -> asio::awaitable<void> {
      if (std::holds_alternative<RecorderCommand::Quit>(command.kind)) {
        platform::run_on_main([] { platform::quit_app(0); });
      }
      co_return;
    };
    auto inbox = std::make_shared<CommandReceiver>(std::move(*wiring.inbox));
    wiring.inbox.reset();
    wiring.loop = spawn_task(runtime.executor(), "recorder loop",
                             [&shared, inbox, outlets, recorder]() mutable {
                               return recorder_loop(*shared, std::move(*inbox), real_clock(),
                                                    std::move(outlets), std::move(recorder));
                             });
  };
  parts.send_quit = [&shared] {
    return shared != nullptr && try_send_tray(shared->commands, TrayCommand::Quit);
  };
  auto plain_actions = parts.tray_actions;
  parts.tray_actions = [&shared, plain_actions] {
    TrayActions actions = plain_actions();
    if (shared) {
      actions.try_send = [&shared](TrayCommand command) {
        return try_send_tray(shared->commands, command);
      };
      actions.starting_or_recording = [&shared] {
        const auto phase = shared->status.get().phase;
        return phase == RecorderPhase::Starting || phase == RecorderPhase::Recording;
      };
    }
    return actions;
  };
  parts.add_shortcuts = [&shared, &wiring]() -> Status {
    auto made = platform::make_global_shortcuts([&shared](const platform::KeyCombo& combo,
                                                          bool pressed) {
      Shortcut shortcut{combo.control, combo.alt, combo.shift, std::string(1, combo.key)};
      on_global_shortcut(shortcut, pressed, shared != nullptr, [&shared](ShortcutCommand command) {
        return try_send_shortcut(shared->commands, command);
      });
    });
    if (!made) return Error{made.error()};
    wiring.shortcuts = std::move(made.value());
    return {};
  };
  parts.register_record_shortcut = [&shared, &runtime, &wiring] {
    if (!shared) return;
    asio::post(runtime.blocking(), [&shared, &wiring] {
      register_record_shortcut(wiring.shortcuts.get(), settings_snapshot(*shared).shortcut_enabled,
                               shared->commands);
    });
  };
}

// Stops the run time's threads, waiting at most `kStopBound` for tasks that
// do not end; gives whether they ended.
bool stop_runtime(Runtime& runtime) {
  auto done = std::make_shared<std::promise<void>>();
  auto stopped = done->get_future();
  std::thread([&runtime, done] {
    runtime.stop();
    done->set_value();
  }).detach();
  return stopped.wait_for(kStopBound) == std::future_status::ready;
}

}  // namespace

int run(int argc, char** argv) {
  g_previous_terminate = std::set_terminate(panic_hook);
  const std::vector<std::string> arguments(argv, argv + argc);
  const bool minimized = minimized_flag(arguments);

  auto log_file = add_log_file();
  if (!log_file) {
    std::fprintf(stderr, "Tessavon could not start: %s\n", log_file.error().c_str());
    logger()->error("panic: Tessavon could not start: {}", log_file.error());
    return 1;
  }
  install_notifier(platform::make_notifier());

  // The context is built inline: the main thread already has the 8 MiB stack.
  auto context = build_app_context();
  if (!context) {
    std::fprintf(stderr, "the application context could not be built: %s\n",
                 context.error().c_str());
    return 101;
  }

  Runtime runtime;
  asio::co_spawn(runtime.executor(), flush_log_every(*log_file), asio::detached);
  StartParts parts;
  std::shared_ptr<AppShared> shared;
  fill_present_parts(parts);
  wire_shared(parts, shared, runtime, *platform::log_folder() / "tessavon.log");
  RecorderWiring recorder;
  wire_recorder(parts, shared, runtime, recorder);
  TrayState tray;
  auto quit = [&parts] {
    if (!parts.send_quit || !parts.send_quit()) platform::quit_app(0);
  };

  platform::AppHandlers handlers;
  handlers.on_ready = [&](const std::vector<std::string>& launch) -> Status {
    auto on_menu = [&parts, &tray](const std::string& id) {
      on_tray_menu(id, parts.tray_actions(), tray.tray.get());
    };
    auto built = setup(launch, minimized, context->window_icon, on_menu, parts);
    if (!built) return Error{built.error()};
    tray = std::move(built.value());
    return {};
  };
  handlers.on_second_launch = [&parts](const std::vector<std::string>& launch, const std::string&) {
    on_second_launch(launch, parts);
  };
  handlers.on_quit_signal = quit;
  handlers.on_exit = [&shared, &parts] {
    RunEventActions actions;
    actions.app_ready = shared != nullptr;
    actions.write_placement = [&shared] { write_placement(shared->placement); };
    actions.show_main = [&parts] { parts.show_portal(std::nullopt); };
    on_run_event({RunEvent::Kind::Exit, std::nullopt, false}, actions);
  };

  const int status = platform::run_app(kAppId, argc, argv, std::move(handlers));
  tray.tray.reset();
  if (!stop_runtime(runtime)) {
    logger()->warn("background work did not stop in time, so Tessavon ends without it");
    (*log_file)->flush();
    std::fflush(stdout);
    _exit(status);
  }
  (*log_file)->flush();
  return status;
}

}  // namespace tessavon
