/*
 * Copies one video and one sound stream, without re-encoding, into a single MP4 through
 * libavformat. Both inputs are opened, the output's streams and header are set up from them, and
 * then packets are taken from whichever input is earlier in time until both are used up or an
 * error occurs. The trailer must come last, as it completes the file. The small owner structs
 * release contexts and packets on every return, but a partly written output file is left for the
 * caller to remove.
 */
#include "core/encoder/copy_merge.h"

#include <string>

#include <fmt/format.h>

#include "common/text.h"

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/dict.h>
#include <libavutil/error.h>
#include <libavutil/mathematics.h>
}

namespace vidlark::encoder {

namespace fs = std::filesystem;

namespace {

std::string av_text(int code) {
  char text[AV_ERROR_MAX_STRING_SIZE] = {};
  av_strerror(code, text, sizeof text);
  return text;
}

// Closes the input on any return; avformat_close_input accepts a context that was never opened.
struct Input {
  AVFormatContext* context = nullptr;
  int stream = -1;
  ~Input() { avformat_close_input(&context); }
};

Result<void> open_input(Input& in, const fs::path& file, AVMediaType type) {
  const std::string name = path_text(file);
  if (int r = avformat_open_input(&in.context, name.c_str(), nullptr, nullptr); r < 0)
    return make_error(fmt::format("音频合并失败: 无法读取 {}: {}", name, av_text(r)));
  if (int r = avformat_find_stream_info(in.context, nullptr); r < 0)
    return make_error(fmt::format("音频合并失败: 无法读取 {}: {}", name, av_text(r)));
  // With -1 for both hints libavformat chooses the stream itself; a negative result means there is
  // none to use.
  in.stream = av_find_best_stream(in.context, type, -1, -1, nullptr, 0);
  if (in.stream < 0)
    return make_error(fmt::format("音频合并失败: {} 中没有{}", name,
                                  type == AVMEDIA_TYPE_VIDEO ? "视频" : "声音"));
  return {};
}

// The file is closed before the context is freed, because freeing the context does not close it.
// avio_closep clears `pb`, so a file already closed is not closed twice.
struct Output {
  AVFormatContext* context = nullptr;
  ~Output() {
    if (context && context->pb) avio_closep(&context->pb);
    avformat_free_context(context);
  }
};

// The next packet of the input's chosen stream; false at its end.
bool next_packet(Input& in, AVPacket* packet, int& error) {
  while (true) {
    // Releases the previous packet's data, including that of skipped packets from other streams.
    av_packet_unref(packet);
    const int r = av_read_frame(in.context, packet);
    if (r == AVERROR_EOF) return false;
    if (r < 0) {
      // End of input and a failed read both return false; the caller tells them apart by `error`.
      error = r;
      return false;
    }
    if (packet->stream_index == in.stream) return true;
  }
}

}  // namespace

bool copy_merge_available() {
  return true;
}

Result<void> copy_merge(const fs::path& video, const fs::path& sound, double offset_seconds,
                        double picture_seconds, const fs::path& merged,
                        std::optional<uint64_t> index_room) {
  Input v;
  Input s;
  if (auto r = open_input(v, video, AVMEDIA_TYPE_VIDEO); !r) return r;
  if (auto r = open_input(s, sound, AVMEDIA_TYPE_AUDIO); !r) return r;
  AVStream* vin = v.context->streams[v.stream];
  AVStream* sin = s.context->streams[s.stream];

  const std::string out_name = path_text(merged);
  Output out;
  // Naming the format keeps the output MP4 whatever the file's extension.
  if (int r = avformat_alloc_output_context2(&out.context, nullptr, "mp4", out_name.c_str()); r < 0)
    return make_error(fmt::format("音频合并失败: {}", av_text(r)));
  AVStream* streams[2] = {};
  for (int i = 0; i < 2; ++i) {
    AVStream* from = i == 0 ? vin : sin;
    streams[i] = avformat_new_stream(out.context, nullptr);
    if (!streams[i]) return make_error("音频合并失败: 内存不足");
    if (int r = avcodec_parameters_copy(streams[i]->codecpar, from->codecpar); r < 0)
      return make_error(fmt::format("音频合并失败: {}", av_text(r)));
    // The input container's tag may mean something else in MP4: the muxer picks its own.
    streams[i]->codecpar->codec_tag = 0;
    // Only a wish: avformat_write_header may choose another time base, which is why packets are
    // rescaled to the stream's own value later.
    streams[i]->time_base = from->time_base;
  }
  if (int r = avio_open(&out.context->pb, out_name.c_str(), AVIO_FLAG_WRITE); r < 0)
    return make_error(fmt::format("音频合并失败: 无法写入 {}: {}", out_name, av_text(r)));
  AVDictionary* options = nullptr;
  if (index_room) {
    av_dict_set_int(&options, "moov_size", static_cast<int64_t>(*index_room), 0);
  } else {
    av_dict_set(&options, "movflags", "+faststart", 0);
  }
  const int header = avformat_write_header(out.context, &options);
  // Freed before the result is looked at, so both outcomes release it.
  av_dict_free(&options);
  if (header < 0) return make_error(fmt::format("音频合并失败: {}", av_text(header)));

  // As ffmpeg's -ss before the sound input: from the packet holding the offset on, its time
  // counted from the offset (what precedes it cut by the edit list); -t: up to the picture's
  // length.
  const int64_t shift = av_rescale_q(static_cast<int64_t>(offset_seconds * AV_TIME_BASE),
                                     AV_TIME_BASE_Q, sin->time_base);
  const int64_t end = av_rescale_q(static_cast<int64_t>(picture_seconds * AV_TIME_BASE),
                                   AV_TIME_BASE_Q, sin->time_base);
  // The backward flag lands on or before the offset, so the first packet's time can be negative
  // once `shift` is taken off.
  if (offset_seconds > 0) {
    if (int r = av_seek_frame(s.context, s.stream, shift, AVSEEK_FLAG_BACKWARD); r < 0)
      return make_error(fmt::format("音频合并失败: {}", av_text(r)));
  }

  AVPacket* vp = av_packet_alloc();
  AVPacket* sp = av_packet_alloc();
  // Holds references to the two pointers and is set up before they are checked, so if one
  // allocation fails the other is still freed.
  struct Packets {
    AVPacket*& a;
    AVPacket*& b;
    ~Packets() {
      av_packet_free(&a);
      av_packet_free(&b);
    }
  } owned{vp, sp};
  if (!vp || !sp) return make_error("音频合并失败: 内存不足");
  int error = 0;
  bool have_v = next_packet(v, vp, error);
  // A packet at or past `end` makes this false, and since the loop then takes no more sound, it is
  // not called again. The times are compared after the shift, so `end` counts from the offset.
  auto next_sound = [&] {
    if (!next_packet(s, sp, error)) return false;
    if (sp->pts != AV_NOPTS_VALUE) sp->pts -= shift;
    if (sp->dts != AV_NOPTS_VALUE) sp->dts -= shift;
    return sp->pts == AV_NOPTS_VALUE || sp->pts < end;
  };
  bool have_s = next_sound();
  while ((have_v || have_s) && error == 0) {
    // In time order, so that the muxer interleaves without holding much.
    const bool take_v =
        have_v && (!have_s || sp->dts == AV_NOPTS_VALUE || vp->dts == AV_NOPTS_VALUE ||
                   av_compare_ts(vp->dts, vin->time_base, sp->dts, sin->time_base) <= 0);
    // A tie, or a missing decode time on either side, goes to the picture. Video at 3000 in
    // 1/90000 (0.033 s) against sound at 1024 in 1/48000 (0.021 s) takes the sound.
    AVPacket* p = take_v ? vp : sp;
    AVStream* from = take_v ? vin : sin;
    AVStream* to = streams[take_v ? 0 : 1];
    av_packet_rescale_ts(p, from->time_base, to->time_base);
    p->stream_index = to->index;
    // The byte position in the source file means nothing in the new one.
    p->pos = -1;
    if (int r = av_interleaved_write_frame(out.context, p); r < 0) {
      error = r;
      break;
    }
    if (take_v) {
      have_v = next_packet(v, vp, error);
    } else {
      have_s = next_sound();
    }
  }
  // Read errors arrive here as well as write errors. The trailer's own result is dropped so that
  // the first error is the one reported.
  if (error != 0) {
    (void)av_write_trailer(out.context);
    return make_error(fmt::format("音频合并失败: {}", av_text(error)));
  }
  if (int r = av_write_trailer(out.context); r < 0)
    return make_error(fmt::format("音频合并失败: {}", av_text(r)));
  // Closed here rather than in the destructor, which could not report that the last buffered bytes
  // failed to reach the disk.
  if (int r = avio_closep(&out.context->pb); r < 0)
    return make_error(fmt::format("音频合并失败: 无法写入 {}: {}", out_name, av_text(r)));
  return {};
}

}  // namespace vidlark::encoder
