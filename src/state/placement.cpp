#include "state/placement.hpp"

#include <cmath>

#include <nlohmann/json.hpp>

#include "base/kept_file.hpp"
#include "base/log.hpp"
#include "base/read_file.hpp"
#include "base/strict_json.hpp"

namespace tessavon {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;

auto placement_logger() {
  static auto l = log::get("placement");
  return l;
}

bool read_number(const json& object, const char* key, double& out) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_number()) return false;
  out = it->get<double>();
  return true;
}

}  // namespace

bool placement_usable(const Placement& p) {
  return std::isfinite(p.x) && std::isfinite(p.y) && std::isfinite(p.width) &&
         std::isfinite(p.height) && std::isfinite(p.scale) && p.width >= 1 && p.height >= 1 &&
         p.scale >= 0.25 && p.scale <= 8;
}

std::string placement_to_json(const Placement& p) {
  ordered_json out = ordered_json::object();
  out["x"] = p.x;
  out["y"] = p.y;
  out["width"] = p.width;
  out["height"] = p.height;
  out["maximized"] = p.maximized;
  out["scale"] = p.scale;
  return out.dump(2);
}

std::optional<Placement> placement_from_text(std::string_view text) {
  auto parsed = parse_strict(text);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  const json& object = *parsed;
  Placement p;
  auto maximized = object.find("maximized");
  if (!read_number(object, "x", p.x) || !read_number(object, "y", p.y) ||
      !read_number(object, "width", p.width) || !read_number(object, "height", p.height) ||
      !read_number(object, "scale", p.scale) || maximized == object.end() ||
      !maximized->is_boolean()) {
    return std::nullopt;
  }
  p.maximized = maximized->get<bool>();
  return p;
}

std::optional<Placement> read_placement(const std::filesystem::path& path) {
  auto text = read_whole_file(path);
  if (!text) return std::nullopt;
  auto placement = placement_from_text(*text);
  if (!placement || !placement_usable(*placement)) return std::nullopt;
  return placement;
}

std::optional<Placement> PlacementFile::held() const {
  std::lock_guard guard(lock_);
  return value_;
}

bool PlacementFile::dirty() const {
  std::lock_guard guard(lock_);
  return dirty_;
}

bool PlacementFile::store(const Placement& placement) {
  std::lock_guard guard(lock_);
  if (value_ && *value_ == placement) return false;
  value_ = placement;
  dirty_ = true;
  return true;
}

void write_placement(PlacementFile& file) {
  std::lock_guard writer(file.write_lock_);
  Placement copy;
  {
    std::lock_guard guard(file.lock_);
    if (!file.dirty_ || !file.value_) return;
    file.dirty_ = false;
    copy = *file.value_;
  }
  if (auto written = write_kept_file(file.path_, placement_to_json(copy)); !written) {
    placement_logger()->warn("where the window was left was not saved: {}", written.error());
    std::lock_guard guard(file.lock_);
    file.dirty_ = true;
  }
}

}  // namespace tessavon
