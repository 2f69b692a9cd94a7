#include "core/encoder/encoder.h"

#include <algorithm>
#include <fstream>
#include <system_error>

#include <fmt/format.h>

#include "core/common/log.h"
#include "core/common/targets.h"
#include "core/common/text.h"
#include "platform/env.h"
#include "platform/process.h"

namespace vidlark::encoder {

namespace fs = std::filesystem;

namespace {

fs::path path_from_text(const std::string& text) {
  return fs::path(std::u8string(text.begin(), text.end()));
}

// ffmpeg's time syntax has no exponent form, so "{}" of a small double ("1e-05") would not parse.
std::string seconds_text(double seconds) {
  std::string s = fmt::format("{:.6f}", seconds);
  while (!s.empty() && s.back() == '0') s.pop_back();
  if (!s.empty() && s.back() == '.') s.pop_back();
  return s;
}

enum class Failure { Encode, Merge, Concat };

// Runs one ffmpeg command. Start failures carry no log line; a non-zero exit logs ffmpeg's
// standard error at WARN and gives it in the error text.
Result<void> run_ffmpeg(const CommandLine& cmd, Failure kind) {
  auto out = platform::run_process(cmd.argv());
  if (!out) return make_error(fmt::format("FFmpeg 执行失败: {}", out.error()));
  if (out->exit_code == 0) return {};
  const std::string err = utf8_lossy(out->err);
  switch (kind) {
    case Failure::Encode:
      log::warn(target::kEncoder, "FFmpeg 分段编码失败: {}", err);
      return make_error(fmt::format("FFmpeg 编码失败: {}", err));
    case Failure::Concat:
      log::warn(target::kEncoder, "FFmpeg 分段拼接失败: {}", err);
      return make_error(fmt::format("FFmpeg 编码失败: {}", err));
    case Failure::Merge:
      break;
  }
  log::warn(target::kEncoder, "音频合并失败: {}", err);
  return make_error(fmt::format("音频合并失败: {}", err));
}

std::string quote_for_concat(const std::string& text) {
  // Inside single quotes the demuxer takes every byte literally, so a quote is closed, given
  // escaped and reopened.
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  out += '\'';
  return out;
}

Result<fs::path> write_concat_list(const std::string& list) {
  uint64_t tag = 0;
  if (auto r = platform::random_bytes(&tag, sizeof tag); !r)
    return make_error(fmt::format("写入拼接列表失败: {}", r.error()));
  const fs::path file = platform::temp_dir() / fmt::format("vidlark-concat-{:016x}.txt", tag);
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out.write(list.data(), static_cast<std::streamsize>(list.size()));
  out.close();
  if (!out) {
    std::error_code ec;
    fs::remove(file, ec);
    return make_error(fmt::format("写入拼接列表失败: {}", path_text(file)));
  }
  return file;
}

Result<void> move_file(const fs::path& from, const fs::path& to) {
  std::error_code ec;
  fs::rename(from, to, ec);
  if (!ec) return {};
  // Across file systems a rename cannot work; a copy then removal can.
  std::error_code copy_ec;
  fs::copy_file(from, to, fs::copy_options::overwrite_existing, copy_ec);
  if (copy_ec) return make_error(fmt::format("替换视频文件失败: {}", copy_ec.message()));
  fs::remove(from, copy_ec);
  return {};
}

}  // namespace

CommandLine::CommandLine(std::string program) {
  append_text(program);
  argv_.push_back(std::move(program));
}

CommandLine& CommandLine::word(std::string text) {
  append_text(text);
  argv_.push_back(std::move(text));
  return *this;
}

CommandLine& CommandLine::words(std::string_view text) {
  append_text(text);
  size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
    size_t j = i;
    while (j < text.size() && text[j] != ' ' && text[j] != '\t') ++j;
    if (j > i) argv_.emplace_back(text.substr(i, j - i));
    i = j;
  }
  return *this;
}

CommandLine& CommandLine::quoted(std::string text) {
  append_text("\"" + text + "\"");
  argv_.push_back(std::move(text));
  return *this;
}

void CommandLine::append_text(std::string_view piece) {
  if (!text_.empty()) text_ += ' ';
  text_ += piece;
}

std::string codec_args_for(std::string_view codec) {
  return codec == "h265" ? "-c:v libx265 -preset ultrafast" : "-c:v libx264 -preset ultrafast";
}

std::optional<std::string> find_ffmpeg() {
  for (const auto& candidate : platform::ffmpeg_install_locations()) {
    std::error_code ec;
    if (fs::exists(candidate, ec)) return path_text(candidate);  // a folder counts as found
  }
  auto found = platform::find_program("ffmpeg");
  if (!found) return std::nullopt;
  return path_text(*found);
}

std::string segment_file_name(const std::string& base_name, uint32_t k) {
  const std::string name = k <= 1 ? base_name : fmt::format("{}_seg{}", base_name, k);
  return fmt::format("{}.mp4", name);
}

fs::path merged_path_for(const fs::path& video) {
  fs::path merged = video;
  merged.replace_extension("merged.mp4");
  return merged;
}

CommandLine segment_command(const std::string& ffmpeg, const fs::path& frames_dir, uint32_t fps,
                            std::string_view codec_args, const fs::path& output) {
  CommandLine cmd(ffmpeg);
  cmd.word("-y").word("-framerate").word(std::to_string(fps)).word("-i");
  cmd.quoted(path_text(frames_dir / "frame_%06d.bmp"));
  cmd.words(codec_args).word("-pix_fmt").word("yuv420p").quoted(path_text(output));
  return cmd;
}

CommandLine merge_command(const std::string& ffmpeg, const std::string& video_path,
                          const std::string& wav_path, const fs::path& merged,
                          double offset_seconds, std::optional<double> duration_seconds) {
  CommandLine cmd(ffmpeg);
  cmd.word("-y").word("-i").quoted(video_path);
  if (offset_seconds > 0) cmd.word("-ss").word(seconds_text(offset_seconds));
  if (duration_seconds) cmd.word("-t").word(seconds_text(std::max(0.0, *duration_seconds)));
  cmd.word("-i").quoted(wav_path);
  cmd.word("-c:v").word("copy").word("-c:a").word("aac").word("-shortest");
  cmd.quoted(path_text(merged));
  return cmd;
}

CommandLine concat_command(const std::string& ffmpeg, const fs::path& list_file,
                           const fs::path& output) {
  CommandLine cmd(ffmpeg);
  cmd.word("-y").word("-f").word("concat").word("-safe").word("0").word("-i");
  cmd.quoted(path_text(list_file)).word("-c").word("copy").quoted(path_text(output));
  return cmd;
}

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
  const uint32_t k = encoder.segment_index.fetch_add(1) + 1;
  const fs::path video =
      encoder.output_dir / path_from_text(segment_file_name(encoder.base_name, k));
  const std::string video_text = path_text(video);
  log::info(target::kEncoder, "编码分段 {}: {} → {}", k, path_text(encoder.frames_dir), video_text);

  if (auto r = encode_frames(encoder.ffmpeg_path, encoder.frames_dir, encoder.fps,
                             encoder.codec_args, video);
      !r)
    return make_error(r.error());

  log::info(target::kEncoder, "分段编码完成: {}", video_text);
  std::error_code ec;
  fs::remove_all(encoder.frames_dir, ec);
  fs::create_directories(encoder.frames_dir, ec);
  return video_text;
}

Result<void> merge_audio_span(const std::string& video_path, const std::string& wav_path,
                              double offset_seconds, std::optional<double> duration_seconds) {
  const std::string ffmpeg = find_ffmpeg().value_or("ffmpeg");
  const fs::path video = path_from_text(video_path);
  const fs::path merged = merged_path_for(video);
  const CommandLine cmd =
      merge_command(ffmpeg, video_path, wav_path, merged, offset_seconds, duration_seconds);
  log::info(target::kEncoder, "合并音频 CMD: {}", cmd.text());
  if (auto r = run_ffmpeg(cmd, Failure::Merge); !r) return r;

  log::info(target::kEncoder, "音频合并完成: {}", path_text(merged));
  std::error_code ec;
  fs::remove(video, ec);
  fs::rename(merged, video, ec);
  if (ec) return make_error(fmt::format("替换视频文件失败: {}", ec.message()));
  return {};
}

Result<void> merge_audio(const std::string& video_path, const std::string& wav_path) {
  return merge_audio_span(video_path, wav_path, 0, std::nullopt);
}

Result<void> concat_videos(const std::string& ffmpeg, const std::vector<fs::path>& parts,
                           const fs::path& output) {
  if (parts.empty()) return make_error("FFmpeg 编码失败: 没有可拼接的分段");
  if (parts.size() == 1) {
    std::error_code ec;
    if (fs::equivalent(parts.front(), output, ec)) return {};
    return move_file(parts.front(), output);
  }
  for (const auto& part : parts) {
    std::error_code ec;
    if (fs::equivalent(part, output, ec))
      return make_error(
          fmt::format("FFmpeg 编码失败: 输出文件也是分段之一: {}", path_text(output)));
  }

  auto list = concat_list(parts);
  if (!list) return make_error(list.error());
  auto list_file = write_concat_list(*list);
  if (!list_file) return make_error(list_file.error());

  const CommandLine cmd = concat_command(ffmpeg, *list_file, output);
  log::info(target::kEncoder, "FFmpeg CMD: {}", cmd.text());
  auto r = run_ffmpeg(cmd, Failure::Concat);
  std::error_code ec;
  fs::remove(*list_file, ec);
  if (!r) return r;
  for (const auto& part : parts) fs::remove(part, ec);
  return {};
}

}  // namespace vidlark::encoder
