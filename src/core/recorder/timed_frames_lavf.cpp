#include <limits>

#include "core/recorder/timed_frames.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/mathematics.h>
#include <libavutil/mem.h>
}

namespace vidlark::recorder {

namespace {

// Headers and frame headers gather here; a frame's pixels bypass it (the context is direct).
constexpr int kIoBuffer = 64 * 1024;

class NutWriter final : public TimedFrameWriter {
 public:
  explicit NutWriter(Sink sink) : sink_(std::move(sink)) {}

  ~NutWriter() override {
    av_packet_free(&packet_);
    if (context_) avformat_free_context(context_);
    if (io_) av_freep(&io_->buffer);
    avio_context_free(&io_);
  }

  bool open(Pixels pixels, uint32_t width, uint32_t height, uint32_t fps) {
    if (avformat_alloc_output_context2(&context_, nullptr, "nut", nullptr) < 0 || !context_)
      return false;
    auto* buffer = static_cast<uint8_t*>(av_malloc(kIoBuffer));
    if (!buffer) return false;
    io_ = avio_alloc_context(buffer, kIoBuffer, 1, this, nullptr, &NutWriter::write_out, nullptr);
    if (!io_) {
      av_free(buffer);
      return false;
    }
    // Frames are megabytes: copying each one through the small buffer would be a copy for
    // nothing.
    io_->direct = 1;
    context_->pb = io_;
    AVStream* stream = avformat_new_stream(context_, nullptr);
    packet_ = av_packet_alloc();
    if (!stream || !packet_) return false;
    const AVPixelFormat format = pixels == Pixels::Bgra ? AV_PIX_FMT_BGRA : AV_PIX_FMT_YUV420P;
    stream->time_base = AVRational{1, static_cast<int>(fps ? fps : 30)};
    stream->avg_frame_rate = AVRational{static_cast<int>(fps ? fps : 30), 1};
    AVCodecParameters* par = stream->codecpar;
    par->codec_type = AVMEDIA_TYPE_VIDEO;
    par->codec_id = AV_CODEC_ID_RAWVIDEO;
    // The reader takes the pixel layout from the tag, not from the format field.
    par->codec_tag = avcodec_pix_fmt_to_codec_tag(format);
    par->format = format;
    par->width = static_cast<int>(width);
    par->height = static_cast<int>(height);
    slot_base_ = stream->time_base;
    // A reader that is already gone shows at the first frame, as it would for bare frames.
    if (avformat_write_header(context_, nullptr) < 0 && !failed_) return false;
    // The muxer may pick a time base of its own.
    stream_base_ = stream->time_base;
    avio_flush(io_);
    return true;
  }

  bool write(const uint8_t* data, std::size_t size, int64_t slot) override {
    if (failed_ || size > static_cast<std::size_t>(std::numeric_limits<int>::max())) return false;
    packet_->data = const_cast<uint8_t*>(data);
    packet_->size = static_cast<int>(size);
    const int64_t at = av_rescale_q(slot, slot_base_, stream_base_);
    packet_->pts = at;
    packet_->dts = at;
    packet_->duration = av_rescale_q(1, slot_base_, stream_base_);
    packet_->stream_index = 0;
    packet_->flags = AV_PKT_FLAG_KEY;
    const int r = av_write_frame(context_, packet_);
    // The packet never owned the frame.
    packet_->data = nullptr;
    packet_->size = 0;
    // Whatever of the frame's header is still in the buffer goes now, so the encoder has the
    // whole frame and never waits for the next one to see this one.
    if (r >= 0) avio_flush(io_);
    return r >= 0 && !failed_;
  }

  bool finish() override {
    if (failed_) return false;
    const bool written = av_write_trailer(context_) >= 0;
    avio_flush(io_);
    return written && !failed_;
  }

 private:
  static int write_out(void* opaque, uint8_t* data, int size) {
    auto* self = static_cast<NutWriter*>(opaque);
    if (self->failed_ || !self->sink_(data, static_cast<std::size_t>(size))) {
      self->failed_ = true;
      return AVERROR(EPIPE);
    }
    return size;
  }

  Sink sink_;
  AVFormatContext* context_ = nullptr;
  AVIOContext* io_ = nullptr;
  AVPacket* packet_ = nullptr;
  AVRational slot_base_{1, 30};
  AVRational stream_base_{1, 30};
  bool failed_ = false;
};

}  // namespace

bool TimedFrameWriter::available() {
  return true;
}

std::unique_ptr<TimedFrameWriter> TimedFrameWriter::open(Pixels pixels, uint32_t width,
                                                         uint32_t height, uint32_t fps, Sink sink) {
  auto writer = std::make_unique<NutWriter>(std::move(sink));
  if (!writer->open(pixels, width, height, fps)) return nullptr;
  return writer;
}

}  // namespace vidlark::recorder
