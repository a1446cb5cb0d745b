#pragma once
// An App's desktop without a tray host or global shortcuts, for tests that
// start the App: a tray that only exists, and shortcuts that cannot be had;
// the configuration of a whole program against the stand-in; and the start
// as the program runs it.

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/app.hpp"
#include "platform/credential_store.hpp"
#include "support/eventually.hpp"
#include "support/fake_updater.hpp"

namespace tessavon::testing {

class NoTray final : public platform::Tray {
 public:
  void show_badged(bool) override {}
  void set_tooltip(const std::string&) override {}
  void set_text(const std::string&, const std::string&) override {}
  void set_enabled(const std::string&, bool) override {}
  void set_checked(const std::string&, bool) override {}
  std::optional<bool> checked(const std::string&) const override { return std::nullopt; }
  void insert_entry(const std::string&, int) override {}
  void remove_entry(const std::string&) override {}
  std::vector<platform::MenuEntry> entries() const override { return {}; }
};

// `config` makes a `NoTray` and finds no X11 display for its shortcuts.
inline void without_tray_or_shortcuts(AppConfig& config) {
  config.make_tray = [](platform::TrayContent,
                        platform::MenuHandler) -> Result<std::unique_ptr<platform::Tray>> {
    return std::unique_ptr<platform::Tray>(new NoTray);
  };
  config.make_shortcuts = [](platform::KeyPressHandler, std::stop_token)
      -> Result<std::shared_ptr<platform::GlobalShortcuts>> { return fail("no X11 display"); };
}

// A background task that never runs.
class NoTask final : public LaterTask {
 public:
  void start() override {}
};

// The whole program's configuration for a test against the stand-in at
// `origin`: its folders under `root`, the sign-in token kept under the
// keyring entry `account`, no tray host or shortcuts, a fake updater, and no
// pending ends or speech models to fetch.
inline AppConfig stand_in_app_config(const std::filesystem::path& root, const std::string& origin,
                                     const std::string& account) {
  AppConfig config;
  config.folders = {root / "config", root / "data", root / "data/models"};
  config.grants_origin = origin;
  without_tray_or_shortcuts(config);
  config.open_credentials = [account](const std::string& service, const std::string&) {
    return platform::open_credential_entry(service, account);
  };
  config.updater = std::make_unique<FakeUpdater>();
  config.pending_ends = std::make_unique<NoTask>();
  config.speech_models = std::make_unique<NoTask>();
  return config;
}

// Starts `app` and runs the main loop until its start has finished (its
// second step waits there for the sign-in token's read); a failure of the
// first step, or a start that does not finish within `bound`, is the error.
inline Status start_app(App& app, const std::vector<std::string>& arguments, bool minimized,
                        const std::optional<platform::RgbaImage>& window_icon,
                        std::chrono::milliseconds bound = std::chrono::seconds(30)) {
  if (auto first = app.start(arguments, minimized, window_icon); !first) return first;
  if (!eventually_on_main_loop([&app] { return app.started(); }, bound, "the start to finish"))
    return fail("the start did not finish");
  return {};
}

}  // namespace tessavon::testing
