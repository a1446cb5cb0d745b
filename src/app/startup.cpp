#include "app/startup.hpp"

#include <png.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <exception>
#include <future>
#include <memory>

#include <boost/asio/co_spawn.hpp>

#include "app/app.hpp"
#include "app/events.hpp"
#include "base/kept_file.hpp"
#include "base/log.hpp"
#include "base/runtime.hpp"
#include "build_config.hpp"
#include "platform/desktop_app.hpp"
#include "platform/folders.hpp"
#include "platform/main_thread.hpp"
#include "platform/notifier.hpp"
#include "platform/program_swap.hpp"
#include "service/token_store.hpp"
#include "state/app_state.hpp"
#include "state/deep_link.hpp"
#include "state/local_state.hpp"
#include "state/notify.hpp"
#include "update/version.hpp"

namespace tessavon {
namespace {

// Reads the stored sign-in token into `token` on the blocking pool; a failure
// of the job comes back as its reason.
asio::awaitable<Status> read_token_on(asio::thread_pool& blocking, TokenStore& token,
                                      CredentialOpener open) {
  auto job = [&token, open = std::move(open)] { load_token_into(token, open); };
  co_return co_await run_blocking(blocking, std::move(job));
}

constexpr const char* kAppId = "com.tessavon.Desktop";
constexpr std::size_t kLogFileBytes = 2'000'000;
constexpr auto kStopBound = std::chrono::milliseconds(5000);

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

auto startup_logger() {
  static auto log = log::get("");
  return log;
}

// The terminate handler that was in place before the panic hook.
std::terminate_handler& previous_terminate() {
  static std::terminate_handler previous = nullptr;
  return previous;
}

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
  startup_logger()->error("panic: {}", what);
  startup_logger()->flush();
  if (previous_terminate() != nullptr) previous_terminate()();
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

CommandLineReading read_command_line(const std::vector<std::string>& arguments) {
  if (arguments.size() > 1 && arguments[1] == platform::kWatchdogFlag) return {};
  CommandLineReading reading;
  for (std::size_t i = 1; i < arguments.size(); ++i) {
    const std::string& word = arguments[i];
    if (word == "--help" || word == "-h") {
      reading.ask = CommandLineAsk::Help;
    } else if (word == "--version") {
      if (reading.ask == CommandLineAsk::Start) reading.ask = CommandLineAsk::Version;
    } else if (word != "--minimized" && !word.empty() && word.front() == '-') {
      return {CommandLineAsk::Refused, word};
    }
  }
  return reading;
}

std::string usage_text() {
  return "Usage: tessavon [--minimized] [LINK]\n"
         "\n"
         "Tessavon records the calls you hold on this computer and writes their notes.\n"
         "\n"
         "Options:\n"
         "  --minimized  start in the tray, without opening the window\n"
         "  --version    print the version and exit\n"
         "  -h, --help   print this help and exit\n"
         "\n"
         "LINK is a tessavon: link, opened in the running Tessavon.\n";
}

std::string starting_line(bool minimized) {
  return fmt::format("Tessavon {} starting{}", build::kVersion, minimized ? " (minimized)" : "");
}

Notice update_notice(std::string_view running) {
  return {fmt::format("Tessavon is updated to {}", running),
          "It waited for your call to end and is running in the system tray."};
}

Notice put_back_notice(std::string_view failed, std::string_view running) {
  const std::string which =
      failed.empty() ? std::string("The new version") : fmt::format("Tessavon {}", failed);
  return {"Tessavon was not updated",
          fmt::format("{} did not start, so Tessavon {} is running again. The update is not "
                      "offered again until Tessavon restarts.",
                      which, running)};
}

// ---- the start ---------------------------------------------------------------------

Result<StartFolders> start_folders() {
  auto config = platform::config_folder();
  if (!config) return Error{config.error()};
  auto data = platform::data_folder();
  if (!data) return Error{data.error()};
  return StartFolders{*config, *data, *data / "models"};
}

void App::begin_token_read() {
  auto ended = std::make_shared<std::promise<Status>>();
  token_read_ = ended->get_future();
  auto done = [ended, alive = std::weak_ptr<int>(alive_), this](std::exception_ptr failure,
                                                                Status read) {
    if (failure) read = internal("the sign-in token's read failed");
    ended->set_value(std::move(read));
    // The start goes on on the main loop; what is queued after the loop has
    // ended never runs, and an App already gone is not touched.
    platform::run_on_main([alive, this] {
      if (alive.lock()) on_token_read();
    });
  };
  asio::co_spawn(runtime_->executor(),
                 read_token_on(runtime_->blocking(), shared_->token, config_.open_credentials),
                 std::move(done));
}

void App::on_token_read() {
  token_read_ended_ = true;
  if (start_rest_) finish_start();
}

void App::when_started(std::function<void()> job) {
  if (finished_) {
    job();
  } else {
    held_until_started_.push_back(std::move(job));
  }
}

Status App::start(const std::vector<std::string>& arguments, bool minimized,
                  const std::optional<platform::RgbaImage>& window_icon,
                  std::function<void()> started) {
  // The pages' shell, before any window can open.
  if (auto pages = start_pages(); !pages) {
    token_read_.wait();  // the read holds the token store
    return pages;
  }

  // The outcome of an update that has just installed: `update_from` is taken
  // from the kept state.
  std::optional<UpdateFromFields> from;
  if (local_state_snapshot(*shared_).update_from) {
    std::optional<UpdateFrom> taken;
    save_local_state(*shared_, [&taken](LocalState& state) {
      taken = std::move(state.update_from);
      state.update_from.reset();
    });
    if (taken) from = UpdateFromFields{taken->version, taken->to, taken->after_call};
  }
  const UpdateOutcome outcome = update_outcome(from, build::kVersion);
  if (auto line = update_outcome_line(outcome, from ? from->version : ""))
    startup_logger()->info(*line);

  // The tray; any error stops the program. A click before the start has
  // finished waits for it: what it opens may use the token.
  auto on_menu = [this](const std::string& id) {
    when_started([this, id] { on_tray_menu(id, tray_actions(), tray_.tray.get()); });
  };
  auto tray = build_tray(window_icon, on_menu, config_.make_tray);
  if (!tray) {
    token_read_.wait();  // the read holds the token store
    return Error{tray.error()};
  }
  tray_ = std::move(tray.value());
  tray_.tray->when_let_go([this] {
    if (main_window_) main_window_->tray_let_go();
  });

  // The rest waits for the sign-in token. The credential store may wait on
  // the keyring (even on its unlock prompt, and a session with the keyring
  // costs a key exchange): its read, begun with the App on the blocking
  // pool, ends on the main loop, and the start goes on from there, so that
  // the tray comes up meanwhile.
  start_rest_ = StartRest{arguments, minimized, outcome, std::move(started)};
  if (token_read_ended_) finish_start();
  return {};
}

void App::finish_start() {
  StartRest rest = std::move(*start_rest_);
  start_rest_.reset();

  // The facilities that may be missing, which use no token, once the tray is
  // up.
  auto on_press = [this](const platform::KeyCombo& combo, bool pressed) {
    Shortcut shortcut{combo.control, combo.alt, combo.shift, std::string(1, combo.key)};
    on_global_shortcut(shortcut, pressed, true, [this](ShortcutCommand command) {
      return try_send_shortcut(shared_->commands, command);
    });
  };
  auto shortcuts = config_.make_shortcuts(std::move(on_press), ending_.get_token());
  if (shortcuts) {
    shortcuts_ = std::move(shortcuts.value());
  } else {
    startup_logger()->warn("keyboard shortcut unavailable: {}", shortcuts.error());
  }
  if (auto added = config_.updater->add()) {
    if (!*added) {
      startup_logger()->warn("the updater is unavailable; updates go through the website: {}",
                             added->error());
    } else {
      updater_ready_ = true;
    }
  }

  if (auto read = token_read_.get(); !read) {
    startup_logger()->warn("the sign-in token could not be read: {}", read.error());
  }

  // The link that started the program, unless an update did.
  std::optional<std::string> start_link;
  std::vector<std::string> later_links;
  if (rest.outcome == UpdateOutcome::None || rest.outcome == UpdateOutcome::NotInstalled) {
    auto links = links_in_arguments(rest.arguments);
    if (!links.empty()) {
      start_link = config_.links->take_link(current_origin(*shared_), links.front());
      later_links.assign(links.begin() + 1, links.end());
    }
  }

  // The background tasks, in order.
  start_recorder_loop();
  start_pending_ends();
  config_.updater->start_check();
  start_log_shipping();
  start_speech_models();
  register_record_shortcut_later();

  startup_logger()->info(starting_line(rest.minimized));

  switch (decide_start(start_link.has_value(), rest.outcome, rest.minimized)) {
    case StartView::PortalAtLink:
      main_window().show_portal(start_link);
      break;
    case StartView::Portal:
      main_window().show_portal(std::nullopt);
      break;
    case StartView::TrayOnly:
      break;
    case StartView::UpdateNotice: {
      const Notice notice = update_notice(build::kVersion);
      show_notification(notice.title, notice.body);
      break;
    }
  }
  for (auto& link : later_links) open_link(std::move(link));

  finished_ = true;
  // What came while the token was read, in the order it came.
  auto held = std::move(held_until_started_);
  held_until_started_.clear();
  for (auto& job : held) job();
  if (rest.started) rest.started();
}

void on_task_end(std::exception_ptr failure) {
  if (!failure) return;
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    startup_logger()->error("panic: {}", e.what());
  } catch (...) {
    startup_logger()->error("panic: a task failed for an unknown reason");
  }
}

// ---- the icons of the start ---------------------------------------------------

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

Result<StartIcons> build_start_icons() {
  auto icon = decode_png_rgba(
      std::string_view(reinterpret_cast<const char*>(kWindowIconPng), sizeof(kWindowIconPng)));
  if (!icon) return Error{icon.error()};
  if (icon->width != 32 || icon->height != 32) return fail("The window icon is not 32 by 32.");
  return StartIcons{std::move(icon.value())};
}

// ---- the entry ----------------------------------------------------------------

int run(int argc, char** argv, RunHooks hooks) {
  previous_terminate() = std::set_terminate(panic_hook);
  const std::vector<std::string> arguments(argv, argv + argc);
  // Help, the version and a refused command line end here, touching nothing
  // (no display, no log): the updater asks a new program `--version` before
  // putting it in place.
  const auto command_line = read_command_line(arguments);
  switch (command_line.ask) {
    case CommandLineAsk::Help:
      std::fputs(usage_text().c_str(), stdout);
      return 0;
    case CommandLineAsk::Version:
      std::printf("%s\n", update::version_answer(build::kVersion).c_str());
      return 0;
    case CommandLineAsk::Refused:
      std::fprintf(stderr, "tessavon: unknown option %s\n\n%s", command_line.refused.c_str(),
                   usage_text().c_str());
      return 2;
    case CommandLineAsk::Start:
      break;
  }
  const bool minimized = minimized_flag(arguments);

  auto log_file = add_log_file();
  if (!log_file) {
    std::fprintf(stderr, "Tessavon could not start: %s\n", log_file.error().c_str());
    startup_logger()->error("panic: Tessavon could not start: {}", log_file.error());
    return 1;
  }
  // The watchdog of an update's first start is this program too.
  if (arguments.size() > 1 && arguments[1] == platform::kWatchdogFlag) {
    const int watched = platform::run_watchdog(arguments);
    (*log_file)->flush();
    return watched;
  }
  platform::take_start_watch();
  // This copy is back because the version it updated to did not start.
  const std::optional<std::string> put_back = platform::take_put_back_version();
  install_notifier(platform::make_notifier());

  // The icons are built inline: the main thread already has the 8 MiB stack.
  auto icons = build_start_icons();
  if (!icons) {
    std::fprintf(stderr, "the application context could not be built: %s\n", icons.error().c_str());
    return 101;
  }

  // The App is built when the main loop is ready, and lives until the end.
  std::unique_ptr<App> app;
  platform::AppHandlers handlers;
  handlers.on_ready = [&](const std::vector<std::string>& launch) -> Status {
    auto folders = start_folders();
    if (!folders) return Error{folders.error()};
    AppConfig config;
    config.folders = std::move(folders.value());
    config.log_path = *platform::log_folder() / "tessavon.log";
    if (put_back) config.update.site.not_offered = *put_back;
    if (hooks.configure) hooks.configure(config);
    app = std::make_unique<App>(std::move(config));
    Status begun = app->start(launch, minimized, icons->window_icon, [&app, &hooks] {
      if (hooks.started) hooks.started(*app);
    });
    if (!begun) return begun;
    // A new version watched after an update runs once its main loop turns
    // with the first step of its start done. The rest waits for the sign-in
    // token, which may wait on the keyring's unlock prompt for as long as
    // the user takes: that is no failed start.
    platform::run_on_main([] { platform::confirm_start(); });
    if (put_back) {
      startup_logger()->warn(
          "the update to {} did not start, so this version was put back; it is not offered "
          "again in this run",
          put_back->empty() ? "the new version" : *put_back);
      const Notice notice = put_back_notice(*put_back, build::kVersion);
      show_notification(notice.title, notice.body);
    }
    return begun;
  };
  handlers.on_second_launch = [&app](const std::vector<std::string>& launch, const std::string&) {
    if (app) app->second_launch(launch);
  };
  handlers.on_quit_signal = [&app] {
    if (!app || !app->send_quit()) platform::quit_app(0);
  };
  handlers.on_exit = [&app] {
    if (app) app->on_exit();
  };

  const int status = platform::run_app(kAppId, argc, argv, std::move(handlers));
  if (app && !app->stop(kStopBound)) {
    startup_logger()->warn("background work did not stop in time, so Tessavon ends without it");
    (*log_file)->flush();
    std::fflush(stdout);
    _exit(status);
  }
  app.reset();
  (*log_file)->flush();
  // An installed update starts here, in this process, once the application
  // has let go of its single-instance name and lock.
  if (const int error = platform::restart_if_requested(arguments)) {
    startup_logger()->error("the new version did not start: {} (os error {})", std::strerror(error),
                            error);
    (*log_file)->flush();
    return 1;
  }
  return status;
}

}  // namespace tessavon
