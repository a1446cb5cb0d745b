#pragma once
// A screen picture made into the PNG that goes to the service, and the
// multipart form that carries it: the chosen part, the size fitting, an
// area-averaging scaler, the PNG settings, the upload's size limit, and the
// form's boundary, body and request. The picture work blocks: callers run it
// on the blocking pool.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/result.hpp"
#include "platform/screen.hpp"
#include "service/api.hpp"

namespace tessavon::screen {

// The chosen part of a picture, as fractions of its width and height.
struct Sel {
  double left = 0;
  double top = 0;
  double width = 1;
  double height = 1;
};

// The `sel` a page sends: the four numbers by name ("left", "top", "width",
// "height"), any other key ignored; a missing key or one that is not a
// number refuses it (the reason for the log).
Result<Sel> read_sel(const nlohmann::json& sel);

// A rectangle of pixels inside a picture.
struct PixelBox {
  std::uint32_t x = 0;
  std::uint32_t y = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;

  bool operator==(const PixelBox&) const = default;
};

struct MomentPng {
  std::string bytes;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

// The largest PNG a moment or a slide uploads.
inline constexpr std::size_t kMostPngBytes = 2'621'440;

// (w, h) shrunk, keeping its shape, so that neither side exceeds `limit`.
std::pair<std::uint32_t, std::uint32_t> fit_within(std::uint32_t w, std::uint32_t h,
                                                   std::uint32_t limit);

// The part `box` of `picture` scaled to ow x oh by averaging each output
// pixel's box of source pixels: 3 bytes a pixel, red, green, blue, tight
// rows. Fails when the picture or the output size does not hold together.
Result<std::vector<std::uint8_t>> crop_scale_picture(const platform::ScreenPicture& picture,
                                                     PixelBox box, std::uint32_t ow,
                                                     std::uint32_t oh);

// An RGB PNG (IHDR, IDAT and IEND only, adaptive filters); `fast` trades
// size for speed (previews).
Result<std::string> encode_png(const std::vector<std::uint8_t>& rgb, std::uint32_t w,
                               std::uint32_t h, bool fast);

// `encode_png`, given up as soon as it outgrows `most` bytes: none then.
Result<std::optional<std::string>> encode_png_within(const std::vector<std::uint8_t>& rgb,
                                                     std::uint32_t w, std::uint32_t h, bool fast,
                                                     std::size_t most);

// The rectangle `sel` names in a picture of w x h; the whole picture when
// `sel` holds a number that is not finite or names less than 8 pixels
// either way.
PixelBox selected_box(const Sel& sel, std::uint32_t w, std::uint32_t h);

// The part `sel` of `picture` as a PNG of at most `kMostPngBytes`, as large
// as fits up to 1920 pixels on its longer side; or a sentence for the user.
Result<MomentPng> cut_moment_png(const platform::ScreenPicture& picture, const Sel& sel);

// A boundary that none of `parts` contains.
std::string moment_boundary(const std::vector<std::string_view>& parts, std::uint64_t seed);

struct FormField {
  std::string_view name;
  std::string_view value;
};

// The multipart form: the fields in order, then the PNG as file
// "screen.png".
std::string moment_form_body(std::string_view boundary, const std::vector<FormField>& fields,
                             std::string_view png);

// The upload of a moment to session `session_id`; none when the id is not a
// plain one (it goes into the request's path).
std::optional<ApiRequest> moment_request(std::string_view session_id, std::string_view boundary,
                                         std::string body);

}  // namespace tessavon::screen
