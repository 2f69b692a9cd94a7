#pragma once
// One captured picture turned into a frame file: the crop rule and the 24-bit bottom-up BMP.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "common/result.h"
#include "core/config/config.h"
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

// Writes the bytes with one write call; the error is "创建BMP失败: {}" when the file cannot be
// created, else the system's text alone. `error_number`, when given, receives the system's error
// number of a failure (so that a full disk can be told from other failures).
Result<void> write_frame_file(const std::filesystem::path& path, const std::vector<uint8_t>& bytes,
                              int* error_number = nullptr);

}  // namespace vidlark::recorder
