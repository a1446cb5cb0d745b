#pragma once
// An App's desktop without a tray host or global shortcuts, for tests that
// start the App: a tray that only exists, and shortcuts that cannot be had.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/app.hpp"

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
  config.make_shortcuts =
      [](platform::KeyPressHandler) -> Result<std::shared_ptr<platform::GlobalShortcuts>> {
    return fail("no X11 display");
  };
}

}  // namespace tessavon::testing
