/*
 * Builds small media files for tests by running ffmpeg with its synthetic sources, and inspects
 * files through ffprobe, ffmpeg's volume filter or a direct walk over MP4 boxes. The generators
 * hand their arguments to one runner, which turns a missing tool, a failed start or a non-zero
 * exit into a gtest failure carrying the tool's error text. The inspectors report trouble as an
 * empty result instead. Both tool paths are cached for the life of the process, so they outlast a
 * PATH replaced by the scoped helpers at the end, which restore what they changed on destruction.
 */
#include "support/media.h"

#include <algorithm>
#include <fstream>
#include <string_view>

#include <fmt/format.h>

#include "common/text.h"
#include "platform/process.h"

namespace vidlark::test {

namespace fs = std::filesystem;

namespace {

// Turns a failed search into an empty string, which the callers test for as "not installed".
std::string lookup(std::string_view name) {
  auto found = platform::find_program(name);
  return found ? found->string() : std::string();
}

::testing::AssertionResult run_tool(const std::string& tool, const char* what,
                                    std::vector<std::string> args) {
  if (tool.empty()) return ::testing::AssertionFailure() << what << ": tool not found on PATH";
  // The program's own path goes in front because the argument list passed to run_process starts
  // with the program.
  args.insert(args.begin(), tool);
  auto out = platform::run_process(args);
  if (!out) return ::testing::AssertionFailure() << what << ": cannot start: " << out.error();
  if (out->exit_code != 0)
    return ::testing::AssertionFailure() << what << ": exit " << out->exit_code << ": " << out->err;
  return ::testing::AssertionSuccess();
}

}  // namespace

// The function-local static is initialised by the first call only. A failed search is kept too: if
// that call happens while PATH is empty, the result stays empty until the process ends.
const std::string& real_ffmpeg() {
  static const std::string path = lookup("ffmpeg");
  return path;
}

const std::string& real_ffprobe() {
  static const std::string path = lookup("ffprobe");
  return path;
}

::testing::AssertionResult make_bmp_frames(const fs::path& dir, int count, int width, int height) {
  // The error code is not examined here: when the folder cannot be made, ffmpeg fails to write
  // into it and that failure is what the test sees.
  std::error_code ec;
  fs::create_directories(dir, ec);
  return run_tool(
      real_ffmpeg(), "make_bmp_frames",
      {"-nostdin", "-v", "error", "-y", "-f", "lavfi", "-i",
       fmt::format("testsrc=size={}x{}:rate=25", width, height), "-frames:v", std::to_string(count),
       "-pix_fmt", "bgr24", "-c:v", "bmp", (dir / "frame_%06d.bmp").string()});
}

::testing::AssertionResult make_video(const fs::path& file, int frames, int fps, int width,
                                      int height) {
  return run_tool(real_ffmpeg(), "make_video",
                  {"-nostdin", "-v", "error", "-y", "-f", "lavfi", "-i",
                   fmt::format("testsrc=size={}x{}:rate={}", width, height, fps), "-frames:v",
                   std::to_string(frames), "-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt",
                   "yuv420p", file.string()});
}

::testing::AssertionResult make_fragmented_video(const fs::path& file, int frames, int fps,
                                                 int width, int height) {
  // The -g value is counted in frames: at 30 fps it is 60, so 90 frames have keyframes at 0 and
  // 60. frag_keyframe starts a new fragment at each video keyframe, and empty_moov writes a moov
  // without samples at the front instead of an index at the end.
  return run_tool(real_ffmpeg(), "make_fragmented_video",
                  {"-nostdin",   "-v",
                   "error",      "-y",
                   "-f",         "lavfi",
                   "-i",         fmt::format("testsrc=size={}x{}:rate={}", width, height, fps),
                   "-frames:v",  std::to_string(frames),
                   "-c:v",       "libx264",
                   "-preset",    "ultrafast",
                   "-pix_fmt",   "yuv420p",
                   "-g",         std::to_string(2 * fps),
                   "-movflags",  "+frag_keyframe+empty_moov",
                   "-f",         "mp4",
                   file.string()});
}

::testing::AssertionResult make_aac(const fs::path& file, double seconds) {
  return run_tool(real_ffmpeg(), "make_aac",
                  {"-nostdin", "-v", "error", "-y", "-f", "lavfi", "-i",
                   fmt::format("sine=frequency=1000:sample_rate=44100:duration={}", seconds), "-ac",
                   "2", "-c:a", "aac", file.string()});
}

// Walks the file by reading each box header and jumping over its payload, so the cost depends on
// the number of boxes and not on the file's size.
std::vector<std::string> top_level_boxes(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::error_code ec;
  const uint64_t size = fs::file_size(file, ec);
  std::vector<std::string> types;
  if (!in || ec) return types;
  uint64_t pos = 0;
  // A header needs 8 bytes, so a tail of 1 to 7 bytes ends the walk without adding an entry.
  while (pos + 8 <= size) {
    unsigned char head[16];
    in.seekg(static_cast<std::streamoff>(pos));
    if (!in.read(reinterpret_cast<char*>(head), 8)) break;
    uint64_t length = 0;
    // Box lengths are big-endian: the bytes 00 00 00 18 give 24, which counts the header as well
    // as the payload.
    for (int i = 0; i < 4; ++i) length = length << 8 | head[i];
    // A 32-bit length of 1 means that the real length follows the type as 64 bits; 0 means that
    // the box reaches to the end of the file.
    if (length == 1) {
      if (!in.read(reinterpret_cast<char*>(head + 8), 8)) break;
      length = 0;
      for (int i = 8; i < 16; ++i) length = length << 8 | head[i];
    } else if (length == 0) {
      length = size - pos;
    }
    // Comparing with size - pos avoids the overflow that pos + length could have with a huge
    // 64-bit length. In a 100-byte file, a box at 24 claiming 90 bytes exceeds the 76 left and is
    // "cut". Lengths under 8 are refused too, since a 64-bit length of 0 would never advance pos.
    if (length < 8 || length > size - pos) {
      types.emplace_back("cut");
      break;
    }
    // The type sits at bytes 4 to 7 in both header forms, because a 64-bit length comes after it.
    types.emplace_back(reinterpret_cast<const char*>(head + 4), 4);
    pos += length;
  }
  return types;
}

::testing::AssertionResult make_wav(const fs::path& file, double seconds, int sample_rate) {
  return run_tool(
      real_ffmpeg(), "make_wav",
      {"-nostdin", "-v", "error", "-y", "-f", "lavfi", "-i",
       fmt::format("sine=frequency=1000:sample_rate={}:duration={}", sample_rate, seconds), "-c:a",
       "pcm_s16le", file.string()});
}

::testing::AssertionResult make_silence_then_tone(const fs::path& file, double silent_seconds,
                                                  double total_seconds) {
  // The commas inside the expression are escaped so that ffmpeg's filter parser does not take them
  // as separators between filters. With 1 and 3 seconds, samples are 0 while t < 1 and then a sine
  // of amplitude 0.5 until t = 3.
  return run_tool(real_ffmpeg(), "make_silence_then_tone",
                  {"-nostdin", "-v", "error", "-y", "-f", "lavfi", "-i",
                   fmt::format("aevalsrc=if(lt(t\\,{})\\,0\\,0.5*sin(2*PI*1000*t)):s=44100:d={}",
                               silent_seconds, total_seconds),
                   "-c:a", "pcm_s16le", file.string()});
}

std::optional<double> max_volume(const fs::path& file, double start, double length) {
  if (real_ffmpeg().empty()) return std::nullopt;
  // The -ss and -t options stand before -i, so they limit what is read from the input. The log
  // level is left at its default because volumedetect prints its result as an informational
  // message, which "-v error" would hide.
  auto out = platform::run_process({real_ffmpeg(), "-nostdin", "-hide_banner", "-ss",
                                    fmt::format("{}", start), "-t", fmt::format("{}", length), "-i",
                                    file.string(), "-map", "0:a:0", "-af", "volumedetect", "-f",
                                    "null", "-"});
  if (!out || out->exit_code != 0) return std::nullopt;
  const std::string key = "max_volume: ";
  const size_t at = out->err.find(key);
  if (at == std::string::npos) return std::nullopt;
  try {
    // stod stops at the first character that is not part of the number, so "-6.0 dB" gives -6.0.
    // It throws when no number follows the key, which becomes an empty result below.
    return std::stod(out->err.substr(at + key.size()));
  } catch (...) {
    return std::nullopt;
  }
}

std::optional<nlohmann::json> probe(const fs::path& file) {
  if (real_ffprobe().empty()) return std::nullopt;
  auto out = platform::run_process({real_ffprobe(), "-v", "error", "-count_frames", "-show_streams",
                                    "-show_format", "-of", "json", file.string()});
  if (!out || out->exit_code != 0) return std::nullopt;
  // Parsing with exceptions turned off yields a discarded value for malformed output, which the
  // next line maps to nullopt.
  auto j = nlohmann::json::parse(out->out, nullptr, false);
  if (j.is_discarded()) return std::nullopt;
  return j;
}

// `probed` must be a JSON object, because value() throws on other types. A missing "streams" list
// counts as empty, and a stream without a codec_type never matches a non-empty one.
nlohmann::json stream_of(const nlohmann::json& probed, const std::string& codec_type) {
  for (const auto& s : probed.value("streams", nlohmann::json::array()))
    if (s.value("codec_type", "") == codec_type) return s;
  return nullptr;
}

int stream_count(const nlohmann::json& probed, const std::string& codec_type) {
  int n = 0;
  for (const auto& s : probed.value("streams", nlohmann::json::array()))
    if (s.value("codec_type", "") == codec_type) ++n;
  return n;
}

// An error ends the walk quietly: a folder that cannot be opened gives an empty list. Sorting is
// needed because directory iteration has no defined order.
std::vector<std::string> entries(const fs::path& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
    names.push_back(it->path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

fs::path write_script(const fs::path& dir, const std::string& name, const std::string& body) {
  const fs::path file = dir / name;
  write_file(file, "#!/bin/sh\n" + body + "\n");
  // Replaces the mode outright with 0750, so the result does not depend on the umask.
  fs::permissions(file, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec,
                  fs::perm_options::replace);
  return file;
}

namespace {
std::string join_dirs(const std::vector<fs::path>& dirs, const fs::path& fallback) {
  if (dirs.empty()) return fallback.string();
  std::string out;
  for (const auto& d : dirs) {
    if (!out.empty()) out += ':';
    out += d.string();
  }
  return out;
}
}  // namespace

// empty_ is declared before env_, so its folder exists when its path is needed here. Destruction
// runs the other way round: env_ goes before the folder does.
ScopedPath::ScopedPath(const std::vector<fs::path>& dirs)
    : empty_("vidlark-path"), env_("PATH", join_dirs(dirs, empty_.path()).c_str()) {}

// The old folder is saved before the change. If the change throws, the destructor does not run and
// there is nothing to undo.
ScopedCwd::ScopedCwd(const fs::path& dir) : old_(fs::current_path()) {
  fs::current_path(dir);
}

ScopedCwd::~ScopedCwd() {
  // The error_code overload keeps a failed return, for instance to a deleted folder, from throwing
  // out of the destructor.
  std::error_code ec;
  fs::current_path(old_, ec);
}

}  // namespace vidlark::test
