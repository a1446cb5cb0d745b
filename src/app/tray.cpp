#include "app/tray.hpp"

#include <algorithm>
#include <cmath>

namespace tessavon {
namespace {

using platform::MenuEntry;
using platform::MenuEntryKind;

std::uint8_t to_byte(float value) {
  return static_cast<std::uint8_t>(std::min(255.0f, std::round(value)));
}

}  // namespace

BadgeGeometry badge_geometry(std::uint32_t width, std::uint32_t height) {
  const float m = static_cast<float>(std::min(width, height));
  BadgeGeometry g{};
  g.ring = std::max(m * 0.047f, 1.0f);
  g.radius = std::max(m * 0.21f, 2.0f);
  g.cx = static_cast<float>(width) - g.radius - g.ring;
  g.cy = static_cast<float>(height) - g.radius - g.ring;
  return g;
}

void blend_over(std::uint8_t* pixel, std::uint8_t red, std::uint8_t green, std::uint8_t blue,
                float coverage) {
  const float a = coverage;
  if (!(a > 0.0f)) return;
  const float k = (1.0f - a) * (static_cast<float>(pixel[3]) / 255.0f);
  const float colour[3] = {static_cast<float>(red), static_cast<float>(green),
                           static_cast<float>(blue)};
  for (int i = 0; i < 3; ++i) {
    pixel[i] = to_byte((a * colour[i] + k * static_cast<float>(pixel[i])) / (a + k));
  }
  pixel[3] = to_byte((a + k) * 255.0f);
}

std::vector<std::uint8_t> draw_tray_badge(std::span<const std::uint8_t> bytes, std::uint32_t width,
                                          std::uint32_t height) {
  std::vector<std::uint8_t> out(bytes.begin(), bytes.end());
  if (width == 0 || height == 0) return out;
  const BadgeGeometry g = badge_geometry(width, height);
  for (std::uint32_t y = 0; y < height; ++y) {
    for (std::uint32_t x = 0; x < width; ++x) {
      const std::size_t offset = 4 * (static_cast<std::size_t>(y) * width + x);
      if (offset + 4 > out.size()) continue;
      const float dx = static_cast<float>(x) + 0.5f - g.cx;
      const float dy = static_cast<float>(y) + 0.5f - g.cy;
      const float d = std::sqrt(dx * dx + dy * dy);
      std::uint8_t* pixel = out.data() + offset;
      blend_over(pixel, 255, 255, 255, std::clamp(g.radius + g.ring + 0.5f - d, 0.0f, 1.0f));
      blend_over(pixel, 217, 45, 32, std::clamp(g.radius + 0.5f - d, 0.0f, 1.0f));
    }
  }
  return out;
}

std::vector<MenuEntry> tray_menu_entries() {
  return {
      {"status", "Watching for calls", MenuEntryKind::Plain, false, false},
      {"", "", MenuEntryKind::Separator, true, false},
      {"open", "Open Tessavon", MenuEntryKind::Plain, true, false},
      {"recorder", "Recorder settings", MenuEntryKind::Plain, true, false},
      {"", "", MenuEntryKind::Separator, true, false},
      {"toggle", "Start recording", MenuEntryKind::Plain, true, false},
      // Checked at start whatever the settings say; the status publisher sets it.
      {"auto", "Record calls automatically", MenuEntryKind::Check, true, true},
      {"", "", MenuEntryKind::Separator, true, false},
      {"quit", "Quit Tessavon", MenuEntryKind::Plain, true, false},
  };
}

MenuEntry tray_update_entry() {
  return {"update", "Download the new version", MenuEntryKind::Plain, true, false};
}

Result<TrayState> build_tray(const std::optional<platform::RgbaImage>& window_icon,
                             platform::MenuHandler on_menu, const TrayMaker& make) {
  if (!window_icon || window_icon->width == 0 || window_icon->height == 0 ||
      window_icon->bytes.size() <
          static_cast<std::size_t>(window_icon->width) * window_icon->height * 4) {
    return fail("The tray could not be built: the window icon is missing.");
  }
  TrayState state;
  state.width = window_icon->width;
  state.height = window_icon->height;
  state.plain = window_icon->bytes;
  state.badged = draw_tray_badge(state.plain, state.width, state.height);

  platform::TrayContent content;
  content.id = "tessavon";
  content.tooltip = "Tessavon";
  content.menu = tray_menu_entries();
  content.held_out = {tray_update_entry()};
  content.plain = {state.plain, state.width, state.height};
  content.badged = {state.badged, state.width, state.height};
  content.primary_entry = "open";
  auto tray = make(std::move(content), std::move(on_menu));
  if (!tray) return Error{tray.error()};
  state.tray = std::move(tray.value());
  return state;
}

void on_tray_menu(const std::string& id, const TrayActions& actions, const platform::Tray* tray) {
  if (id == "open") {
    actions.show_main();
  } else if (id == "recorder") {
    actions.open_panel();
  } else if (id == "update") {
    actions.download_pressed();
    actions.open_panel();
  } else if (id == "toggle") {
    if (!actions.app_ready) return;
    // A refusal is logged by the sender. The inbox refuses only when it is
    // full (64 commands wait) or the recorder has ended; a menu click has
    // nobody else to tell, and the tray's state still shows what happened.
    (void)actions.try_send(actions.starting_or_recording() ? TrayCommand::Stop
                                                           : TrayCommand::Start);
  } else if (id == "auto") {
    if (!actions.app_ready || tray == nullptr) return;
    // The menu has already flipped the mark; an unreadable one counts as on.
    const bool on = tray->checked("auto").value_or(true);
    actions.store_auto_record(on);
    // The setting is stored either way; a refusal (logged by the sender)
    // only delays the recorder's view of it until the next change.
    (void)actions.try_send(TrayCommand::SettingsChanged);
    actions.emit_settings_changed();
  } else if (id == "quit") {
    if (!actions.app_ready || !actions.try_send(TrayCommand::Quit)) actions.exit_now(0);
  }
}

}  // namespace tessavon
