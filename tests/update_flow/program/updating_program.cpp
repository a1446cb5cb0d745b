// The program as the update's whole-flow test runs it: the real start-up and
// App, linked once with this version and once with the next, with what the
// test's environment names in place of the maker's public key and of the way
// to the maker's site (a tunnel to the test's stand-in):
//
//   TESSAVON_TEST_UPDATER_KEY   the maker's public key (base64)
//   TESSAVON_TEST_MAKER_TUNNEL  a proxy address every update request goes through
//   TESSAVON_TEST_UPDATE_NOW    when set, the website's Update now is pressed
//                               once, as soon as the program has started
//   TESSAVON_TEST_CRASH_AS      a version that crashes at start instead of starting
//   TESSAVON_TEST_KEYRING_LOCKED_AS  a version whose read of the keyring waits,
//                               as on a locked keyring's unlock prompt, until
//   TESSAVON_TEST_KEYRING_UNLOCK     this named pipe is opened for writing
//   TESSAVON_TEST_CHECK_AT_ONCE when set, the background update check runs at
//                               the start rather than a minute later

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>

#include "app/app.hpp"
#include "app/startup.hpp"
#include "base/log.hpp"
#include "base/task.hpp"
#include "build_config.hpp"
#include "platform/credential_store.hpp"
#include "platform/program_swap.hpp"
#include "recorder_api/commands.hpp"
#include "support/maker_site.hpp"
#include "update/check.hpp"

namespace {

using namespace tessavon;

std::optional<std::string> take_env(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  std::string kept = value;
  ::unsetenv(name);
  return kept;
}

// The website's Update now, as its command does it: the manifest checked,
// then the recorder asked. (The site comes shared: GCC 12 mishandles a
// struct handed to a coroutine by value.)
asio::awaitable<void> press_update_now(AppState& shared, asio::thread_pool& blocking,
                                       std::shared_ptr<const update::CheckSite> site) {
  std::optional<Latest> offer = co_await update::check_for_update(blocking, *site);
  Result<std::string> word = co_await request_update_now(shared.commands, std::move(offer));
  log::get("update")->info("the test pressed Update now: {}", word ? *word : word.error());
}

}  // namespace

int main(int argc, char** argv) {
  // Taken out of the environment, so that neither the new version this
  // process becomes nor the watchdog it starts press it again.
  const bool update_now = take_env("TESSAVON_TEST_UPDATE_NOW").has_value();
  const char* crash = std::getenv("TESSAVON_TEST_CRASH_AS");
  const bool asks_version = argc == 2 && std::string(argv[1]) == "--version";
  const bool watches = argc > 1 && std::string(argv[1]) == platform::kWatchdogFlag;
  if (crash != nullptr && crash == std::string(build::kVersion) && !asks_version && !watches) {
    const rlimit no_core{0, 0};
    ::setrlimit(RLIMIT_CORE, &no_core);
    std::abort();
  }

  const char* locked = std::getenv("TESSAVON_TEST_KEYRING_LOCKED_AS");
  const char* unlock = std::getenv("TESSAVON_TEST_KEYRING_UNLOCK");
  const bool check_at_once = std::getenv("TESSAVON_TEST_CHECK_AT_ONCE") != nullptr;
  const char* key = std::getenv("TESSAVON_TEST_UPDATER_KEY");
  const char* tunnel = std::getenv("TESSAVON_TEST_MAKER_TUNNEL");
  std::shared_ptr<update::CheckSite> site;
  RunHooks hooks;
  hooks.configure = [&](AppConfig& config) {
    if (key != nullptr) config.update.public_key = key;
    if (tunnel != nullptr) {
      auto proxies = testing::tunnel_resolver(tunnel);
      config.update.site.proxies = proxies;
      config.update.download.proxies = proxies;
    }
    site = std::make_shared<update::CheckSite>(config.update.site);
    if (check_at_once) config.update.schedule.first = std::chrono::seconds(0);
    if (locked != nullptr && unlock != nullptr && locked == std::string(build::kVersion)) {
      config.open_credentials = [pipe = std::string(unlock)](const std::string& service,
                                                             const std::string& account) {
        // Opening a named pipe for reading waits for its writer.
        const int fd = ::open(pipe.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd >= 0) ::close(fd);
        return platform::open_credential_entry(service, account);
      };
    }
  };
  TaskHandle pressed;
  hooks.started = [&](App& app) {
    if (!update_now) return;
    pressed = spawn_task(app.runtime().executor(), "update now", [&app, site] {
      return press_update_now(app.shared(), app.runtime().blocking(), site);
    });
  };
  return run(argc, argv, std::move(hooks));
}
