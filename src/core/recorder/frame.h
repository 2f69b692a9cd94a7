#pragma once
// One captured picture turned into a frame: the crop rule, the bytes that go through the encoder's
// standard input, and the 24-bit bottom-up BMP file that stands in for them when no encoder can
// be fed.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "common/result.h"
#include "core/config/config.h"
#include "core/recorder/yuv_convert.h"
#include "platform/screen.h"

namespace vidlark::recorder {

struct CropRect {
  uint32_t x = 0;
  uint32_t y = 0;
  uint32_t width = 0;
  uint32_t height = 0;
  bool operator==(const CropRect&) const = default;
};

// The part of a width × height picture that a region selects: negative x or y only move the start
// to 0; the size is cut at the picture's edge. None when nothing is left ("录制区域无效").
std::optional<CropRect> crop_rect(uint32_t width, uint32_t height,
                                  const std::optional<config::CaptureRegion>& region);

// "frame_" + the index with at least six digits + ".bmp".
std::string frame_file_name(uint64_t index);

// Row length of a 24-bit BMP: width × 3 rounded up to a multiple of four.
uint32_t bmp_stride(uint32_t width);

// Builds the whole BMP file of `rect` of `image` into `out` (reused between frames). The encoder
// needs even sizes (yuv420p), so an odd width or height gets one more black column or row rather
// than losing the picture.
void build_bmp(const platform::Image& image, const CropRect& rect, std::vector<uint8_t>& out);

// The forms a frame can travel to the encoder in. Yuv420p is what the encoder wants in the end:
// converting here sends 1.5 bytes a pixel through the pipe instead of 4 (raw BGRA) or 3 (BMP),
// and the pipe copy is what costs the most at 4K.
enum class FrameForm { Yuv420p, Bgra, Bmp };

// The frame's size as the encoder sees it: odd sizes get one more black column or row.
inline uint32_t even_size(uint32_t n) {
  return n + (n & 1u);
}
// Bytes of one frame of that form and (even) size.
uint64_t frame_bytes(FrameForm form, uint32_t width, uint32_t height);

// Builds the frame of `rect` of `image` in `form` into `out` (reused between frames). One per
// thread: it keeps the converter and its scratch space between frames.
class FrameBuilder {
 public:
  void build(FrameForm form, const platform::Image& image, const CropRect& rect,
             std::vector<uint8_t>& out);

 private:
  Yuv420Converter yuv_;
  std::vector<uint8_t> padded_;
};

// A yuv420p frame of that (even) size as the whole BMP file of its picture.
void yuv420p_to_bmp(const std::vector<uint8_t>& yuv, uint32_t width, uint32_t height,
                    std::vector<uint8_t>& out);

// Writes the bytes with one write call; the error is "创建BMP失败: {}" when the file cannot be
// created, else the system's text alone. `error_number`, when given, receives the system's error
// number of a failure (so that a full disk can be told from other failures).
Result<void> write_frame_file(const std::filesystem::path& path, const std::vector<uint8_t>& bytes,
                              int* error_number = nullptr);

}  // namespace vidlark::recorder
