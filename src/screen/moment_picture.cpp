#include "screen/moment_picture.hpp"

#include <png.h>
#include <zlib.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <csetjmp>
#include <cstring>
#include <limits>
#include <optional>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace tessavon::screen {
namespace {

constexpr std::uint32_t kFirstLimit = 1920;
constexpr std::uint32_t kLeastLimit = 320;

// Halves away from zero, as std::round does; never below 0.
std::uint32_t rounded_place(double v) {
  const double r = std::round(v);
  if (!(r > 0)) return 0;
  return r >= 4294967295.0 ? std::numeric_limits<std::uint32_t>::max()
                           : static_cast<std::uint32_t>(r);
}

// One source span [from, to) of each of `out` output places over `length`
// places starting at `start`, lowered to at most `end`.
struct SourceSpan {
  std::uint32_t from;
  std::uint32_t to;
};
std::vector<SourceSpan> spans(std::uint32_t start, std::uint32_t length, std::uint32_t out,
                              std::uint32_t end) {
  const std::uint64_t len = std::max<std::uint32_t>(length, 1);
  std::vector<SourceSpan> s(out);
  for (std::uint32_t i = 0; i < out; ++i) {
    const std::uint64_t lo = start + (static_cast<std::uint64_t>(i) * len) / out;
    std::uint64_t hi = start + (static_cast<std::uint64_t>(i + 1) * len + out - 1) / out;
    hi = std::max(hi, lo + 1);
    hi = std::min<std::uint64_t>(hi, end);
    s[i] = SourceSpan{static_cast<std::uint32_t>(std::min<std::uint64_t>(lo, end)),
                      static_cast<std::uint32_t>(hi)};
  }
  return s;
}

// What the PNG writer's callbacks share. Plain data only: libpng leaves a
// failing call by longjmp, past any destructor.
struct PngSink {
  std::string* out;
  char error[256];
  // The most bytes the PNG may take: the writing stops as soon as it holds
  // more, its rows not yet compressed left alone.
  std::size_t most = std::numeric_limits<std::size_t>::max();
  bool too_large = false;
};

void png_write(png_structp png, png_bytep data, png_size_t length) {
  auto* sink = static_cast<PngSink*>(png_get_io_ptr(png));
  sink->out->append(reinterpret_cast<const char*>(data), length);
  if (sink->out->size() > sink->most) {
    sink->too_large = true;
    png_error(png, "larger than it may be");
  }
}
void png_flush(png_structp) {}
void png_fail(png_structp png, png_const_charp message) {
  auto* sink = static_cast<PngSink*>(png_get_error_ptr(png));
  std::snprintf(sink->error, sizeof sink->error, "%s", message);
  png_longjmp(png, 1);
}
void png_warn(png_structp, png_const_charp) {}

// Writes the PNG into `sink->out`; false with `sink->error` set on failure.
bool write_png(PngSink* sink, const std::uint8_t* rgb, std::uint32_t w, std::uint32_t h,
               int level) {
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, sink, &png_fail, &png_warn);
  if (png == nullptr) {
    std::snprintf(sink->error, sizeof sink->error, "no memory for the encoder");
    return false;
  }
  png_infop info = png_create_info_struct(png);
  if (info == nullptr) {
    png_destroy_write_struct(&png, nullptr);
    std::snprintf(sink->error, sizeof sink->error, "no memory for the encoder");
    return false;
  }
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    return false;
  }
  png_set_write_fn(png, sink, &png_write, &png_flush);
  png_set_IHDR(png, info, w, h, 8, PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_set_filter(png, PNG_FILTER_TYPE_BASE, PNG_ALL_FILTERS);
  png_set_compression_level(png, level);
  png_write_info(png, info);
  const std::size_t row = static_cast<std::size_t>(w) * 3;
  for (std::uint32_t y = 0; y < h; ++y) {
    png_write_row(png, const_cast<png_bytep>(rgb + row * y));
  }
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return true;
}

}  // namespace

std::pair<std::uint32_t, std::uint32_t> fit_within(std::uint32_t w, std::uint32_t h,
                                                   std::uint32_t limit) {
  if (w <= limit && h <= limit) return {w, h};
  if (w < h) {
    return {std::max<std::uint32_t>(rounded_place(static_cast<double>(w) * limit / h), 1), limit};
  }
  return {limit, std::max<std::uint32_t>(rounded_place(static_cast<double>(h) * limit / w), 1)};
}

Result<std::vector<std::uint8_t>> crop_scale_picture(const platform::ScreenPicture& picture,
                                                     PixelBox box, std::uint32_t ow,
                                                     std::uint32_t oh) {
  ow = std::max<std::uint32_t>(ow, 1);
  oh = std::max<std::uint32_t>(oh, 1);
  const std::uint64_t source_row = static_cast<std::uint64_t>(picture.width) * 4;
  if (picture.width == 0 || picture.height == 0 ||
      picture.pixels.size() / source_row < picture.height) {
    return internal("the picture holds fewer bytes than its size says");
  }
  if (box.x >= picture.width || box.y >= picture.height) {
    return internal("the part to scale lies outside the picture");
  }
  const std::uint64_t out_bytes = static_cast<std::uint64_t>(ow) * oh * 3;
  if (ow > 32768 || oh > 32768 || out_bytes > std::numeric_limits<std::size_t>::max() / 2) {
    return internal(fmt::format("no picture is made {} by {}", ow, oh));
  }
  const std::vector<SourceSpan> columns = spans(box.x, box.width, ow, picture.width);
  const std::vector<SourceSpan> rows = spans(box.y, box.height, oh, picture.height);
  std::vector<std::uint8_t> out(out_bytes);
  std::vector<std::uint64_t> sums(static_cast<std::size_t>(ow) * 3);
  const std::uint8_t* src = picture.pixels.data();
  std::uint8_t* to = out.data();
  for (std::uint32_t j = 0; j < oh; ++j) {
    std::fill(sums.begin(), sums.end(), 0);
    for (std::uint32_t y = rows[j].from; y < rows[j].to; ++y) {
      const std::uint8_t* line = src + source_row * y;
      for (std::uint32_t i = 0; i < ow; ++i) {
        std::uint64_t b = 0, g = 0, r = 0;
        for (std::uint32_t x = columns[i].from; x < columns[i].to; ++x) {
          const std::uint8_t* p = line + static_cast<std::size_t>(x) * 4;
          b += p[0];
          g += p[1];
          r += p[2];
        }
        sums[i * 3] += r;
        sums[i * 3 + 1] += g;
        sums[i * 3 + 2] += b;
      }
    }
    const std::uint64_t height = rows[j].to - rows[j].from;
    for (std::uint32_t i = 0; i < ow; ++i) {
      const std::uint64_t n =
          std::max<std::uint64_t>(height * (columns[i].to - columns[i].from), 1);
      for (int c = 0; c < 3; ++c) {
        *to++ = static_cast<std::uint8_t>((sums[i * 3 + c] + n / 2) / n);
      }
    }
  }
  return out;
}

Result<std::string> encode_png(const std::vector<std::uint8_t>& rgb, std::uint32_t w,
                               std::uint32_t h, bool fast) {
  auto png = encode_png_within(rgb, w, h, fast, std::numeric_limits<std::size_t>::max());
  if (!png.ok()) return Error{png.error()};
  return std::move(*png.value());
}

Result<std::optional<std::string>> encode_png_within(const std::vector<std::uint8_t>& rgb,
                                                     std::uint32_t w, std::uint32_t h, bool fast,
                                                     std::size_t most) {
  if (w == 0 || h == 0 || rgb.size() / 3 / w < h) {
    return internal("the picture could not be made: its pixels do not fill its size");
  }
  std::string out;
  PngSink sink{&out, {}, most};
  if (!write_png(&sink, rgb.data(), w, h, fast ? 1 : Z_DEFAULT_COMPRESSION)) {
    if (sink.too_large) return std::optional<std::string>{};
    return internal(fmt::format("the picture could not be made: {}", sink.error));
  }
  return std::optional<std::string>{std::move(out)};
}

Result<Sel> read_sel(const nlohmann::json& sel) {
  if (!sel.is_object()) return internal("the part chosen is not an object");
  Sel out;
  const std::pair<const char*, double*> keys[] = {
      {"left", &out.left}, {"top", &out.top}, {"width", &out.width}, {"height", &out.height}};
  for (const auto& [key, into] : keys) {
    const auto found = sel.find(key);
    if (found == sel.end() || !found->is_number()) {
      return internal(fmt::format("the part chosen has no number \"{}\"", key));
    }
    *into = found->get<double>();
  }
  return out;
}

PixelBox selected_box(const Sel& sel, std::uint32_t w, std::uint32_t h) {
  const PixelBox whole{0, 0, w, h};
  if (!std::isfinite(sel.left) || !std::isfinite(sel.top) || !std::isfinite(sel.width) ||
      !std::isfinite(sel.height)) {
    return whole;
  }
  const auto edges = [](double start, double length, std::uint32_t side) {
    const auto at = [side](double f) {
      return std::min(rounded_place(std::clamp(f, 0.0, 1.0) * side), side);
    };
    const std::uint32_t a = at(start);
    const std::uint32_t b = at(start + length);  // inf - inf never: both finite
    return std::pair<std::uint32_t, std::uint32_t>{a, b < a ? 0 : b - a};
  };
  const auto [x, bw] = edges(sel.left, sel.width, w);
  const auto [y, bh] = edges(sel.top, sel.height, h);
  if (bw > 7 && bh > 7) return PixelBox{x, y, bw, bh};
  return whole;
}

Result<MomentPng> cut_moment_png(const platform::ScreenPicture& picture, const Sel& sel) {
  if (picture.width == 0 || picture.height == 0 ||
      picture.pixels.size() / 4 / picture.width < picture.height) {
    return fail("Nothing was captured. Capture the screen again.");
  }
  const PixelBox box = selected_box(sel, picture.width, picture.height);
  std::uint32_t limit = kFirstLimit;
  for (;;) {
    const auto [ow, oh] = fit_within(box.width, box.height, limit);
    auto pixels = crop_scale_picture(picture, box, ow, oh);
    if (!pixels.ok()) return Error{pixels.error()};
    // A PNG that outgrows the limit is given up there, not written to its end.
    auto png = encode_png_within(pixels.value(), ow, oh, false, kMostPngBytes);
    if (!png.ok()) return Error{png.error()};
    if (png.value()) return MomentPng{std::move(*png.value()), ow, oh};
    const std::uint32_t t = std::max(ow, oh);
    if (t <= kLeastLimit) return fail("This picture is too large to save. Choose a smaller part.");
    limit = std::max(rounded_place(t * 0.75), kLeastLimit);
  }
}

std::string moment_boundary(const std::vector<std::string_view>& parts, std::uint64_t seed) {
  const std::uint64_t s = std::rotl(seed, 17);
  for (std::uint64_t n = 0;; ++n) {
    const std::uint64_t value = (n * 0x9E3779B97F4A7C15ull) ^ s;
    std::string boundary = fmt::format("TessavonMoment{:016x}{:x}", value, n);
    const bool inside = std::any_of(parts.begin(), parts.end(), [&](std::string_view part) {
      return part.find(boundary) != std::string_view::npos;
    });
    if (!inside) return boundary;
  }
}

std::string moment_form_body(std::string_view boundary, const std::vector<FormField>& fields,
                             std::string_view png) {
  std::string body;
  body.reserve(png.size() + 512);
  for (const auto& field : fields) {
    body.append("--").append(boundary).append("\r\n");
    body.append("Content-Disposition: form-data; name=\"").append(field.name).append("\"\r\n\r\n");
    body.append(field.value).append("\r\n");
  }
  body.append("--").append(boundary).append("\r\n");
  body.append("Content-Disposition: form-data; name=\"file\"; filename=\"screen.png\"\r\n");
  body.append("Content-Type: image/png\r\n\r\n");
  body.append(png).append("\r\n");
  body.append("--").append(boundary).append("--\r\n");
  return body;
}

std::optional<ApiRequest> moment_request(std::string_view session_id, std::string_view boundary,
                                         std::string body) {
  if (!is_plain_id(session_id)) return std::nullopt;
  ApiRequest request;
  request.method = boost::beast::http::verb::post;
  request.path = fmt::format("/v1/meeting-sessions/{}/screen-moments", session_id);
  request.body = std::move(body);
  request.content_type = fmt::format("multipart/form-data; boundary={}", boundary);
  return request;
}

}  // namespace tessavon::screen
