#pragma once
// The system tray: an icon with a menu. On Linux it is an AppIndicator
// (StatusNotifierItem) with a GTK menu; the host draws it and opens the menu.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/result.hpp"

namespace tessavon::platform {

enum class MenuEntryKind { Plain, Check, Separator };

struct MenuEntry {
  std::string id;  // empty for a separator
  std::string text;
  MenuEntryKind kind = MenuEntryKind::Plain;
  bool enabled = true;
  bool checked = false;
};

// An RGBA bitmap, row by row, 4 bytes a pixel.
struct RgbaImage {
  std::vector<std::uint8_t> bytes;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

struct TrayContent {
  std::string id;       // the icon's id
  std::string tooltip;  // shown where the host shows a title
  std::vector<MenuEntry> menu;
  std::vector<MenuEntry> held_out;  // made with the menu, put in later
  RgbaImage plain;
  RgbaImage badged;
  // The entry that a primary action on the icon activates where the host
  // offers no click of its own (the middle click of an AppIndicator).
  std::string primary_entry;
};

// Called on the main thread with the id of the activated entry. Never called
// for a check mark that the program itself sets.
using MenuHandler = std::function<void(const std::string& id)>;

// Everything here runs on the main thread.
class Tray {
 public:
  virtual ~Tray() = default;
  virtual void show_badged(bool badged) = 0;
  virtual void set_tooltip(const std::string& text) = 0;
  virtual void set_text(const std::string& id, const std::string& text) = 0;
  virtual void set_enabled(const std::string& id, bool enabled) = 0;
  // Sets a check mark without calling the menu handler.
  virtual void set_checked(const std::string& id, bool checked) = 0;
  // The check mark of an entry, none when it is not a check entry.
  virtual std::optional<bool> checked(const std::string& id) const = 0;
  // Puts a held-out entry into the menu at `position` (0 = top), or takes it out.
  virtual void insert_entry(const std::string& id, int position) = 0;
  virtual void remove_entry(const std::string& id) = 0;
  // The menu as it stands, top to bottom.
  virtual std::vector<MenuEntry> entries() const = 0;
  // Whether a system tray shows the icon now; a tray that cannot tell
  // counts as shown.
  virtual bool shown() const { return true; }
  // `handler` is called (on the main thread) each time the system tray that
  // showed the icon lets go of it.
  virtual void when_let_go(std::function<void()> handler) { (void)handler; }
};

// Builds the tray on the main thread. The error names what could not be made.
Result<std::unique_ptr<Tray>> make_tray(TrayContent content, MenuHandler on_menu);

}  // namespace tessavon::platform
