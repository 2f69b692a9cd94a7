/*
 * Builds ffmpeg command lines that encode frames, join segments and add sound to a video, runs
 * them, and judges what they produced. A CommandLine goes to run_process as an argument list and
 * to the log as text. The merges write a new file beside the video, check its frame count against
 * the original's, and only then rename it over the video. Sound that is already encoded is copied
 * in-process where the build can, with ffmpeg as the fallback. The Encoder given to encode_segment
 * is the one object changed across calls: its counter advances and its frames folder is emptied.
 */
#include "core/encoder/encoder.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <system_error>

#include <fmt/format.h>

#include "common/log.h"
#include "common/targets.h"
#include "common/text.h"
#include "core/encoder/copy_merge.h"
#include "core/encoder/mp4_index.h"
#include "platform/env.h"
#include "platform/files.h"
#include "platform/process.h"

namespace vidlark::encoder {

namespace fs = std::filesystem;

namespace {

// ffmpeg's time syntax has no exponent form, so "{}" of a small double ("1e-05") would not parse.
std::string seconds_text(double seconds) {
  // Six fixed decimals, then trailing zeros and a bare point are cut: 2.5 goes from "2.500000" to
  // "2.5", and 3 from "3.000000" to "3". The point stops the loop, so 100 keeps its zeros.
  std::string s = fmt::format("{:.6f}", seconds);
  while (!s.empty() && s.back() == '0') s.pop_back();
  if (!s.empty() && s.back() == '.') s.pop_back();
  return s;
}

// Selects the log line and the prefix of the error text. Encode and Concat give the user the same
// prefix and differ only in the log.
enum class Failure { Encode, Merge, Concat };

// Runs one ffmpeg command. Start failures carry no log line; a non-zero exit logs ffmpeg's
// standard error at WARN and gives it in the error text.
Result<void> run_ffmpeg(const CommandLine& cmd, Failure kind) {
  auto out = platform::run_process(cmd.argv());
  if (!out) return make_error(fmt::format("FFmpeg 执行失败: {}", out.error()));
  if (out->exit_code == 0) return {};
  // The log keeps everything ffmpeg said; the error, which the user reads, only its cause.
  const std::string err = utf8_lossy(out->err);
  const std::string cause = failure_text(err);
  // Merge leaves the switch for the shared ending below, which also gives the function a return on
  // every path.
  switch (kind) {
    case Failure::Encode:
      log::warn(target::kEncoder, "FFmpeg 分段编码失败: {}", err);
      return make_error(fmt::format("FFmpeg 编码失败: {}", cause));
    case Failure::Concat:
      log::warn(target::kEncoder, "FFmpeg 分段拼接失败: {}", err);
      return make_error(fmt::format("FFmpeg 编码失败: {}", cause));
    case Failure::Merge:
      break;
  }
  log::warn(target::kEncoder, "音频合并失败: {}", err);
  return make_error(fmt::format("音频合并失败: {}", cause));
}

// Assembles the bytes by position, so the result does not depend on the machine's byte order: 44
// AC 00 00 is 44100. The casts come before the shifts so that a high top byte does not shift into
// the sign of an int.
uint32_t le32(const unsigned char* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
         static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

// "Duration: 00:01:02.50," in ffmpeg's description of its input.
std::optional<double> parse_duration(const std::string& text) {
  // Takes the first match, which belongs to the first input. 00:01:02.50 gives 62.5; "N/A" does
  // not fit the pattern and gives no value.
  const size_t at = text.find("Duration: ");
  if (at == std::string::npos) return std::nullopt;
  unsigned h = 0, m = 0;
  double s = 0;
  // 10 is the length of "Duration: ", so scanning starts at the hours.
  if (std::sscanf(text.c_str() + at + 10, "%u:%u:%lf", &h, &m, &s) != 3) return std::nullopt;
  return h * 3600.0 + m * 60.0 + s;
}

std::string quote_for_concat(const std::string& text) {
  // Inside single quotes the demuxer takes every byte literally, so a quote is closed, given
  // escaped and reopened.
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') {
      // it's becomes 'it'\''s'.
      out += "'\\''";
    } else {
      out += c;
    }
  }
  out += '\'';
  return out;
}

// The list goes beside the joined video: the temporary disk may be the one that is full.
Result<fs::path> write_concat_list(const std::string& list, const fs::path& dir) {
  // The random tag keeps two joins running in the same folder from writing to one list file.
  uint64_t tag = 0;
  if (auto r = platform::random_bytes(&tag, sizeof tag); !r)
    return make_error(fmt::format("写入拼接列表失败: {}", r.error()));
  const fs::path file = dir / path_from_text(fmt::format(".vidlark-concat-{:016x}.txt", tag));
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out.write(list.data(), static_cast<std::streamsize>(list.size()));
  // Closing flushes the buffer, so the test that follows also catches a disk that filled up at the
  // last write.
  out.close();
  if (!out) {
    std::error_code ec;
    fs::remove(file, ec);
    return make_error(fmt::format("写入拼接列表失败: {}", path_text(file)));
  }
  platform::hide_file(file);
  return file;
}

// The copy is tried after any failed rename, not just one across file systems, and the error
// reported is then the copy's.
Result<void> move_file(const fs::path& from, const fs::path& to) {
  std::error_code ec;
  fs::rename(from, to, ec);
  if (!ec) return {};
  // Across file systems a rename cannot work; a copy then removal can.
  std::error_code copy_ec;
  fs::copy_file(from, to, fs::copy_options::overwrite_existing, copy_ec);
  if (copy_ec) return make_error(fmt::format("替换视频文件失败: {}", copy_ec.message()));
  // The target is complete by now, so a source that cannot be removed does not make the move fail.
  fs::remove(from, copy_ec);
  return {};
}

}  // namespace

// Keeps two forms side by side: argv_, which is run, and text_, which is logged. Each method that
// adds an argument has to update both, and takes the text first because the string is then moved
// away.
CommandLine::CommandLine(std::string program) {
  append_text(program);
  argv_.push_back(std::move(program));
}

CommandLine& CommandLine::word(std::string text) {
  append_text(text);
  argv_.push_back(std::move(text));
  return *this;
}

// Splits at spaces and tabs with no notion of quoting, so it suits fixed option strings like those
// of codec_args_for; a path with a space would fall apart.
CommandLine& CommandLine::words(std::string_view text) {
  append_text(text);
  size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
    size_t j = i;
    while (j < text.size() && text[j] != ' ' && text[j] != '\t') ++j;
    // Blanks at the end leave an empty range, which must not become an empty argument.
    if (j > i) argv_.emplace_back(text.substr(i, j - i));
    i = j;
  }
  return *this;
}

// The quotes exist in the logged text alone; the argument itself is passed without them.
CommandLine& CommandLine::quoted(std::string text) {
  append_text("\"" + text + "\"");
  argv_.push_back(std::move(text));
  return *this;
}

void CommandLine::append_text(std::string_view piece) {
  if (!text_.empty()) text_ += ' ';
  text_ += piece;
}

// Any name other than "h265", unknown ones included, gives H.264. The result holds several
// arguments and has to go through CommandLine::words.
std::string codec_args_for(std::string_view codec) {
  return codec == "h265" ? "-c:v libx265 -preset ultrafast" : "-c:v libx264 -preset ultrafast";
}

// Known install locations win over the general program search. The error_code form of exists keeps
// an unreadable location from throwing, and it then counts as not found.
std::optional<std::string> find_ffmpeg() {
  for (const auto& candidate : platform::ffmpeg_install_locations()) {
    std::error_code ec;
    if (fs::exists(candidate, ec)) return path_text(candidate);  // a folder counts as found
  }
  auto found = platform::find_program("ffmpeg");
  if (!found) return std::nullopt;
  return path_text(*found);
}

// Numbers 0 and 1 both give the plain name: "rec" becomes rec.mp4, and with k = 3 rec_seg3.mp4.
std::string segment_file_name(const std::string& base_name, uint32_t k) {
  const std::string name = k <= 1 ? base_name : fmt::format("{}_seg{}", base_name, k);
  return fmt::format("{}.mp4", name);
}

fs::path merged_path_for(const fs::path& video) {
  fs::path merged = video;
  // Turns rec.mp4 into rec.merged.mp4. Staying in the video's folder matters, because the final
  // rename over the video works only within one file system.
  merged.replace_extension(path_from_text("merged.mp4"));
  return merged;
}

CommandLine segment_command(const std::string& ffmpeg, const fs::path& frames_dir, uint32_t fps,
                            std::string_view codec_args, const fs::path& output) {
  CommandLine cmd(ffmpeg);
  // -framerate describes the input, so it has to stand before -i.
  cmd.word("-y").word("-framerate").word(std::to_string(fps)).word("-i");
  cmd.quoted(path_text(frames_dir / path_from_text("frame_%06d.bmp")));
  cmd.words(codec_args).word("-pix_fmt").word("yuv420p").quoted(path_text(output));
  return cmd;
}

// Encodes frames arriving on ffmpeg's standard input. BMP pictures state their own size and NUT
// its own sizes and times, so width and height are used for raw pixels alone, which say nothing
// about themselves.
CommandLine stream_command(const std::string& ffmpeg, PipeInput input, uint32_t width,
                           uint32_t height, uint32_t fps, std::string_view codec_args,
                           const fs::path& output, uint64_t frame_bytes) {
  CommandLine cmd(ffmpeg);
  // Only errors on standard error: a whole segment's progress lines would be kept in memory.
  cmd.word("-y").word("-hide_banner").word("-nostats").word("-loglevel").word("error");
  if (input == PipeInput::Bmp) {
    cmd.word("-f").word("image2pipe").word("-framerate").word(std::to_string(fps));
    cmd.word("-c:v").word("bmp");
  } else if (input == PipeInput::Nut) {
    cmd.word("-f").word("nut");
  } else {
    cmd.word("-f").word("rawvideo").word("-pixel_format");
    cmd.word(input == PipeInput::Yuv420p ? "yuv420p" : "bgra");
    cmd.word("-video_size").word(fmt::format("{}x{}", width, height));
    cmd.word("-framerate").word(std::to_string(fps));
  }
  // ffmpeg reads a pipe in small blocks unless told: one read a frame costs far less system time.
  if (frame_bytes > 0) cmd.word("-blocksize").word(std::to_string(frame_bytes));
  // The options given up to here describe the pipe; those after it describe the output.
  cmd.word("-i").word("pipe:0");
  cmd.words(codec_args).word("-pix_fmt").word("yuv420p");
  // A keyframe at least every two seconds of frames: 60 at 30 fps. The lower bound keeps an fps of
  // 0 from giving -g 0.
  cmd.word("-g").word(std::to_string(std::max<uint32_t>(1, fps * 2)));
  if (input == PipeInput::Nut) {
    // The frames' own times, in slots of the recording's rate; a picture that lasted several
    // slots is one longer frame, so keyframes are placed by time as well as by count.
    cmd.word("-fps_mode").word("passthrough");
    // One tick is one frame slot, 1/30 at 30 fps, so a picture held for three slots lasts three
    // ticks.
    cmd.word("-enc_time_base").word(fmt::format("1/{}", std::max<uint32_t>(1, fps)));
    // Forces a keyframe once the time reaches 0, 2, 4 seconds and so on, since n_forced counts
    // those already forced.
    cmd.word("-force_key_frames").word("expr:gte(t,n_forced*2)");
  }
  // The header is written at the start and each keyframe begins a new fragment, so a file whose
  // writing was cut off still plays up to its last whole fragment. The keyframe settings above
  // therefore also decide how much a fragment holds.
  cmd.word("-movflags").word("+frag_keyframe+empty_moov").word("-f").word("mp4");
  cmd.quoted(path_text(output));
  return cmd;
}

// Copies the first video stream into an ordinary MP4 with its index moved to the front; nothing is
// encoded again and sound is left out.
CommandLine remux_command(const std::string& ffmpeg, const fs::path& video,
                          const fs::path& output) {
  CommandLine cmd(ffmpeg);
  cmd.word("-y").word("-hide_banner").word("-loglevel").word("error").word("-i");
  cmd.quoted(path_text(video)).word("-map").word("0:v:0").word("-c").word("copy");
  cmd.word("-movflags").word("+faststart").quoted(path_text(output));
  return cmd;
}

Result<void> remux_video(const std::string& ffmpeg, const fs::path& video, const fs::path& output) {
  const CommandLine cmd = remux_command(ffmpeg, video, output);
  log::info(target::kEncoder, "FFmpeg CMD: {}", cmd.text());
  auto r = run_ffmpeg(cmd, Failure::Concat);
  // A failed run can leave half a file behind. The source video is not touched in either case.
  if (!r) {
    std::error_code ec;
    fs::remove(output, ec);
  }
  return r;
}

// Copies the picture, encodes the WAV to AAC and pads it with silence up to the picture's length:
// 8 seconds of sound under a 10-second picture gain 2 seconds of silence.
CommandLine merge_command(const std::string& ffmpeg, const std::string& video_path,
                          const std::string& wav_path, const fs::path& merged,
                          double picture_seconds, double offset_seconds,
                          std::optional<double> duration_seconds) {
  CommandLine cmd(ffmpeg);
  cmd.word("-y").word("-i").quoted(video_path);
  // ffmpeg applies -ss and -t to the input that follows them, so they must stand between the two
  // -i options to cut the sound and not the video.
  if (offset_seconds > 0) cmd.word("-ss").word(seconds_text(offset_seconds));
  if (duration_seconds) cmd.word("-t").word(seconds_text(std::max(0.0, *duration_seconds)));
  cmd.word("-i").quoted(wav_path);
  cmd.word("-c:v").word("copy").word("-c:a").word("aac");
  cmd.word("-af").word("apad=whole_dur=" + seconds_text(std::max(0.0, picture_seconds)));
  cmd.quoted(path_text(merged));
  return cmd;
}

// Copies packets into the null muxer, so the whole file is read and its frames counted without
// decoding. Progress goes to standard output and the description of the input to standard error;
// probe_video reads both.
CommandLine probe_command(const std::string& ffmpeg, const fs::path& video) {
  CommandLine cmd(ffmpeg);
  cmd.word("-nostdin").word("-hide_banner").word("-progress").word("pipe:1");
  cmd.word("-i").quoted(path_text(video));
  cmd.word("-map").word("0:v:0").word("-c").word("copy").word("-f").word("null").word("-");
  return cmd;
}

// Keeps the last three lines that are not banner or stream description, as ffmpeg names the cause
// near the end.
std::string failure_text(const std::string& output) {
  constexpr size_t kLines = 3;
  std::vector<std::string_view> lines;
  std::string_view rest(output);
  while (!rest.empty()) {
    // ffmpeg ends its progress lines with a bare carriage return, so that counts as a break too.
    // The empty line inside "\r\n" is dropped by the filter below.
    const size_t nl = rest.find_first_of("\r\n");
    std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    while (!line.empty() && (line.back() == ' ' || line.back() == '\t')) line.remove_suffix(1);
    // The banner and the (indented) descriptions of the streams say nothing of what went wrong.
    const bool described = line.empty() || line.front() == ' ' || line.front() == '\t' ||
                           line.starts_with("ffmpeg version") || line.starts_with("Input #") ||
                           line.starts_with("Output #") || line.starts_with("Stream mapping");
    if (!described) lines.push_back(line);
  }
  std::string text;
  // With five lines it starts at index 2. The comparison comes first because the unsigned
  // subtraction would wrap with fewer than three.
  for (size_t i = lines.size() > kLines ? lines.size() - kLines : 0; i < lines.size(); ++i) {
    if (!text.empty()) text += '\n';
    text += lines[i];
  }
  return text;
}

// Walks the RIFF chunks until the sample data and gives nothing for a file that is not WAVE, is
// cut short, or has its data before its format. `pos` follows the read position, so that the
// offset and size of the samples can be worked out.
std::optional<WavFacts> read_wav_facts(const fs::path& wav) {
  std::ifstream in(wav, std::ios::binary);
  if (!in) return std::nullopt;
  unsigned char riff[12];
  if (!in.read(reinterpret_cast<char*>(riff), 12) || std::memcmp(riff, "RIFF", 4) != 0 ||
      std::memcmp(riff + 8, "WAVE", 4) != 0)
    return std::nullopt;
  std::error_code ec;
  const uint64_t file_size = fs::file_size(wav, ec);
  if (ec) return std::nullopt;
  WavFacts facts;
  bool have_format = false;
  uint64_t pos = 12;
  while (true) {
    unsigned char chunk[8];
    if (!in.read(reinterpret_cast<char*>(chunk), 8)) return std::nullopt;
    const uint32_t size = le32(chunk + 4);
    pos += 8;
    if (std::memcmp(chunk, "fmt ", 4) == 0) {
      unsigned char fmt_chunk[16];
      // The format fields take 16 bytes; a smaller chunk would make the read run into the next
      // one.
      if (size < 16 || !in.read(reinterpret_cast<char*>(fmt_chunk), 16)) return std::nullopt;
      facts.channels = static_cast<uint16_t>(fmt_chunk[2] | fmt_chunk[3] << 8);
      facts.sample_rate = le32(fmt_chunk + 4);
      facts.byte_rate = le32(fmt_chunk + 8);
      have_format = true;
      // Chunks are padded to an even length, so one of 17 bytes takes 18. The seek also passes
      // over any format bytes beyond the 16 that were read.
      in.seekg(static_cast<std::streamoff>(pos + size + (size & 1)));
    } else if (std::memcmp(chunk, "data", 4) == 0) {
      // Without the format there is no byte rate, and the length in seconds could not be worked
      // out.
      if (!have_format) return std::nullopt;
      // What the file really holds after the chunk header: with 1044 bytes and data at 44, a
      // stored size of 0 gives 1000.
      const uint64_t on_disk = file_size > pos ? file_size - pos : 0;
      // 0 (never completed) or a size beyond the file: the samples run to the end of the file.
      facts.data_bytes = size == 0 || size > on_disk ? on_disk : size;
      facts.data_offset = pos;
      return facts;
    } else {
      in.seekg(static_cast<std::streamoff>(pos + size + (size & 1)));
    }
    // The same step as the seeks above, which keeps `pos` equal to the stream's position.
    pos += size + (size & 1);
    // Seeking past the end need not fail, so the position is checked against the file size as
    // well.
    if (!in || pos >= file_size) return std::nullopt;
  }
}

Result<VideoFacts> probe_video(const std::string& ffmpeg, const fs::path& video) {
  const CommandLine cmd = probe_command(ffmpeg, video);
  auto out = platform::run_process(cmd.argv());
  if (!out) return make_error(fmt::format("FFmpeg 执行失败: {}", out.error()));
  const std::string err = utf8_lossy(out->err);
  if (out->exit_code != 0)
    return make_error(
        fmt::format("音频合并失败: 无法读取视频 {}: {}", path_text(video), failure_text(err)));
  VideoFacts facts;
  // The last "frame=" of the progress report is the count at the end.
  const std::string& progress = out->out;
  for (size_t at = progress.find("frame="); at != std::string::npos;
       at = progress.find("frame=", at + 6)) {
    // Counts the key only at the start of a line, not where it ends a longer one.
    if (at != 0 && progress[at - 1] != '\n') continue;
    facts.frames = std::strtoull(progress.c_str() + at + 6, nullptr, 10);
  }
  // An unknown duration is not an error here: it becomes 0 seconds.
  facts.seconds = parse_duration(err).value_or(0);
  facts.has_audio = err.find("Audio: ") != std::string::npos;
  return facts;
}

CommandLine concat_command(const std::string& ffmpeg, const fs::path& list_file,
                           const fs::path& output) {
  CommandLine cmd(ffmpeg);
  // -safe 0 lets the demuxer accept the absolute paths that concat_list writes.
  cmd.word("-y").word("-f").word("concat").word("-safe").word("0").word("-i");
  cmd.quoted(path_text(list_file)).word("-c").word("copy").quoted(path_text(output));
  return cmd;
}

// Paths are made absolute because the demuxer resolves relative ones against the list's folder,
// not the current one. If that fails, the path goes in as given.
Result<std::string> concat_list(const std::vector<fs::path>& parts) {
  std::string list;
  for (const auto& part : parts) {
    std::error_code ec;
    fs::path abs = fs::absolute(part, ec);
    if (ec) abs = part;
    const std::string text = path_text(abs);
    // The list is read line by line; a line break inside a path cannot be written in it.
    if (text.find_first_of("\r\n") != std::string::npos)
      return make_error(fmt::format("FFmpeg 编码失败: 路径含换行: {}", text));
    list += "file " + quote_for_concat(text) + "\n";
  }
  return list;
}

Result<void> encode_frames(const std::string& ffmpeg, const fs::path& frames_dir, uint32_t fps,
                           std::string_view codec_args, const fs::path& output) {
  const CommandLine cmd = segment_command(ffmpeg, frames_dir, fps, codec_args, output);
  log::info(target::kEncoder, "FFmpeg CMD: {}", cmd.text());
  return run_ffmpeg(cmd, Failure::Encode);
}

Result<std::string> encode_segment(Encoder& encoder) {
  // fetch_add returns the old count, so the first segment is number 1 and two calls at once get
  // different numbers. A failed encode uses up its number too.
  const uint32_t k = encoder.segment_index.fetch_add(1) + 1;
  const fs::path video =
      encoder.output_dir / path_from_text(segment_file_name(encoder.base_name, k));
  const std::string video_text = path_text(video);
  log::info(target::kEncoder, "编码分段 {}: {} → {}", k, path_text(encoder.frames_dir), video_text);

  // Returns before the frames are deleted, so after a failure they are still there.
  if (auto r = encode_frames(encoder.ffmpeg_path, encoder.frames_dir, encoder.fps,
                             encoder.codec_args, video);
      !r)
    return make_error(r.error());

  log::info(target::kEncoder, "分段编码完成: {}", video_text);
  std::error_code ec;
  // The folder is removed and made anew, so that frames of this segment cannot end up in the next.
  // Errors are ignored because the video is already written.
  fs::remove_all(encoder.frames_dir, ec);
  fs::create_directories(encoder.frames_dir, ec);
  return video_text;
}

// Merges a WAV into the video: measure both, write the merged file, measure that, then swap. Any
// failure before the swap leaves the original video as it was.
Result<MergeReport> merge_audio_span(const std::string& video_path, const std::string& wav_path,
                                     double offset_seconds,
                                     std::optional<double> duration_seconds) {
  const std::string ffmpeg = find_ffmpeg().value_or("ffmpeg");
  const fs::path video = path_from_text(video_path);
  const fs::path merged = merged_path_for(video);

  // The sound side must never cost picture: the video is measured before and after, and only a
  // merged file holding every frame replaces it.
  MergeReport report;
  // Read first because it costs little, while each probe starts ffmpeg and reads a whole video.
  const auto wav = read_wav_facts(path_from_text(wav_path));
  if (!wav) return make_error(fmt::format("音频合并失败: 无法读取音频文件: {}", wav_path));
  auto before = probe_video(ffmpeg, video);
  if (!before) return make_error(before.error());
  // Without a given duration the video's measured one is used, for both the report and the cut of
  // the sound.
  report.picture_seconds = duration_seconds ? *duration_seconds : before->seconds;
  duration_seconds = report.picture_seconds;
  // What is left after the offset, at most the picture's length: 12 seconds of sound from second 3
  // on, under an 8-second picture, count as 8.
  report.sound_seconds =
      std::clamp(wav->seconds() - std::max(0.0, offset_seconds), 0.0, report.picture_seconds);
  // No sound in the span is a success with `merged` still false, and the video stays as it is.
  if (report.sound_seconds <= 0) return report;

  const CommandLine cmd = merge_command(ffmpeg, video_path, wav_path, merged,
                                        report.picture_seconds, offset_seconds, duration_seconds);
  log::info(target::kEncoder, "合并音频 CMD: {}", cmd.text());
  std::error_code ec;
  if (auto r = run_ffmpeg(cmd, Failure::Merge); !r) {
    fs::remove(merged, ec);
    return make_error(r.error());
  }
  auto after = probe_video(ffmpeg, merged);
  // A zero exit code is not enough: the result must be readable, have as many frames as before and
  // contain sound.
  if (!after || after->frames != before->frames || !after->has_audio) {
    fs::remove(merged, ec);
    return make_error(after ? fmt::format("音频合并失败: 合并后的视频不完整（{} / {} 帧）",
                                          after->frames, before->frames)
                            : after.error());
  }

  log::info(target::kEncoder, "音频合并完成: {}", path_text(merged));
  // One rename replaces the video, so there is no moment without it.
  fs::rename(merged, video, ec);
  if (ec) return make_error(fmt::format("替换视频文件失败: {}", ec.message()));
  report.merged = true;
  return report;
}

// Unlike merge_command, this expects sound that is already encoded: both streams are copied and no
// silence is added, so the sound may end before the picture.
CommandLine merge_sound_command(const std::string& ffmpeg, const std::string& video_path,
                                const fs::path& sound, double offset_seconds,
                                double picture_seconds, std::optional<uint64_t> index_room) {
  CommandLine cmd(ffmpeg);
  cmd.word("-y").word("-i").quoted(video_path);
  if (offset_seconds > 0) cmd.word("-ss").word(seconds_text(offset_seconds));
  cmd.word("-t").word(seconds_text(picture_seconds)).word("-i").quoted(path_text(sound));
  cmd.word("-map").word("0:v:0").word("-map").word("1:a:0");
  cmd.word("-c:v").word("copy").word("-c:a").word("copy");
  // Either reserves room for the index in front or has it moved there in a second pass over the
  // file.
  if (index_room) {
    cmd.word("-moov_size").word(std::to_string(*index_room));
  } else {
    cmd.word("-movflags").word("+faststart");
  }
  cmd.quoted(path_text(merged_path_for(path_from_text(video_path))));
  return cmd;
}

uint64_t index_room(uint64_t video_frames, uint64_t sound_packets) {
  // Per sample at most: its size (4 bytes), a chunk of its own (12 in stsc, 8 in co64), a sync
  // entry (4), a duration and a composition offset of its own (8 each); ffmpeg writes far less
  // for a recording (about 13), but a room too small costs the second pass it was to save.
  constexpr uint64_t kPerSample = 44;
  // The boxes that do not grow with the length (the codecs' setup, names, edit lists).
  constexpr uint64_t kFixed = 32u << 10;
  // Eight minutes at 30 fps with 22500 sound packets: 14400 + 22500 = 36900 samples, times 44,
  // plus 32768, gives 1656368 bytes.
  return kFixed + kPerSample * (video_frames + sound_packets);
}

namespace {
// Whether the merged file holds every frame, the sound, and its index in front.
Result<void> check_merged(const fs::path& merged, uint64_t frames) {
  // Reads the index alone, so the check takes no ffmpeg run.
  auto index = read_mp4_index(merged);
  if (!index) return make_error(fmt::format("音频合并失败: {}", index.error()));
  if (index->video_frames != frames || index->sound_packets == 0 || !index->index_first ||
      index->fragmented)
    return make_error(
        fmt::format("音频合并失败: 合并后的视频不完整（{} / {} 帧）", index->video_frames, frames));
  return {};
}
}  // namespace

// Tries with reserved room first and falls back to moving the index. A failed result may leave the
// merged file in place; merge_encoded_sound removes it.
Result<void> merge_sound_by_ffmpeg(const std::string& ffmpeg, const std::string& video_path,
                                   const fs::path& sound, double offset_seconds,
                                   double picture_seconds, uint64_t room, uint64_t frames) {
  const fs::path merged = merged_path_for(path_from_text(video_path));
  auto check = [&] { return check_merged(merged, frames); };
  std::error_code ec;
  const CommandLine reserved =
      merge_sound_command(ffmpeg, video_path, sound, offset_seconds, picture_seconds, room);
  log::info(target::kEncoder, "合并音频 CMD: {}", reserved.text());
  // Does not use run_ffmpeg, because what ffmpeg printed is needed even when it ends with success.
  auto out = platform::run_process(reserved.argv());
  if (!out) return make_error(fmt::format("FFmpeg 执行失败: {}", out.error()));
  const std::string said = utf8_lossy(out->err);
  // Starts as a failure, so a run that exits with an error cannot pass for checked.
  Result<void> checked = make_error("");
  if (out->exit_code == 0) checked = check();
  // ffmpeg ends with success even when the reserved room was too small, leaving a file without
  // its index: only the file tells.
  if (said.find("reserved_moov_size") != std::string::npos ||
      (out->exit_code == 0 && !checked && !read_mp4_index(merged))) {
    log::info(target::kEncoder, "预留的索引空间不足，改为合并后移动索引: {}", failure_text(said));
    fs::remove(merged, ec);
    const CommandLine cmd = merge_sound_command(ffmpeg, video_path, sound, offset_seconds,
                                                picture_seconds, std::nullopt);
    log::info(target::kEncoder, "合并音频 CMD: {}", cmd.text());
    if (auto r = run_ffmpeg(cmd, Failure::Merge); !r) return r;
    return check();
  }
  // Failures not tied to the room are returned without a second try, since moving the index would
  // not cure them.
  if (out->exit_code != 0) {
    log::warn(target::kEncoder, "音频合并失败: {}", said);
    return make_error(fmt::format("音频合并失败: {}", failure_text(said)));
  }
  return checked;
}

// Adds encoded sound in up to three steps, each tried after the one before failed: in-process with
// reserved room, in-process with the index moved, then ffmpeg. All of them must pass the same
// check before the video is replaced.
Result<MergeReport> merge_encoded_sound(const std::string& video_path, const fs::path& sound,
                                        double sound_seconds, double offset_seconds,
                                        double picture_seconds,
                                        std::optional<uint64_t> picture_frames) {
  const std::string ffmpeg = find_ffmpeg().value_or("ffmpeg");
  const fs::path video = path_from_text(video_path);
  const fs::path merged = merged_path_for(video);
  MergeReport report;
  report.picture_seconds = picture_seconds;
  report.sound_seconds =
      std::clamp(sound_seconds - std::max(0.0, offset_seconds), 0.0, picture_seconds);
  if (report.sound_seconds <= 0) return report;
  // What the video file holds is the picture the merged file must keep, whatever was sent to
  // its encoder; its index says so without reading it through.
  uint64_t frames_before = 0;
  // The sources go from cheap and exact to costly: the file's own index, the caller's count, then
  // a full read by ffmpeg.
  if (auto index = read_mp4_index(video)) {
    frames_before = index->video_frames;
  } else if (picture_frames) {
    frames_before = *picture_frames;
  } else {
    auto before = probe_video(ffmpeg, video);
    if (!before) return make_error(before.error());
    frames_before = before->frames;
  }
  uint64_t sound_packets = 0;
  // An unreadable sound index counts as 0 packets. That makes the room smaller, and the attempts
  // that move the index do not depend on it.
  if (auto index = read_mp4_index(sound)) sound_packets = index->sound_packets;

  std::error_code ec;
  auto check = [&] { return check_merged(merged, frames_before); };

  // Room for the index reserved in front lets the muxer write the file once; +faststart writes
  // it a second time to move the index there, which is what a long recording's stop waited for.
  const uint64_t room = index_room(frames_before, sound_packets);
  Result<void> checked = make_error("");
  if (copy_merge_available()) {
    for (const std::optional<uint64_t> reserve :
         {std::optional<uint64_t>(room), std::optional<uint64_t>()}) {
      log::info(target::kEncoder, "合并音频（进程内复制）: {} + {} → {}", video_path,
                path_text(sound), path_text(merged));
      auto copied = copy_merge(video, sound, offset_seconds, picture_seconds, merged, reserve);
      // A copy that reports success still has to pass the check.
      checked = copied ? check() : make_error(copied.error());
      if (checked) break;
      // Clears the rejected file, so that the next attempt's check cannot read it.
      fs::remove(merged, ec);
      log::info(target::kEncoder, "{}，改为{}: {}",
                reserve ? "进程内合并未成功" : "进程内合并仍未成功",
                reserve ? "合并后移动索引" : "由 FFmpeg 合并", checked.error());
    }
  }
  // Reached with the initial failure when the build has no in-process merge, or with the last
  // attempt's error.
  if (!checked)
    checked = merge_sound_by_ffmpeg(ffmpeg, video_path, sound, offset_seconds, picture_seconds,
                                    room, frames_before);
  if (!checked) {
    fs::remove(merged, ec);
    return make_error(checked.error());
  }
  log::info(target::kEncoder, "音频合并完成: {}", path_text(merged));
  // The merged file lies beside the video, so the rename replaces it in one step.
  fs::rename(merged, video, ec);
  if (ec) return make_error(fmt::format("替换视频文件失败: {}", ec.message()));
  report.merged = true;
  return report;
}

// The whole WAV from its start, cut to the video's measured length.
Result<MergeReport> merge_audio(const std::string& video_path, const std::string& wav_path) {
  return merge_audio_span(video_path, wav_path, 0, std::nullopt);
}

// Joins the parts without encoding and deletes them after success; on an error from ffmpeg they
// are all kept.
Result<void> concat_videos(const std::string& ffmpeg, const std::vector<fs::path>& parts,
                           const fs::path& output) {
  if (parts.empty()) return make_error("FFmpeg 编码失败: 没有可拼接的分段");
  if (parts.size() == 1) {
    std::error_code ec;
    // The single part may already be the output, and then there is nothing to move.
    if (fs::equivalent(parts.front(), output, ec)) return {};
    return move_file(parts.front(), output);
  }
  // ffmpeg runs with -y and would overwrite a part it still has to read, so this is ruled out
  // before anything starts.
  for (const auto& part : parts) {
    std::error_code ec;
    if (fs::equivalent(part, output, ec))
      return make_error(
          fmt::format("FFmpeg 编码失败: 输出文件也是分段之一: {}", path_text(output)));
  }

  auto list = concat_list(parts);
  if (!list) return make_error(list.error());
  // A bare file name has no parent path, and its list then goes into the current folder.
  auto list_file =
      write_concat_list(*list, output.parent_path().empty() ? fs::path(".") : output.parent_path());
  if (!list_file) return make_error(list_file.error());

  const CommandLine cmd = concat_command(ffmpeg, *list_file, output);
  log::info(target::kEncoder, "FFmpeg CMD: {}", cmd.text());
  auto r = run_ffmpeg(cmd, Failure::Concat);
  std::error_code ec;
  // The list is removed whether or not the join worked, before the result is looked at.
  fs::remove(*list_file, ec);
  if (!r) return r;
  for (const auto& part : parts) fs::remove(part, ec);
  return {};
}

}  // namespace vidlark::encoder
