#pragma once
// BGRX pictures to yuv420p (BT.601, limited range: what ffmpeg's own conversion gives for the
// same input, so the picture looks the same whichever side converts). Built on libswscale where
// it is there, with a plain fallback.

#include <cstddef>
#include <cstdint>

namespace vidlark::recorder {

class Yuv420Converter {
 public:
  Yuv420Converter() = default;
  ~Yuv420Converter();
  Yuv420Converter(const Yuv420Converter&) = delete;
  Yuv420Converter& operator=(const Yuv420Converter&) = delete;

  // `width` and `height` even; `out` holds width × height × 3 / 2 bytes (the Y plane, then U,
  // then V).
  void convert(const uint8_t* bgrx, std::size_t stride, uint32_t width, uint32_t height,
               uint8_t* out);

 private:
  void* context_ = nullptr;
  uint32_t width_ = 0;
  uint32_t height_ = 0;
};

}  // namespace vidlark::recorder
