// The converter of whichever build this is (libyuv on Linux, the plain one under wine) against
// BT.601 limited range, which is what ffmpeg's own conversion gives: a converter with another
// matrix (full range, BT.709), swapped chroma planes or rows put in the wrong place would make the
// recording look different from ffmpeg's.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "core/recorder/yuv_convert.h"

namespace vidlark::recorder {
namespace {

struct Colour {
  const char* name;
  uint8_t b, g, r;
  int y, u, v;  // BT.601 limited range, rounded
};

// Y = 16 + (65.481 R + 128.553 G + 24.966 B) / 255, U = 128 + (-37.797 R - 74.203 G + 112 B) / 255,
// V = 128 + (112 R - 93.786 G - 18.214 B) / 255.
const Colour kColours[] = {
    {"black", 0, 0, 0, 16, 128, 128},      {"white", 255, 255, 255, 235, 128, 128},
    {"red", 0, 0, 255, 81, 90, 240},       {"green", 0, 255, 0, 145, 54, 34},
    {"blue", 255, 0, 0, 41, 240, 110},     {"grey", 128, 128, 128, 126, 128, 128},
    {"orange", 0, 128, 255, 146, 53, 193},
};
constexpr int kColourCount = sizeof kColours / sizeof kColours[0];

// Off by one at most: fast converters round in steps of their own (libyuv's vector code works
// with 7-bit coefficients).
constexpr int kTolerance = 1;

struct Yuv {
  double y, u, v;
};

Yuv bt601(double b, double g, double r) {
  return {16 + (65.481 * r + 128.553 * g + 24.966 * b) / 255,
          128 + (-37.797 * r - 74.203 * g + 112 * b) / 255,
          128 + (112 * r - 93.786 * g - 18.214 * b) / 255};
}

// A BGRX picture with `extra` bytes after each row, which hold garbage, as do the X bytes.
struct Picture {
  uint32_t width;
  uint32_t height;
  std::size_t stride;
  std::vector<uint8_t> bgrx;
  Picture(uint32_t w, uint32_t h, std::size_t extra)
      : width(w),
        height(h),
        stride(static_cast<std::size_t>(w) * 4 + extra),
        bgrx(stride * h, 0xA5) {}
  void set(uint32_t x, uint32_t y, const Colour& c) {
    uint8_t* px = bgrx.data() + y * stride + static_cast<std::size_t>(x) * 4;
    px[0] = c.b;
    px[1] = c.g;
    px[2] = c.r;
    px[3] = static_cast<uint8_t>((x + y) % 2 ? 0xFF : 0x00);
  }
};

std::vector<uint8_t> convert(Yuv420Converter& converter, const Picture& p) {
  const std::size_t luma = static_cast<std::size_t>(p.width) * p.height;
  // One byte past the frame, which must stay as it was.
  std::vector<uint8_t> out(luma * 3 / 2 + 1, 0x5A);
  converter.convert(p.bgrx.data(), p.stride, p.width, p.height, out.data());
  EXPECT_EQ(out.back(), 0x5A) << "wrote past the frame";
  out.pop_back();
  return out;
}

TEST(Yuv420Converter, SolidColoursGiveBt601LimitedRange) {
  for (const Colour& c : kColours) {
    SCOPED_TRACE(c.name);
    // The exact values of the table, so that a wrong row in it cannot hide a wrong converter.
    const Yuv exact = bt601(c.b, c.g, c.r);
    ASSERT_EQ(std::lround(exact.y), c.y);
    ASSERT_EQ(std::lround(exact.u), c.u);
    ASSERT_EQ(std::lround(exact.v), c.v);

    // Wide enough for vector code and a tail that is not a whole vector.
    Picture p(70, 6, 0);
    for (uint32_t y = 0; y < p.height; ++y)
      for (uint32_t x = 0; x < p.width; ++x) p.set(x, y, c);
    Yuv420Converter converter;
    const std::vector<uint8_t> out = convert(converter, p);
    const std::size_t luma = static_cast<std::size_t>(p.width) * p.height;
    for (std::size_t i = 0; i < luma; ++i) ASSERT_NEAR(out[i], c.y, kTolerance) << "Y sample " << i;
    for (std::size_t i = 0; i < luma / 4; ++i) {
      ASSERT_NEAR(out[luma + i], c.u, kTolerance) << "U sample " << i;
      ASSERT_NEAR(out[luma + luma / 4 + i], c.v, kTolerance) << "V sample " << i;
    }
  }
}

// Each 2×2 block one colour of the table, the colour changing with the block's row and column,
// so that every sample of every plane tells whether it landed where it belongs. The sizes include
// padded (odd) strides, a tail of a few pixels, and frames large enough to be split between
// threads, one with halves of unequal height; one converter takes them all in turn, as a
// recording whose region changes size.
TEST(Yuv420Converter, EverySampleLandsInItsPlaceForEveryStrideAndSize) {
  struct Size {
    uint32_t width, height;
    std::size_t extra;  // bytes after each row
  };
  const Size sizes[] = {{2, 2, 0},       {6, 4, 4},    {70, 6, 12},      {1920, 1080, 0},
                        {3840, 2160, 0}, {66, 10, 36}, {2560, 1602, 20}, {3840, 2160, 0}};
  auto colour_at = [](uint32_t x, uint32_t y) -> const Colour& {
    return kColours[(x / 2 * 3 + y / 2 * 5) % kColourCount];
  };
  Yuv420Converter converter;
  for (const Size& s : sizes) {
    SCOPED_TRACE(std::to_string(s.width) + "x" + std::to_string(s.height) + " stride +" +
                 std::to_string(s.extra));
    Picture p(s.width, s.height, s.extra);
    for (uint32_t y = 0; y < p.height; ++y)
      for (uint32_t x = 0; x < p.width; ++x) p.set(x, y, colour_at(x, y));
    const std::vector<uint8_t> out = convert(converter, p);
    const std::size_t luma = static_cast<std::size_t>(p.width) * p.height;
    int worst_y = 0, worst_u = 0, worst_v = 0;
    for (uint32_t y = 0; y < p.height; ++y)
      for (uint32_t x = 0; x < p.width; ++x)
        worst_y = std::max(
            worst_y, std::abs(out[y * static_cast<std::size_t>(p.width) + x] - colour_at(x, y).y));
    for (uint32_t y = 0; y < p.height / 2; ++y) {
      for (uint32_t x = 0; x < p.width / 2; ++x) {
        const Colour& c = colour_at(x * 2, y * 2);
        const std::size_t i = y * static_cast<std::size_t>(p.width / 2) + x;
        worst_u = std::max(worst_u, std::abs(out[luma + i] - c.u));
        worst_v = std::max(worst_v, std::abs(out[luma + luma / 4 + i] - c.v));
      }
    }
    EXPECT_LE(worst_y, kTolerance);
    EXPECT_LE(worst_u, kTolerance);
    EXPECT_LE(worst_v, kTolerance);
  }
}

// Chroma is taken once per 2×2 block, from the block's average colour: a converter that samples
// one pixel of the four, or averages after the matrix with different rounding, is off here.
TEST(Yuv420Converter, ChromaIsTheAverageOfItsBlock) {
  struct Block {
    const char* name;
    int top_left, top_right, bottom_left, bottom_right;  // indexes into kColours
  };
  const Block blocks[] = {
      {"black white red blue", 0, 1, 2, 4},
      {"red green blue grey", 2, 3, 4, 5},
      {"white black black black", 1, 0, 0, 0},
      {"orange red green white", 6, 2, 3, 1},
  };
  for (const Block& k : blocks) {
    SCOPED_TRACE(k.name);
    // The block repeated over a picture wide enough for vector code.
    Picture p(64, 4, 8);
    for (uint32_t y = 0; y < p.height; ++y)
      for (uint32_t x = 0; x < p.width; ++x) {
        const int corner[2][2] = {{k.top_left, k.top_right}, {k.bottom_left, k.bottom_right}};
        p.set(x, y, kColours[corner[y % 2][x % 2]]);
      }
    double b = 0, g = 0, r = 0;
    for (int i : {k.top_left, k.top_right, k.bottom_left, k.bottom_right}) {
      b += kColours[i].b / 4.0;
      g += kColours[i].g / 4.0;
      r += kColours[i].r / 4.0;
    }
    // Unrounded: the rounding is half a step more.
    const Yuv expected = bt601(b, g, r);
    Yuv420Converter converter;
    const std::vector<uint8_t> out = convert(converter, p);
    const std::size_t luma = static_cast<std::size_t>(p.width) * p.height;
    for (std::size_t i = 0; i < luma / 4; ++i) {
      ASSERT_NEAR(out[luma + i], expected.u, kTolerance + 0.5) << "U sample " << i;
      ASSERT_NEAR(out[luma + luma / 4 + i], expected.v, kTolerance + 0.5) << "V sample " << i;
    }
  }
}

}  // namespace
}  // namespace vidlark::recorder
