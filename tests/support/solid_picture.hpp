#pragma once
// A screen picture of one colour, for tests of what is made of pictures.

#include <cstddef>
#include <cstdint>

#include "platform/screen.hpp"

namespace tessavon::testing {

// A picture of w x h whose every pixel is (blue, green, red), opaque.
inline platform::ScreenPicture solid_picture(std::uint32_t w, std::uint32_t h, std::uint8_t b,
                                             std::uint8_t g, std::uint8_t r) {
  platform::ScreenPicture p;
  p.width = w;
  p.height = h;
  p.pixels.resize(static_cast<std::size_t>(w) * h * 4);
  for (std::size_t i = 0; i < p.pixels.size(); i += 4) {
    p.pixels[i] = b;
    p.pixels[i + 1] = g;
    p.pixels[i + 2] = r;
    p.pixels[i + 3] = 0xff;
  }
  return p;
}

}  // namespace tessavon::testing
