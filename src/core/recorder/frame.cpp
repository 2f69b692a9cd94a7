/*
 * Cuts a rectangle out of a captured BGRX picture and lays it out as a BMP file, tightly packed
 * BGRA or planar YUV 4:2:0. crop_rect yields a rectangle inside the picture, which the builders
 * rely on without checking it again. They pad odd sizes with black, and frame_bytes gives the
 * matching length. yuv420p_to_bmp turns a converted frame back into a BMP, and write_frame_file
 * puts finished bytes on disk.
 */
#include "core/recorder/frame.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include <fmt/format.h>

#include "platform/files.h"

namespace vidlark::recorder {

namespace {
// BMP fields are little-endian; writing byte by byte gives that order on any host and needs no
// aligned address.
void put16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}
void put32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
}  // namespace

std::optional<CropRect> crop_rect(uint32_t width, uint32_t height,
                                  const std::optional<config::CaptureRegion>& region) {
  if (!region) {
    if (width == 0 || height == 0) return std::nullopt;
    return CropRect{0, 0, width, height};
  }
  // A negative start does not shrink the region: x = -100 with width 800 selects columns 0 to 799
  // of a 1920-wide picture.
  const uint32_t x0 = region->x > 0 ? static_cast<uint32_t>(region->x) : 0;
  const uint32_t y0 = region->y > 0 ? static_cast<uint32_t>(region->y) : 0;
  // The start is compared first because width - x0 is unsigned and would wrap around. With width
  // 1920, x0 = 1800 and a region 400 wide, 120 columns remain.
  const uint32_t w = x0 >= width ? 0 : std::min(region->width, width - x0);
  const uint32_t h = y0 >= height ? 0 : std::min(region->height, height - y0);
  if (w == 0 || h == 0) return std::nullopt;
  return CropRect{x0, y0, w, h};
}

std::string frame_file_name(uint64_t index) {
  return fmt::format("frame_{:06}.bmp", index);
}

uint32_t bmp_stride(uint32_t width) {
  // For example, width 1366 needs 4098 bytes, and (4098 + 3) with the two low bits cleared is
  // 4100.
  return (width * 3u + 3u) & ~3u;
}

void build_bmp(const platform::Image& image, const CropRect& rect, std::vector<uint8_t>& out) {
  const uint32_t width = rect.width + (rect.width & 1u);
  const uint32_t height = rect.height + (rect.height & 1u);
  const uint32_t stride = bmp_stride(width);
  const uint32_t image_size = stride * height;
  out.resize(54 + static_cast<size_t>(image_size));
  uint8_t* h = out.data();
  h[0] = 'B';
  h[1] = 'M';
  put32(h + 2, 54 + image_size);
  put32(h + 6, 0);
  put32(h + 10, 54);
  put32(h + 14, 40);
  put32(h + 18, width);
  // A positive height declares the rows bottom-up, the order the loop below writes them in.
  put32(h + 22, height);
  put16(h + 26, 1);
  put16(h + 28, 24);
  put32(h + 30, 0);
  put32(h + 34, image_size);
  put32(h + 38, 0);
  put32(h + 42, 0);
  put32(h + 46, 0);
  put32(h + 50, 0);

  const size_t src_stride = static_cast<size_t>(image.width) * 4;
  uint8_t* rows = out.data() + 54;
  // Bottom-up: the file's first row is the picture's last. A padding row (odd height) comes
  // first in the file, so it is the bottom of the picture.
  for (uint32_t r = 0; r < height; ++r) {
    uint8_t* dst = rows + static_cast<size_t>(r) * stride;
    // With 5 picture rows padded to 6, r = 0 gives row 5, which is past the picture and turns
    // black; r = 1 gives row 4, the last real one.
    const uint32_t picture_row = height - 1 - r;
    if (picture_row >= rect.height) {
      std::memset(dst, 0, stride);
      continue;
    }
    const uint8_t* src =
        image.bgrx.data() + (rect.y + picture_row) * src_stride + static_cast<size_t>(rect.x) * 4;
    for (uint32_t c = 0; c < rect.width; ++c) {
      dst[0] = src[0];
      dst[1] = src[1];
      dst[2] = src[2];
      dst += 3;
      src += 4;
    }
    const size_t used = static_cast<size_t>(rect.width) * 3;
    // Clears the extra black column and the alignment bytes together, since the buffer may still
    // hold an earlier frame. At width 5 the padded width is 6 and the stride 20, so the 5 bytes
    // after the first 15 are zeroed.
    std::memset(rows + static_cast<size_t>(r) * stride + used, 0, stride - used);
  }
}

// Must agree with the size FrameBuilder::build gives its output. A 5x5 crop counts as 6x6: 54
// bytes as Yuv420p, 144 as Bgra and 54 + 20 * 6 = 174 as Bmp.
uint64_t frame_bytes(FrameForm form, uint32_t width, uint32_t height) {
  const uint64_t pixels = static_cast<uint64_t>(even_size(width)) * even_size(height);
  switch (form) {
    case FrameForm::Yuv420p:
      return pixels * 3 / 2;
    case FrameForm::Bgra:
      return pixels * 4;
    case FrameForm::Bmp:
      break;
  }
  return 54 + static_cast<uint64_t>(bmp_stride(even_size(width))) * even_size(height);
}

void FrameBuilder::build(FrameForm form, const platform::Image& image, const CropRect& rect,
                         std::vector<uint8_t>& out) {
  if (form == FrameForm::Bmp) {
    build_bmp(image, rect, out);
    return;
  }
  const uint32_t width = even_size(rect.width);
  const uint32_t height = even_size(rect.height);
  const size_t src_stride = static_cast<size_t>(image.width) * 4;
  const uint8_t* origin = image.bgrx.data() + rect.y * src_stride + static_cast<size_t>(rect.x) * 4;
  const uint8_t* pixels = origin;
  size_t stride = src_stride;
  // An even-sized crop bound for Yuv420p skips this copy: the converter reads it straight from the
  // captured picture, stepping by the full picture's row length.
  if (width != rect.width || height != rect.height || form == FrameForm::Bgra) {
    // Odd sizes get their black edge (and raw frames their own tight rows) in a copy.
    std::vector<uint8_t>& dst = form == FrameForm::Bgra ? out : padded_;
    dst.resize(static_cast<size_t>(width) * height * 4);
    for (uint32_t r = 0; r < height; ++r) {
      uint8_t* row = dst.data() + static_cast<size_t>(r) * width * 4;
      if (r >= rect.height) {
        std::memset(row, 0, static_cast<size_t>(width) * 4);
        continue;
      }
      std::memcpy(row, origin + r * src_stride, static_cast<size_t>(rect.width) * 4);
      // Padding adds at most one column, so a single four-byte pixel is enough.
      if (width != rect.width) std::memset(row + static_cast<size_t>(rect.width) * 4, 0, 4);
    }
    if (form == FrameForm::Bgra) return;
    pixels = padded_.data();
    stride = static_cast<size_t>(width) * 4;
  }
  out.resize(static_cast<size_t>(width) * height * 3 / 2);
  yuv_.convert(pixels, stride, width, height, out.data());
}

void yuv420p_to_bmp(const std::vector<uint8_t>& yuv, uint32_t width, uint32_t height,
                    std::vector<uint8_t>& out) {
  // Rare (only frames in flight when the encoder could not be fed): plain code is enough.
  platform::Image image;
  image.width = width;
  image.height = height;
  image.bgrx.resize(static_cast<size_t>(width) * height * 4);
  const size_t plane = static_cast<size_t>(width) * height;
  // A buffer too short for its size is not read at all; the result is still a BMP of the requested
  // dimensions.
  if (yuv.size() < plane * 3 / 2) return build_bmp(image, CropRect{0, 0, width, height}, out);
  auto clamp = [](int v) { return static_cast<uint8_t>(std::clamp(v, 0, 255)); };
  for (uint32_t r = 0; r < height; ++r) {
    for (uint32_t c = 0; c < width; ++c) {
      const int y = yuv[r * static_cast<size_t>(width) + c] - 16;
      // One chroma sample covers a 2x2 block of pixels: at width 4, the pixel in row 3, column 2
      // uses sample 1 * 2 + 1 = 3. The U plane follows the luma plane, and V follows after a
      // further quarter of its size.
      const size_t ci = (r / 2) * static_cast<size_t>(width / 2) + c / 2;
      const int u = yuv[plane + ci] - 128;
      const int v = yuv[plane + plane / 4 + ci] - 128;
      uint8_t* px = image.bgrx.data() + (r * static_cast<size_t>(width) + c) * 4;
      // Fixed-point arithmetic scaled by 256, where adding 128 rounds to nearest. With neutral
      // chroma, luma 16 gives 0 and luma 235 gives (298 * 219 + 128) >> 8 = 255; stronger colours
      // can leave the byte range, hence the clamp.
      px[0] = clamp((298 * y + 516 * u + 128) >> 8);
      px[1] = clamp((298 * y - 100 * u - 208 * v + 128) >> 8);
      px[2] = clamp((298 * y + 409 * v + 128) >> 8);
      px[3] = 0;
    }
  }
  build_bmp(image, CropRect{0, 0, width, height}, out);
}

Result<void> write_frame_file(const std::filesystem::path& path, const std::vector<uint8_t>& bytes,
                              int* error_number) {
  std::FILE* f = platform::open_for_writing(path);
  if (!f) {
    // Saved at once, because later library calls may change errno.
    const int err = errno;
    if (error_number) *error_number = err;
    return make_error(fmt::format("创建BMP失败: {}", std::strerror(err)));
  }
  std::setvbuf(f, nullptr, _IONBF, 0);  // the buffer is already whole: one write call
  // Cleared so that a short write that sets no errno is reported as EIO, not as some older error.
  errno = 0;
  const size_t n = std::fwrite(bytes.data(), 1, bytes.size(), f);
  int err = n == bytes.size() ? 0 : (errno ? errno : EIO);
  // A file system may report a full disk only when the file is closed.
  if (std::fclose(f) != 0 && err == 0) err = errno ? errno : EIO;
  // The first failure wins: an error on closing counts only if the write itself succeeded.
  if (err) {
    if (error_number) *error_number = err;
    return make_error(std::strerror(err));
  }
  return {};
}

}  // namespace vidlark::recorder
