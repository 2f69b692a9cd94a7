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

#include "core/common/result.h"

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

CommandLine segment_command(const std::string& ffmpeg, const std::filesystem::path& frames_dir,
                            uint32_t fps, std::string_view codec_args,
                            const std::filesystem::path& output);
CommandLine merge_command(const std::string& ffmpeg, const std::string& video_path,
                          const std::string& wav_path, const std::filesystem::path& merged,
                          double offset_seconds = 0, std::optional<double> duration_seconds = {});
CommandLine concat_command(const std::string& ffmpeg, const std::filesystem::path& list_file,
                           const std::filesystem::path& output);

// The concat demuxer's list for `parts`: one "file '<absolute path>'" line each.
Result<std::string> concat_list(const std::vector<std::filesystem::path>& parts);

// Encodes the frames gathered since the last segment into the next segment video, then empties
// the frames folder. Gives the video's path as text. The segment number is used up also when the
// encode fails; the frames stay then.
Result<std::string> encode_segment(Encoder& encoder);

// Puts the WAV sound into the video (video stream copied, sound as AAC, shorter stream wins).
Result<void> merge_audio(const std::string& video_path, const std::string& wav_path);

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
// duration_seconds when given.
Result<void> merge_audio_span(const std::string& video_path, const std::string& wav_path,
                              double offset_seconds, std::optional<double> duration_seconds);

}  // namespace vidlark::encoder
