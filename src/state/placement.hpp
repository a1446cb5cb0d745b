#pragma once
// Where the main window was left (window.json): the record, its file, and the
// held value that the window's events change and the saves write.

#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace tessavon {

// The main window's frame in logical points, and the display's scale.
struct Placement {
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;
  bool maximized = false;
  double scale = 1;

  bool operator==(const Placement&) const = default;
};

// True when the numbers are finite, the size is at least 1 x 1 and the scale
// lies within 0.25 to 8.
bool placement_usable(const Placement& placement);

// The pretty JSON text of window.json (x, y, width, height, maximized, scale;
// numbers in their shortest exact form, 1280 written 1280.0).
std::string placement_to_json(const Placement& placement);

// One JSON object with all six keys (others ignored, nothing after it); none
// otherwise.
std::optional<Placement> placement_from_text(std::string_view text);

// window.json as the start-up reads it: a placement only when the file reads
// and the placement is usable; anything else gives none, silently.
std::optional<Placement> read_placement(const std::filesystem::path& path);

// The held placement of the main window and whether it changed since it was
// last written, under a short lock; a second lock keeps writes of the file
// from interleaving.
class PlacementFile {
 public:
  PlacementFile(std::filesystem::path path, std::optional<Placement> placement)
      : path_(std::move(path)), value_(std::move(placement)) {}
  PlacementFile(const PlacementFile&) = delete;
  PlacementFile& operator=(const PlacementFile&) = delete;

  const std::filesystem::path& path() const { return path_; }

  // The held placement, if any.
  std::optional<Placement> held() const;
  bool dirty() const;

  // Holds `placement` and marks it unwritten, unless it equals the held one.
  // Gives whether it changed.
  bool store(const Placement& placement);

 private:
  friend void write_placement(PlacementFile& file);

  const std::filesystem::path path_;
  mutable std::mutex lock_;
  std::optional<Placement> value_;
  bool dirty_ = false;
  std::mutex write_lock_;
};

// Writes the held placement to window.json when it changed since the last
// write (the whole file replaced at once). A failure is logged and leaves the
// placement unwritten, so the next save tries again.
void write_placement(PlacementFile& file);

}  // namespace tessavon
