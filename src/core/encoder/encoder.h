#pragma once
// Hands captured frames and sound to the external ffmpeg program.
//
// Every ffmpeg run is an argument vector (each path exactly one argument, never a shell), while
// the log shows the same run as one command-line text. Both come from one CommandLine so the
// logged text always describes what really ran.
//
// Thread safety: every free function here may be called from any thread; they share no state.
// encode_segment changes only Encoder::segment_index (atomically); the caller serialises other
// access to the Encoder.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace vidlark::encoder {

struct Encoder {
  std::filesystem::path frames_dir;
  std::filesystem::path output_dir;
  std::string ffmpeg_path;
  std::string codec_args;
  std::string base_name;
  uint32_t fps = 0;
  std::atomic<uint32_t> segment_index{0};
};

// A command as the argument vector that runs and the text that the log shows.
class CommandLine {
 public:
  // The executable: shown unquoted.
  explicit CommandLine(std::string program);

  // A plain word: shown as it is.
  CommandLine& word(std::string text);
  // Several words given as one text ("-c:v libx264 -preset ultrafast"): shown unchanged, run as
  // one argument per blank-separated word.
  CommandLine& words(std::string_view text);
  // A path or any other argument that the text shows in double quotes.
  CommandLine& quoted(std::string text);

  const std::vector<std::string>& argv() const { return argv_; }
  const std::string& text() const { return text_; }

 private:
  void append_text(std::string_view piece);

  std::vector<std::string> argv_;
  std::string text_;
};

// "-c:v libx265 -preset ultrafast" for exactly "h265", else "-c:v libx264 -preset ultrafast".
std::string codec_args_for(std::string_view codec);

// Where the ffmpeg executable is, as text; none when it cannot be found.
std::optional<std::string> find_ffmpeg();

// The segment's file name: base_name for segment 1, "<base_name>_seg<k>" after, plus ".mp4".
std::string segment_file_name(const std::string& base_name, uint32_t k);

// `video` with its extension replaced by "merged.mp4".
std::filesystem::path merged_path_for(const std::filesystem::path& video);

// What the encoder's standard input carries: the frame form's input options ("-f rawvideo
// -pixel_format yuv420p -video_size WxH", or BMP images one after another), or raw frames with a
// time each in NUT (a picture may then last several frame slots, and the encoder keeps those
// times instead of a fixed rate).
enum class PipeInput { Yuv420p, Bgra, Bmp, Nut };

// One ffmpeg for a whole segment, fed its frames through standard input. Its output is
// fragmented MP4 with a keyframe at least every two seconds, so that whatever it has written
// plays even when it is killed midway.
// `frame_bytes`: the size of one frame on the pipe, when known.
CommandLine stream_command(const std::string& ffmpeg, PipeInput input, uint32_t width,
                           uint32_t height, uint32_t fps, std::string_view codec_args,
                           const std::filesystem::path& output, uint64_t frame_bytes = 0);
// The video stream copied into `output` with its index at the front (+faststart), so that the
// file starts playing before it is read whole. With `sound` (AAC in MP4), that sound is copied
// in from `offset_seconds` on, for the picture's `picture_seconds`.
CommandLine remux_command(const std::string& ffmpeg, const std::filesystem::path& video,
                          const std::filesystem::path& output);

CommandLine segment_command(const std::string& ffmpeg, const std::filesystem::path& frames_dir,
                            uint32_t fps, std::string_view codec_args,
                            const std::filesystem::path& output);
// The sound is padded with silence up to `picture_seconds`, so that a WAV file shorter than the
// picture never shortens the video (the picture decides the length, not the shorter stream).
CommandLine merge_command(const std::string& ffmpeg, const std::string& video_path,
                          const std::string& wav_path, const std::filesystem::path& merged,
                          double picture_seconds, double offset_seconds = 0,
                          std::optional<double> duration_seconds = {});
// Reads the video stream through without decoding it, to count its frames.
CommandLine probe_command(const std::string& ffmpeg, const std::filesystem::path& video);
CommandLine concat_command(const std::string& ffmpeg, const std::filesystem::path& list_file,
                           const std::filesystem::path& output);

// The concat demuxer's list for `parts`: one "file '<absolute path>'" line each.
Result<std::string> concat_list(const std::vector<std::filesystem::path>& parts);

// Encodes the frames gathered since the last segment into the next segment video, then empties
// the frames folder. Gives the video's path as text. The segment number is used up also when the
// encode fails; the frames stay then.
Result<std::string> encode_segment(Encoder& encoder);

// What a merge did. The video is replaced only when the merged file holds the whole picture.
struct MergeReport {
  bool merged = false;       // false: the WAV file held no sound for this stretch; video untouched
  double sound_seconds = 0;  // sound found in the WAV file for the stretch
  double picture_seconds = 0;  // length of the video's picture
};

// Puts the WAV sound into the video (video stream copied, sound as AAC, padded with silence to
// the picture's length).
Result<MergeReport> merge_audio(const std::string& video_path, const std::string& wav_path);

// The sound of a 16-bit PCM WAV file: its byte rate and the bytes of samples it holds. A file
// whose size fields were never completed counts up to its end. None when it is no such file.
struct WavFacts {
  uint16_t channels = 0;
  uint32_t sample_rate = 0;
  uint32_t byte_rate = 0;
  uint64_t data_offset = 0;  // where the samples start
  uint64_t data_bytes = 0;
  double seconds() const { return byte_rate ? static_cast<double>(data_bytes) / byte_rate : 0; }
};
std::optional<WavFacts> read_wav_facts(const std::filesystem::path& wav);

// Merges an already encoded sound file (the recording's AAC) into the video by copying both
// streams: no encoding at the stop. The stretch and the checks are those of merge_audio_span;
// the frames are counted in both files' indexes, and the merged file is written once with its
// index in front (copy_merge in this process, else merge_sound_by_ffmpeg). `picture_frames`: the
// video's frame count, for a video whose index cannot be read.
Result<MergeReport> merge_encoded_sound(const std::string& video_path,
                                        const std::filesystem::path& sound, double sound_seconds,
                                        double offset_seconds, double picture_seconds,
                                        std::optional<uint64_t> picture_frames = std::nullopt);

// The merge of merge_encoded_sound: both streams copied into video's merged_path_for. With
// `index_room`, that many bytes are reserved for the index in front of the samples, so that the
// file is written once (the muxer fails when they are too few); without, the index is moved to
// the front after the file is written (+faststart).
CommandLine merge_sound_command(const std::string& ffmpeg, const std::string& video_path,
                                const std::filesystem::path& sound, double offset_seconds,
                                double picture_seconds, std::optional<uint64_t> index_room);
// Bytes that hold the index of a file of that many video frames and sound packets, with room to
// spare.
uint64_t index_room(uint64_t video_frames, uint64_t sound_packets);

// merge_encoded_sound's merge by ffmpeg's own run (where the build cannot merge in-process, or
// when that failed): into `room` reserved bytes, or, when ffmpeg finds them too few, once more
// with +faststart. The merged file, beside the video, must hold `frames` frames and the sound.
Result<void> merge_sound_by_ffmpeg(const std::string& ffmpeg, const std::string& video_path,
                                   const std::filesystem::path& sound, double offset_seconds,
                                   double picture_seconds, uint64_t room, uint64_t frames);

// The video stream of a file as ffmpeg reads it.
struct VideoFacts {
  uint64_t frames = 0;
  double seconds = 0;  // the container's duration
  bool has_audio = false;
};
Result<VideoFacts> probe_video(const std::string& ffmpeg, const std::filesystem::path& video);

// remux_command run: the video of a fragmented stream into a plain MP4 at `output`. The input
// stays.
Result<void> remux_video(const std::string& ffmpeg, const std::filesystem::path& video,
                         const std::filesystem::path& output);

// The last few non-empty lines of ffmpeg's output: the cause of a failure, not its banner.
std::string failure_text(const std::string& output);

// Building blocks that need no Encoder.

// Encodes the image sequence frames_dir/frame_%06d.bmp into `output` with the segment's
// arguments. Leaves the frames folder alone.
Result<void> encode_frames(const std::string& ffmpeg, const std::filesystem::path& frames_dir,
                           uint32_t fps, std::string_view codec_args,
                           const std::filesystem::path& output);

// Joins MP4 parts of one codec into `output` without encoding again. On success the parts are
// gone (a single part is simply moved); on failure they stay as they were.
Result<void> concat_videos(const std::string& ffmpeg,
                           const std::vector<std::filesystem::path>& parts,
                           const std::filesystem::path& output);

// merge_audio with the sound taken from the WAV file from offset_seconds on, for
// duration_seconds when given (the picture's length then; else the video is measured). When the
// WAV file holds no sound from the offset on, nothing is merged and the video stays as it is.
Result<MergeReport> merge_audio_span(const std::string& video_path, const std::string& wav_path,
                                     double offset_seconds, std::optional<double> duration_seconds);

}  // namespace vidlark::encoder
