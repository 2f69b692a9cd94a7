/*
 * Converts BGRX pictures to yuv420p through a libswscale context kept from one call to the next.
 * The context is tied to one picture size, so a call with another size frees it and builds a new
 * one, and the destructor frees the last.
 */
#include "core/recorder/yuv_convert.h"

extern "C" {
#include <libavutil/pixfmt.h>
#include <libswscale/swscale.h>
}

namespace vidlark::recorder {

Yuv420Converter::~Yuv420Converter() {
  sws_freeContext(static_cast<SwsContext*>(context_));
}

void Yuv420Converter::convert(const uint8_t* bgrx, std::size_t stride, uint32_t width,
                              uint32_t height, uint8_t* out) {
  if (!context_ || width != width_ || height != height_) {
    sws_freeContext(static_cast<SwsContext*>(context_));
    // Same size in and out: the filter only decides how chroma is averaged, and the fast one
    // is several times cheaper at 4K.
    context_ = sws_getContext(static_cast<int>(width), static_cast<int>(height), AV_PIX_FMT_BGR0,
                              static_cast<int>(width), static_cast<int>(height), AV_PIX_FMT_YUV420P,
                              SWS_FAST_BILINEAR, nullptr, nullptr, nullptr);
    width_ = width;
    height_ = height;
  }
  const size_t luma = static_cast<size_t>(width) * height;
  // The planes lie back to back: for a 4 by 2 picture Y takes bytes 0 to 7, U 8 and 9, V 10 and
  // 11.
  uint8_t* planes[3] = {out, out + luma, out + luma + luma / 4};
  int strides[3] = {static_cast<int>(width), static_cast<int>(width / 2),
                    static_cast<int>(width / 2)};
  const uint8_t* src[1] = {bgrx};
  const int src_stride[1] = {static_cast<int>(stride)};
  // With no context `out` stays untouched, and the next call tries to create one again.
  if (context_) {
    sws_scale(static_cast<SwsContext*>(context_), src, src_stride, 0, static_cast<int>(height),
              planes, strides);
  }
}

}  // namespace vidlark::recorder
