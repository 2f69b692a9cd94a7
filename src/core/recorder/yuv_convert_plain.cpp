// Where libyuv is not built (the Windows build), the same conversion in plain integer code.
#include "core/recorder/yuv_convert.h"

namespace vidlark::recorder {

namespace {
// BT.601 luma in 8-bit fixed point: the weights add up to 220, so black gives 16 and white gives
// (220 * 255 + 128) >> 8 = 219, plus 16 = 235.
uint8_t luma(int b, int g, int r) {
  return static_cast<uint8_t>(((66 * r + 129 * g + 25 * b + 128) >> 8) + 16);
}
}  // namespace

// Nothing is kept between frames.
struct Yuv420Converter::State {};

Yuv420Converter::Yuv420Converter() = default;
Yuv420Converter::~Yuv420Converter() = default;

void Yuv420Converter::convert(const uint8_t* bgrx, std::size_t stride, uint32_t width,
                              uint32_t height, uint8_t* out) {
  const size_t plane = static_cast<size_t>(width) * height;
  uint8_t* y = out;
  uint8_t* u = out + plane;
  uint8_t* v = u + plane / 4;
  // Each step takes a 2 by 2 block, four luma samples and one chroma pair. With an odd height or
  // width the second row or column would lie outside the picture.
  for (uint32_t row = 0; row < height; row += 2) {
    const uint8_t* a = bgrx + row * stride;
    const uint8_t* b = a + stride;
    for (uint32_t col = 0; col < width; col += 2) {
      int sb = 0, sg = 0, sr = 0;
      const uint8_t* px[4] = {a + col * 4, a + col * 4 + 4, b + col * 4, b + col * 4 + 4};
      uint8_t* ys[4] = {y + row * width + col, y + row * width + col + 1,
                        y + (row + 1) * width + col, y + (row + 1) * width + col + 1};
      for (int i = 0; i < 4; ++i) {
        *ys[i] = luma(px[i][0], px[i][1], px[i][2]);
        sb += px[i][0];
        sg += px[i][1];
        sr += px[i][2];
      }
      // The + 2 rounds the mean to the nearest: a sum of 6 gives 2, not 1.
      sb = (sb + 2) / 4;
      sg = (sg + 2) / 4;
      sr = (sr + 2) / 4;
      const size_t c = (row / 2) * (width / 2) + col / 2;
      // Each row of weights sums to zero, so any grey lands on 128; pure blue gives U = 112 + 128
      // = 240.
      u[c] = static_cast<uint8_t>(((-38 * sr - 74 * sg + 112 * sb + 128) >> 8) + 128);
      v[c] = static_cast<uint8_t>(((112 * sr - 94 * sg - 18 * sb + 128) >> 8) + 128);
    }
  }
}

}  // namespace vidlark::recorder
