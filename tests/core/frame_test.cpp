/*
 * Checks how a picture is cropped, packed into 24-bit BMP bytes and written to disk. A region is
 * first clamped to a rectangle inside the picture, build_bmp turns that rectangle into a header
 * and bottom-up rows, and write_frame_file stores finished bytes. The layout tests feed a picture
 * whose pixel values are computed from their coordinates, so a wrong offset, row order or channel
 * order changes an expected byte.
 */
#include <gtest/gtest.h>

#include "core/recorder/frame.h"
#include "support/temp_dir.h"

namespace vidlark::recorder {
namespace {

// Reads little-endian. The top byte is cast before its shift because it would otherwise promote to
// signed int, where 0x80 or more shifted by 24 reaches the sign bit. The caller must keep off + 3
// inside the vector.
uint32_t u32_at(const std::vector<uint8_t>& b, size_t off) {
  return b[off] | b[off + 1] << 8 | b[off + 2] << 16 | static_cast<uint32_t>(b[off + 3]) << 24;
}

platform::Image numbered_image(uint32_t w, uint32_t h) {
  // Pixel (x, y) holds blue = x, green = y, red = x + y, so every pixel tells where it came from.
  platform::Image img{w, h, std::vector<uint8_t>(static_cast<size_t>(w) * h * 4)};
  for (uint32_t y = 0; y < h; ++y)
    for (uint32_t x = 0; x < w; ++x) {
      uint8_t* p = &img.bgrx[(static_cast<size_t>(y) * w + x) * 4];
      // The casts keep the low 8 bits, so values repeat every 256 columns or rows; the checks
      // below stay at small coordinates.
      p[0] = static_cast<uint8_t>(x);
      p[1] = static_cast<uint8_t>(y);
      p[2] = static_cast<uint8_t>(x + y);
      // Nonzero filler: copied by mistake into the three-byte output, it would show up as 0xEE.
      p[3] = 0xEE;
    }
  return img;
}

// An empty expected value means no pixel is left. A negative start becomes 0 while the size stays,
// so -100 with width 500 still gives 500. In the huge case 10 + 4294967295 would wrap to 9 in 32
// bits; the right answer is 1920 - 10 = 1910.
TEST(CropRect, RegionIsClampedToThePicture) {
  using R = config::CaptureRegion;
  struct Case {
    const char* name;
    std::optional<R> region;
    std::optional<CropRect> expected;
  };
  const Case cases[] = {
      {"no region", std::nullopt, CropRect{0, 0, 1920, 1080}},
      {"inside", R{100, 50, 800, 600}, CropRect{100, 50, 800, 600}},
      {"negative x moves the start only", R{-100, 0, 500, 100}, CropRect{0, 0, 500, 100}},
      {"negative y", R{0, -50, 100, 100}, CropRect{0, 0, 100, 100}},
      {"cut at the right edge", R{1900, 0, 100, 100}, CropRect{1900, 0, 20, 100}},
      {"cut at the bottom", R{0, 1000, 100, 500}, CropRect{0, 1000, 100, 80}},
      {"x at the width", R{1920, 0, 100, 100}, std::nullopt},
      {"x beyond the width", R{5000, 0, 100, 100}, std::nullopt},
      {"y beyond the height", R{0, 1080, 100, 100}, std::nullopt},
      {"zero width", R{0, 0, 0, 100}, std::nullopt},
      {"zero height", R{0, 0, 100, 0}, std::nullopt},
      {"huge size", R{10, 10, 4294967295u, 4294967295u}, CropRect{10, 10, 1910, 1070}},
  };
  for (const auto& c : cases) EXPECT_EQ(crop_rect(1920, 1080, c.region), c.expected) << c.name;
}

// Six digits are a minimum, not a limit. Strides round up to a multiple of 4: 1366 * 3 = 4098
// becomes 4100.
TEST(FrameFile, NamesAndStrides) {
  EXPECT_EQ(frame_file_name(0), "frame_000000.bmp");
  EXPECT_EQ(frame_file_name(42), "frame_000042.bmp");
  EXPECT_EQ(frame_file_name(1234567), "frame_1234567.bmp");
  EXPECT_EQ(bmp_stride(1366), 4100u);
  EXPECT_EQ(bmp_stride(1920), 5760u);
  EXPECT_EQ(bmp_stride(1), 4u);
  EXPECT_EQ(bmp_stride(2), 8u);
}

TEST(FrameFile, HeaderAndBottomUpRowsOfACrop) {
  const auto img = numbered_image(1920, 4);
  std::vector<uint8_t> bmp;
  build_bmp(img, CropRect{4, 1, 1366, 2}, bmp);
  const uint32_t stride = 4100;
  // Fatal, because the fixed offsets read below need this size.
  ASSERT_EQ(bmp.size(), 54u + stride * 2);
  const uint8_t header[54] = {
      'B', 'M', 0x3E, 0x20, 0,  0,  // file size 54 + 8200 = 8254
      0,   0,   0,    0,    54, 0, 0, 0, 40,   0,    0, 0, 0x56, 0x05, 0, 0,  // width 1366
      2,   0,   0,    0,                                    // height 2, positive: bottom-up
      1,   0,   24,   0,    0,  0, 0, 0, 0x08, 0x20, 0, 0,  // image size 8200
      0,   0,   0,    0,    0,  0, 0, 0, 0,    0,    0, 0, 0,    0,    0, 0};
  EXPECT_EQ(std::vector<uint8_t>(bmp.begin(), bmp.begin() + 54),
            std::vector<uint8_t>(header, header + 54));
  // First file row: the crop's last row, picture row 2. Pixels as blue, green, red.
  EXPECT_EQ(bmp[54], 4);
  EXPECT_EQ(bmp[55], 2);
  EXPECT_EQ(bmp[56], 6);
  EXPECT_EQ(bmp[54 + 3], 5);
  // Second file row: picture row 1.
  EXPECT_EQ(bmp[54 + stride + 1], 1);
  // Two zero padding bytes end every row.
  EXPECT_EQ(bmp[54 + stride - 2], 0);
  EXPECT_EQ(bmp[54 + stride - 1], 0);
  EXPECT_EQ(bmp[54 + 2 * stride - 1], 0);
}

TEST(FrameFile, OddSizesGetABlackColumnAndRow) {
  const auto img = numbered_image(3, 3);
  std::vector<uint8_t> bmp;
  build_bmp(img, CropRect{0, 0, 3, 3}, bmp);
  // Offsets 18 and 22 hold width and height: 3 by 3 grows to 4 by 4.
  EXPECT_EQ(u32_at(bmp, 18), 4u);
  EXPECT_EQ(u32_at(bmp, 22), 4u);
  const uint32_t stride = 12;
  // File row 0 is the added bottom row: black.
  for (uint32_t i = 0; i < stride; ++i) EXPECT_EQ(bmp[54 + i], 0) << i;
  // File row 1 is picture row 2; its fourth pixel is the added column.
  const uint8_t* row = &bmp[54 + stride];
  EXPECT_EQ(row[0], 0);
  EXPECT_EQ(row[1], 2);
  EXPECT_EQ(row[2], 2);
  EXPECT_EQ(row[6], 2);  // pixel x=2: blue 2
  EXPECT_EQ(row[9], 0);
  EXPECT_EQ(row[10], 0);
  EXPECT_EQ(row[11], 0);
}

TEST(FrameFile, WriteAndItsErrors) {
  test::TempDir dir;
  std::vector<uint8_t> bytes(1000, 7);
  ASSERT_TRUE(write_frame_file(dir / "frame_000000.bmp", bytes).ok());
  EXPECT_EQ(test::read_file(dir / "frame_000000.bmp"), std::string(1000, '\7'));
  auto missing = write_frame_file(dir / "no-such-folder" / "frame_000000.bmp", bytes);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error(), "创建BMP失败: No such file or directory");
  // Opening /dev/full succeeds and writing fails, which reaches the error path after creation.
  auto full = write_frame_file("/dev/full", bytes);
  ASSERT_FALSE(full.ok());
  EXPECT_EQ(full.error(), "No space left on device");
}

}  // namespace
}  // namespace vidlark::recorder
