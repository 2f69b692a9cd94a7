#pragma once
// BGRX pictures to yuv420p (BT.601, limited range: what ffmpeg's own conversion gives for the
// same input, so the picture looks the same whichever side converts). Built on libyuv where it is
// there, with a plain fallback.

#include <cstddef>
#include <cstdint>
#include <memory>

namespace vidlark::recorder {

class Yuv420Converter {
 public:
  Yuv420Converter();
  ~Yuv420Converter();
  Yuv420Converter(const Yuv420Converter&) = delete;
  Yuv420Converter& operator=(const Yuv420Converter&) = delete;

  // `width` and `height` even; `out` holds width × height × 3 / 2 bytes (the Y plane, then U,
  // then V).
  void convert(const uint8_t* bgrx, std::size_t stride, uint32_t width, uint32_t height,
               uint8_t* out);

 private:
  // Whatever a build keeps between frames (a helper thread, for one).
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace vidlark::recorder
