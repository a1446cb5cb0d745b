#pragma once
// The tray icon and its menu: what exists at start, the recording badge
// painted into a copy of the icon, and what each menu click does. The status
// publisher changes texts, the check mark, the update entry and the icon later.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/result.hpp"
#include "platform/tray.hpp"
#include "recorder_api/commands.hpp"

namespace tessavon {

// Where the badge goes on a bitmap of the given size.
struct BadgeGeometry {
  float ring;    // b
  float radius;  // r
  float cx;
  float cy;
};
BadgeGeometry badge_geometry(std::uint32_t width, std::uint32_t height);

// Source-over of `colour` at `coverage` onto one RGBA pixel, in place.
void blend_over(std::uint8_t* pixel, std::uint8_t red, std::uint8_t green, std::uint8_t blue,
                float coverage);

// A copy of the RGBA bitmap with a red dot in a white ring painted at its
// lower right. Only whole pixels inside `bytes` are painted.
std::vector<std::uint8_t> draw_tray_badge(std::span<const std::uint8_t> bytes, std::uint32_t width,
                                          std::uint32_t height);

// The menu at start, top to bottom, and the entry held out of it.
std::vector<platform::MenuEntry> tray_menu_entries();
platform::MenuEntry tray_update_entry();

// The tray objects that later code changes.
struct TrayState {
  // Shared so that the recorder's tray outlet can tell when it has gone.
  std::shared_ptr<platform::Tray> tray;
  std::vector<std::uint8_t> plain;
  std::vector<std::uint8_t> badged;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

// Builds the tray with the window icon (none: the error names the window icon).
using TrayMaker = std::function<Result<std::unique_ptr<platform::Tray>>(platform::TrayContent,
                                                                        platform::MenuHandler)>;
Result<TrayState> build_tray(const std::optional<platform::RgbaImage>& window_icon,
                             platform::MenuHandler on_menu,
                             const TrayMaker& make = platform::make_tray);

// What the menu's clicks reach. `app_ready` is false before the shared
// application state exists; every send is non-blocking and says whether the
// command was queued.
struct TrayActions {
  bool app_ready = false;
  std::function<void()> show_main;         // starts show_main_task
  std::function<void()> open_panel;        // starts open_panel_task
  std::function<void()> download_pressed;  // the update entry
  std::function<bool()> starting_or_recording;
  std::function<bool(TrayCommand)> try_send;
  // Sets `auto_record` under the settings write lock and saves the copy.
  std::function<void(bool)> store_auto_record;
  std::function<void()> emit_settings_changed;  // "settings-changed" with the kept copy
  std::function<void(int)> exit_now;
};

// The handler of a menu click, on the main thread.
void on_tray_menu(const std::string& id, const TrayActions& actions, const platform::Tray* tray);

}  // namespace tessavon
