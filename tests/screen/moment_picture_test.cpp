#include "screen/moment_picture.hpp"

#include <png.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/solid_picture.hpp"

namespace tessavon::screen {
namespace {

using Size = std::pair<std::uint32_t, std::uint32_t>;
using namespace std::string_literals;

// The chunk names of a PNG, read without libpng, in order.
std::vector<std::string> chunks(const std::string& png) {
  std::vector<std::string> names;
  std::size_t at = 8;
  while (at + 8 <= png.size()) {
    const auto* b = reinterpret_cast<const unsigned char*>(png.data() + at);
    const std::size_t length = (std::size_t{b[0]} << 24) | (b[1] << 16) | (b[2] << 8) | b[3];
    names.emplace_back(png.substr(at + 4, 4));
    at += 12 + length;
  }
  return names;
}

// The PNG decoded by libpng's reader: RGB, tight rows.
struct Decoded {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> rgb;
};
Decoded decode(const std::string& png) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  Decoded d;
  if (!png_image_begin_read_from_memory(&image, png.data(), png.size())) return d;
  image.format = PNG_FORMAT_RGB;
  d.rgb.resize(PNG_IMAGE_SIZE(image));
  if (!png_image_finish_read(&image, nullptr, d.rgb.data(), 0, nullptr)) return {};
  d.width = image.width;
  d.height = image.height;
  return d;
}

TEST(MomentPicture, FitWithinKeepsTheShapeAndRoundsHalvesUp) {
  struct Case {
    std::uint32_t w, h, limit;
    Size want;
  };
  const Case cases[] = {
      {3024, 1964, 1400, {1400, 909}},  {1000, 500, 1920, {1000, 500}},
      {500, 1000, 400, {200, 400}},     {1, 5000, 320, {1, 320}},
      {1920, 1080, 1080, {1080, 608}},  // 607.5 rounds up
      {3840, 2160, 1920, {1920, 1080}},
  };
  for (const auto& c : cases) EXPECT_EQ(fit_within(c.w, c.h, c.limit), c.want) << c.w << "x" << c.h;
}

TEST(MomentPicture, TheScalerAveragesEachBoxAndGivesRedFirst) {
  // 3 x 2 pixels, blue first; scaled to 2 x 1 the boxes are columns
  // [0, 2) and [1, 3), both rows.
  platform::ScreenPicture p;
  p.width = 3;
  p.height = 2;
  p.pixels = {10, 20, 30, 0, 11, 21, 31, 0, 100, 200, 250, 0,
              12, 22, 32, 0, 13, 23, 33, 0, 101, 201, 251, 0};
  auto out = crop_scale_picture(p, {0, 0, 3, 2}, 2, 1);
  ASSERT_TRUE(out.ok()) << out.error();
  // Left box: reds 30, 31, 32, 33 -> (126 + 2) / 4 = 32; right box: 31, 250, 33, 251.
  EXPECT_EQ(out.value(), (std::vector<std::uint8_t>{32, 22, 12, 141, 111, 56}));

  // Unscaled: the same pixels, alpha dropped.
  auto same = crop_scale_picture(p, {1, 1, 2, 1}, 2, 1);
  ASSERT_TRUE(same.ok());
  EXPECT_EQ(same.value(), (std::vector<std::uint8_t>{33, 23, 13, 251, 201, 101}));

  // A picture short of its bytes, or a part outside it, is refused.
  platform::ScreenPicture short_one = p;
  short_one.pixels.resize(20);
  EXPECT_FALSE(crop_scale_picture(short_one, {0, 0, 3, 2}, 2, 1).ok());
  EXPECT_FALSE(crop_scale_picture(p, {3, 0, 1, 1}, 1, 1).ok());
}

TEST(MomentPicture, ASelectionIsClampedToThePictureAndOneTooSmallOrNotANumberTakesTheWhole) {
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    Sel sel;
    PixelBox want;
  };
  const PixelBox whole{0, 0, 1000, 500};
  const Case cases[] = {
      {{0, 0, 1, 1}, whole},
      {{nan, 0, 0.5, 0.5}, whole},
      {{0, 0, inf, 0.5}, whole},
      {{0, 0, std::strtod("1e400", nullptr), 0.5}, whole},
      {{0.5, 0.5, 0.001, 0.9}, whole},  // 1 pixel wide
      {{0.5, 0.5, -0.2, 0.5}, whole},   // negative
      {{-0.2, 0, 0.7, 1}, {0, 0, 500, 500}},
      {{0.25, 0.1, 0.5, 0.5}, {250, 50, 500, 250}},
      {{0.9, 0.9, 0.5, 0.5}, {900, 450, 100, 50}},
      {{0, 0, 0.008, 0.016}, {0, 0, 8, 8}},
      {{0, 0, 0.007, 0.5}, whole},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(selected_box(c.sel, 1000, 500), c.want)
        << c.sel.left << " " << c.sel.top << " " << c.sel.width << " " << c.sel.height;
  }
}

TEST(MomentPicture, ALargePictureBecomesAPngOf1920WithOnlyTheThreeChunks) {
  auto big = testing::solid_picture(3840, 2160, 0x10, 0x80, 0xf0);
  auto png = cut_moment_png(big, Sel{0, 0, 1, 1});
  ASSERT_TRUE(png.ok()) << png.error();
  EXPECT_EQ(png.value().width, 1920u);
  EXPECT_EQ(png.value().height, 1080u);
  const auto names = chunks(png.value().bytes);
  ASSERT_GE(names.size(), 3u);
  EXPECT_EQ(names.front(), "IHDR");
  EXPECT_EQ(names.back(), "IEND");
  for (std::size_t i = 1; i + 1 < names.size(); ++i) EXPECT_EQ(names[i], "IDAT");
  const Decoded d = decode(png.value().bytes);
  ASSERT_EQ(d.width, 1920u);
  ASSERT_EQ(d.height, 1080u);
  EXPECT_EQ((std::vector<std::uint8_t>(d.rgb.begin(), d.rgb.begin() + 3)),
            (std::vector<std::uint8_t>{0xf0, 0x80, 0x10}));

  // The part chosen, read back pixel for pixel.
  auto part = testing::solid_picture(40, 30, 0, 0, 0);
  part.pixels[(10 * 40 + 20) * 4 + 2] = 0xff;  // red at (20, 10)
  auto cut = cut_moment_png(part, Sel{0.5, 0, 0.5, 0.5});
  ASSERT_TRUE(cut.ok());
  const Decoded c = decode(cut.value().bytes);
  ASSERT_EQ(c.width, 20u);
  ASSERT_EQ(c.height, 15u);
  EXPECT_EQ(c.rgb[(10 * 20 + 0) * 3], 0xff);
  EXPECT_EQ(c.rgb[(10 * 20 + 1) * 3], 0);
}

TEST(MomentPicture, NoiseShrinksUntilItsPngFitsTheLimit) {
  platform::ScreenPicture noise = testing::solid_picture(1920, 1080, 0, 0, 0);
  std::mt19937 random(7);
  for (auto& b : noise.pixels) b = static_cast<std::uint8_t>(random());
  auto png = cut_moment_png(noise, Sel{0, 0, 1, 1});
  ASSERT_TRUE(png.ok()) << png.error();
  EXPECT_LE(png.value().bytes.size(), kMostPngBytes);
  // 1920 and 1440 stay too large for noise; 1080 fits.
  EXPECT_EQ(png.value().width, 1080u);
  EXPECT_EQ(png.value().height, 608u);
}

// A PNG given up once it outgrows its limit, and one within it whole.
TEST(MomentPicture, AnEncodingGivesUpOnceItOutgrowsItsLimit) {
  std::vector<std::uint8_t> rgb(std::size_t{640} * 480 * 3);
  std::mt19937 random(11);
  for (auto& b : rgb) b = static_cast<std::uint8_t>(random());
  auto whole = encode_png(rgb, 640, 480, false);
  ASSERT_TRUE(whole.ok()) << whole.error();
  struct Case {
    std::size_t most;
    bool made;
  };
  for (const Case c : {Case{whole.value().size(), true}, Case{whole.value().size() - 1, false},
                       Case{1000, false}}) {
    auto png = encode_png_within(rgb, 640, 480, false, c.most);
    ASSERT_TRUE(png.ok()) << png.error();
    ASSERT_EQ(png.value().has_value(), c.made) << c.most;
    if (c.made) {
      EXPECT_EQ(*png.value(), whole.value());
    }
  }
}

TEST(MomentPicture, NothingCapturedIsRefused) {
  platform::ScreenPicture empty;
  EXPECT_EQ(cut_moment_png(empty, Sel{}).error(),
            "Nothing was captured. Capture the screen again.");
  auto short_one = testing::solid_picture(10, 10, 0, 0, 0);
  short_one.pixels.pop_back();
  EXPECT_EQ(cut_moment_png(short_one, Sel{}).error(),
            "Nothing was captured. Capture the screen again.");
}

TEST(MomentPicture, TheFormsBoundaryAppearsInNoneOfItsFields) {
  const std::string first = moment_boundary({}, 0x0123456789abcdefull);
  EXPECT_EQ(first.size(), 31u);
  EXPECT_EQ(first.rfind("TessavonMoment", 0), 0u);
  EXPECT_EQ(first.back(), '0');
  const std::string note = "look: " + first + " here";
  const std::string second = moment_boundary({"png bytes", note}, 0x0123456789abcdefull);
  EXPECT_NE(second, first);
  EXPECT_EQ(second.back(), '1');
  EXPECT_EQ(note.find(second), std::string::npos);
}

TEST(MomentPicture, TheFormHoldsTheFieldsInOrderThenTheFile) {
  const std::string body =
      moment_form_body("B", {{"captured_at_ms", "17"}, {"note", "hi"}}, "P\0NG"s);
  EXPECT_EQ(body,
            "--B\r\nContent-Disposition: form-data; name=\"captured_at_ms\"\r\n\r\n"
            "17\r\n"
            "--B\r\nContent-Disposition: form-data; name=\"note\"\r\n\r\nhi\r\n"
            "--B\r\nContent-Disposition: form-data; name=\"file\"; "
            "filename=\"screen.png\"\r\nContent-Type: image/png\r\n\r\nP\0NG\r\n"
            "--B--\r\n"s);
  EXPECT_EQ(moment_form_body("B", {}, "x"),
            "--B\r\nContent-Disposition: form-data; name=\"file\"; filename=\"screen.png\"\r\n"
            "Content-Type: image/png\r\n\r\nx\r\n--B--\r\n");
}

TEST(MomentPicture, TheRequestRefusesIdsThatAreNotPlain) {
  for (const char* id : {"../x", "", "a/b", "a b", "%2e%2e"}) {
    EXPECT_FALSE(moment_request(id, "B", "body").has_value()) << id;
  }
  auto request = moment_request("ses-42", "B", "body");
  ASSERT_TRUE(request.has_value());
  EXPECT_EQ(request->method, boost::beast::http::verb::post);
  EXPECT_EQ(request->path, "/v1/meeting-sessions/ses-42/screen-moments");
  EXPECT_EQ(request->content_type, "multipart/form-data; boundary=B");
  EXPECT_EQ(request->body, "body");
}

}  // namespace
}  // namespace tessavon::screen
