#include "shell/commands/settings_commands.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>
#include <unordered_set>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>

#include "audio/route.hpp"
#include "base/log.hpp"
#include "base/runtime.hpp"
#include "base/unicode.hpp"
#include "platform/main_thread.hpp"
#include "recorder_api/call_app.hpp"
#include "service/token_store.hpp"
#include "shell/windows/main_window.hpp"

namespace tessavon::shell {
namespace {

auto settings_commands_logger() {
  static auto log = log::get("bridge");
  return log;
}

constexpr std::size_t kExceptionLength = 80;
constexpr std::size_t kExceptionCount = 20;
// How long a question to the main loop may wait to be taken.
constexpr auto kMainBound = std::chrono::seconds(5);

bool busy(RecorderPhase phase) {
  return phase == RecorderPhase::Starting || phase == RecorderPhase::Recording ||
         phase == RecorderPhase::Stopping;
}

// Sends `command` to the recorder, waiting for room; a recorder that has
// ended is not told.
asio::awaitable<void> tell_recorder(AppState& shared, RecorderCommand command) {
  CommandSender sender = shared.commands;
  (void)co_await sender.send(std::move(command));
}

// The sign-out of a new service address, and window "main" built again at
// the new address's sign-in page.
asio::awaitable<void> sign_out_for_new_address(const SettingsChangeParts& parts,
                                               const std::string& origin) {
  AppState& shared = *parts.shared;
  settings_commands_logger()->info("the Tessavon address changed to {}; signing out", origin);
  if (parts.blocking != nullptr) sign_out(shared.token, *parts.blocking);
  co_await tell_recorder(shared, RecorderCommand::SignInChanged{});
  if (parts.clear_portal_data) co_await parts.clear_portal_data();
  if (parts.layout != nullptr) parts.layout->panel_open.store(false);
  if (parts.cover != nullptr) parts.cover->reset();

  const MainWindowRebuild& main = parts.main;
  if (main.exists && main.destroy && co_await main.exists()) {
    co_await main.destroy();
    asio::steady_timer timer(co_await asio::this_coro::executor);
    for (int poll = 0; poll < main.polls; ++poll) {
      if (!co_await main.exists()) break;
      timer.expires_after(main.poll);
      co_await timer.async_wait(asio::use_awaitable);
    }
  }
  if (main.show_portal) main.show_portal(std::string("/login"));
}

}  // namespace

Answer get_settings(const KeptFile<Settings>& settings) {
  return settings_to_json(settings.snapshot());
}

Answer open_log_folder(const LogFolderOpener& opener) {
  if (!opener.log_folder || !opener.open_folder) return fail(kNotStartedSentence);
  auto folder = opener.log_folder();
  if (!folder) return fail(folder.error());
  std::error_code ignored;
  std::filesystem::create_directories(*folder, ignored);
  struct stat info {};
  if (::stat(folder->c_str(), &info) != 0) {
    return fail(std::string("The log folder cannot be read: ") + std::strerror(errno) + ".");
  }
  if (auto opened = opener.open_folder(*folder); !opened) return fail(opened.error());
  return std::string("null");
}

std::vector<std::string> clean_exceptions(const std::vector<std::string>& exceptions) {
  std::vector<std::string> kept;
  std::unordered_set<std::string> keys;
  for (const auto& entry : exceptions) {
    const auto text = trim_unicode(entry);
    if (code_points(text).size() > kExceptionLength) continue;
    auto key = exception_key(text);
    if (!key || keys.count(*key) != 0 || kept.size() >= kExceptionCount) continue;
    keys.insert(std::move(*key));
    kept.emplace_back(text);
  }
  return kept;
}

// GCC 12 warns that this coroutine's frame is freed by a mismatched
// function: it follows Asio's frame `operator new` inside to `aligned_alloc`
// but not its paired `operator delete`, which hands the memory back to the
// same thread cache or `free`. The pair matches; the warning is a false alarm.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
asio::awaitable<Answer> set_settings(const SettingsChangeParts& parts, nlohmann::json value) {
  if (parts.shared == nullptr) co_return fail(kNotStartedSentence);
  AppState& shared = *parts.shared;
  auto read = settings_from_json(value);
  if (!read) {
    co_return fail("The settings were not changed: one of them has a value of the wrong kind.");
  }
  Settings next = std::move(*read);
  const Settings before = settings_snapshot(shared);

  // The address: checked and normalised; a new one only while no recording
  // starts, runs or stops.
  auto origin = checked_service_address(next.app_origin);
  if (!origin) co_return fail(origin.error());
  // settings.json may hold the same site spelled otherwise (an upper-case
  // host, the default port written out), which is no new address.
  const bool address_changed = *origin != portal_origin(before.app_origin);
  if (address_changed) {
    const RecorderPhase phase = shared.status.change([](RecorderSnapshot& s) { return s.phase; });
    if (busy(phase)) co_return fail("Stop the recording before changing the Tessavon address.");
  }
  next.app_origin = *origin;

  next.start_after_seconds = std::min<std::uint64_t>(next.start_after_seconds, 120);
  next.end_after_seconds = std::clamp<std::uint64_t>(next.end_after_seconds, 3, 600);
  next.quiet_end_minutes = std::min<std::uint64_t>(next.quiet_end_minutes, 120);
  std::erase_if(next.watch, [](const std::string& key) { return !call_app_from_key(key); });
  next.exceptions = clean_exceptions(next.exceptions);

  // Sending logs again starts after what was written while it was off.
  if (!before.send_logs && next.send_logs && parts.skip_unsent_log && parts.blocking != nullptr) {
    (void)co_await run_blocking(*parts.blocking, parts.skip_unsent_log);
  }

  // The login item first: a switch that could not be turned on is stored
  // off, so that the panel shows it as it is.
  Status login_item;
  if (parts.launch_at_login && parts.blocking != nullptr) {
    const bool enabled = next.launch_at_login;
    auto apply = [enabled, &apply_login = parts.launch_at_login] { return apply_login(enabled); };
    login_item = co_await run_blocking(*parts.blocking, apply);
    if (!login_item) {
      settings_commands_logger()->warn("launch at login not applied: {}", login_item.error());
      if (enabled) next.launch_at_login = false;
    }
  }

  Settings stored;
  const Status saved = change_settings(shared, [&](Settings& settings) {
    settings = next;
    stored = settings;
  });

  co_await tell_recorder(shared, RecorderCommand::SettingsChanged{});
  if (parts.register_record_shortcut) parts.register_record_shortcut();
  if (parts.events != nullptr) (void)emit_settings_changed(*parts.events, stored);

  if (address_changed) co_await sign_out_for_new_address(parts, stored.app_origin);

  // A change that held only in part is not answered as success.
  if (!saved) co_return fail(kSettingsNotSaved);
  if (!login_item) co_return fail(login_item.error());
  co_return settings_to_json(stored);
}
#pragma GCC diagnostic pop

std::vector<std::string> microphones_in_order(std::vector<std::string> names) {
  std::vector<std::pair<std::string, std::string>> keyed;
  keyed.reserve(names.size());
  for (auto& name : names) keyed.emplace_back(lower_text(name), std::move(name));
  std::sort(keyed.begin(), keyed.end());
  keyed.erase(std::unique(keyed.begin(), keyed.end()), keyed.end());
  std::vector<std::string> out;
  out.reserve(keyed.size());
  for (auto& [lower, name] : keyed) out.push_back(std::move(name));
  return out;
}

asio::awaitable<Answer> list_microphones(const SettingsChangeParts& parts) {
  if (parts.blocking == nullptr) co_return fail(kNotStartedSentence);
  auto list = [&parts] {
    return parts.microphones ? parts.microphones() : audio::microphone_names();
  };
  auto names = co_await run_blocking(*parts.blocking, list);
  if (!names) co_return fail(names.error());
  co_return nlohmann::json(microphones_in_order(std::move(*names)))
      .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

asio::awaitable<Answer> probe_calls(const SettingsChangeParts& parts) {
  if (parts.shared == nullptr || parts.blocking == nullptr || !parts.calls) {
    co_return fail(kNotStartedSentence);
  }
  const Settings settings = settings_snapshot(*parts.shared);
  auto probe = [&calls = parts.calls, watch = settings.watch, exceptions = settings.exceptions] {
    return calls(watch, exceptions);
  };
  auto facts = co_await run_blocking(*parts.blocking, probe);
  if (!facts) co_return fail(facts.error());
  co_await tell_recorder(*parts.shared, RecorderCommand::CheckCalls{});
  co_return std::move(*facts);
}

MainWindowRebuild main_window_rebuild(platform::PageHost& host,
                                      std::function<void()> save_placement,
                                      std::function<void(std::optional<std::string>)> show_portal) {
  MainWindowRebuild rebuild;
  rebuild.exists = [&host]() -> asio::awaitable<bool> {
    auto ask = [&host] { return host.has_window(kMainWindow); };
    auto exists = co_await platform::on_main(kMainBound, ask);
    co_return exists&&* exists;
  };
  rebuild.destroy = [&host, save = std::move(save_placement)]() -> asio::awaitable<void> {
    auto destroy = [&host, &save] {
      if (!host.has_window(kMainWindow)) return;
      if (save) save();
      host.close_window(kMainWindow);
    };
    if (auto done = co_await platform::on_main(kMainBound, destroy); !done) {
      settings_commands_logger()->debug("window main was not destroyed: {}", done.error());
    }
  };
  rebuild.show_portal = std::move(show_portal);
  return rebuild;
}

void add_settings_commands(CommandBodies& bodies, const KeptFile<Settings>& settings,
                           LogFolderOpener opener, SettingsChangeParts change) {
  bodies.add(sync_command("get_settings"),
             [&settings](const CommandArgs&) { return get_settings(settings); });
  bodies.add(sync_command("open_log_folder"),
             [opener = std::move(opener)](const CommandArgs&) { return open_log_folder(opener); });
  auto parts = std::make_shared<const SettingsChangeParts>(std::move(change));
  bodies.add(async_command("set_settings"), [parts](CommandArgs args) -> asio::awaitable<Answer> {
    nlohmann::json value = args.value("settings");
    co_return co_await set_settings(*parts, std::move(value));
  });
  bodies.add(async_command("list_microphones"), [parts](CommandArgs) -> asio::awaitable<Answer> {
    co_return co_await list_microphones(*parts);
  });
  bodies.add(async_command("probe_calls"), [parts](CommandArgs) -> asio::awaitable<Answer> {
    co_return co_await probe_calls(*parts);
  });
}

}  // namespace tessavon::shell
