#include "core/recorder/recovery.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>

#include <fmt/format.h>

#include "common/log.h"
#include "common/targets.h"
#include "common/text.h"
#include "core/encoder/encoder.h"
#include "core/recorder/pipeline.h"
#include "platform/env.h"
#include "platform/files.h"
#include "platform/process.h"
#include "platform/thread.h"

namespace vidlark::recorder {

namespace fs = std::filesystem;

namespace {

struct Note {
  uint64_t owner = 0;
  fs::path output_dir;
  std::string base_name;
  uint32_t segment = 1;
  double offset = 0;
  std::optional<std::string> wav;
  uint32_t fps = 30;
  std::string codec_args = "-c:v libx264 -preset ultrafast";
};

std::optional<Note> read_note(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::nullopt;
  std::string lines[8];
  for (auto& line : lines) std::getline(in, line);
  Note note;
  note.owner = std::strtoull(lines[0].c_str(), nullptr, 10);
  if (note.owner == 0 || lines[1].empty() || lines[2].empty()) return std::nullopt;
  note.output_dir = path_from_text(lines[1]);
  note.base_name = lines[2];
  note.segment = static_cast<uint32_t>(std::max(1ul, std::strtoul(lines[3].c_str(), nullptr, 10)));
  note.offset = std::strtod(lines[4].c_str(), nullptr);
  if (!lines[5].empty()) note.wav = lines[5];
  if (const auto fps = std::strtoul(lines[6].c_str(), nullptr, 10); fps > 0)
    note.fps = static_cast<uint32_t>(fps);
  if (!lines[7].empty()) note.codec_args = lines[7];
  return note;
}

// The serial in ".<base>.part000012.mp4" or "batch_000012"; none for other names.
std::optional<uint64_t> serial_of(const std::string& name, const std::string& base) {
  const std::string prefix = "." + base + ".part";
  if (name.starts_with(prefix) && name.ends_with(".mp4"))
    return std::strtoull(name.c_str() + prefix.size(), nullptr, 10);
  if (name.starts_with("batch_")) return std::strtoull(name.c_str() + 6, nullptr, 10);
  return std::nullopt;
}

struct Found {
  uint64_t serial;
  fs::path path;
  bool frames;  // a BMP batch folder
};

std::vector<Found> pieces_of(const Note& note, const fs::path& work_dir) {
  std::vector<Found> found;
  for (const fs::path& dir : {note.output_dir, work_dir}) {
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(dir, ec)) {
      const std::string name = path_text(e.path().filename());
      const auto serial = serial_of(name, note.base_name);
      if (!serial) continue;
      const bool folder = e.is_directory(ec);
      if (folder != name.starts_with("batch_")) continue;
      found.push_back(Found{*serial, e.path(), folder});
    }
  }
  std::sort(found.begin(), found.end(),
            [](const Found& a, const Found& b) { return a.serial < b.serial; });
  return found;
}

// Everything of one recording made into one video; the error says why not.
Result<std::string> recover(const std::string& ffmpeg, const Note& note, const fs::path& work_dir) {
  const auto pieces = pieces_of(note, work_dir);
  std::vector<fs::path> videos;
  std::vector<fs::path> made;  // encoded here from batches: removed with the rest
  for (const auto& piece : pieces) {
    if (!piece.frames) {
      std::error_code ec;
      if (fs::file_size(piece.path, ec) > 0 && !ec) videos.push_back(piece.path);
      continue;
    }
    const auto part = work_dir / path_from_text(fmt::format("recovered_{:06}.mp4", piece.serial));
    auto encoded = encoder::encode_frames(ffmpeg, piece.path, note.fps, note.codec_args, part);
    if (!encoded) return make_error(encoded.error());
    videos.push_back(part);
    made.push_back(part);
  }
  if (videos.empty()) return std::string();
  const std::string stem =
      path_text(path_from_text(encoder::segment_file_name(note.base_name, note.segment)).stem());
  const fs::path output = note.output_dir / path_from_text(stem + "_recovered.mp4");
  // Joined as copies, so that the pieces stay until the video is whole.
  std::vector<fs::path> copies;
  for (size_t i = 0; i < videos.size(); ++i) {
    const auto copy = work_dir / path_from_text(fmt::format("joining_{:06}.mp4", i));
    // A stream cut off by the kill ends inside a fragment: a remux keeps what plays.
    if (auto r = encoder::remux_video(ffmpeg, videos[i], copy); !r) return make_error(r.error());
    copies.push_back(copy);
  }
  if (auto r = encoder::concat_videos(ffmpeg, copies, output); !r) return make_error(r.error());
  platform::hide_file(output, false);
  if (note.wav) {
    std::error_code ec;
    if (fs::exists(path_from_text(*note.wav), ec)) {
      auto merged =
          encoder::merge_audio_span(path_text(output), *note.wav, note.offset, std::nullopt);
      if (!merged)
        log::warn(target::kRecorder, "音频合并失败（保留无音频视频）: {}", merged.error());
    }
  }
  return path_text(output);
}

// Leftovers that no recording claims (no note: a stop that ended it, or a program from before
// notes) are only removed once nothing has touched them for this long, so that a recording just
// being set up, or one whose note has not been written yet, is never taken for one.
constexpr auto kLeftoverAge = std::chrono::hours(1);

bool untouched_for(const fs::path& path, fs::file_time_type now) {
  std::error_code ec;
  const auto when = fs::last_write_time(path, ec);
  return !ec && now - when > kLeftoverAge;
}

// Removes what ended recordings left that holds no picture of their own: the repeated last
// picture, empty frame folders, WAV files no note names. BMP batches stay: they may be picture
// that never reached a video.
void sweep_leftovers(const fs::path& temp_root, const std::vector<std::string>& claimed_wavs) {
  const auto now = fs::file_time_type::clock::now();
  std::error_code ec;
  std::vector<fs::path> folders, wavs;
  for (const auto& e : fs::directory_iterator(temp_root, ec)) {
    const std::string name = path_text(e.path().filename());
    if (e.is_directory(ec)) {
      if (!fs::exists(e.path() / path_from_text(kRecordingNote), ec)) folders.push_back(e.path());
    } else if (name.starts_with("audio_") && name.ends_with(".wav")) {
      wavs.push_back(e.path());
    }
  }
  for (const auto& folder : folders) {
    if (!untouched_for(folder, now)) continue;
    fs::remove(folder / path_from_text("last_frame.bmp"), ec);
    std::vector<fs::path> inside;
    for (const auto& e : fs::directory_iterator(folder, ec)) inside.push_back(e.path());
    // Only empty folders go (fs::remove refuses others), the recording's own last.
    for (const auto& path : inside)
      if (fs::is_directory(path, ec)) fs::remove(path, ec);
    fs::remove(folder, ec);
  }
  for (const auto& wav : wavs) {
    if (!untouched_for(wav, now)) continue;
    const std::string text = path_text(wav);
    if (std::find(claimed_wavs.begin(), claimed_wavs.end(), text) != claimed_wavs.end()) continue;
    fs::remove(wav, ec);
  }
}

}  // namespace

std::vector<std::string> recover_abandoned_recordings(const std::string& ffmpeg,
                                                      const fs::path& temp_root) {
  // The program's own recovery at its start may still be at work when a recording starts: two
  // of them would merge and remove the same pieces under each other.
  static std::mutex running;
  std::unique_lock lock(running, std::try_to_lock);
  if (!lock.owns_lock()) return {};
  std::vector<std::string> recovered;
  std::error_code ec;
  std::vector<fs::path> folders;
  for (const auto& e : fs::directory_iterator(temp_root, ec))
    if (e.is_directory(ec)) folders.push_back(e.path());
  std::vector<std::string> claimed_wavs;  // by recordings still running or kept for the user
  for (const auto& work_dir : folders) {
    const auto note = read_note(work_dir / path_from_text(kRecordingNote));
    if (note && note->wav) claimed_wavs.push_back(*note->wav);
    if (!note || note->owner == platform::current_process_id() ||
        platform::process_running(note->owner))
      continue;
    // Picture that a failed segment kept is the user's to take: such a folder stays whole.
    bool kept_picture = false;
    for (const auto& e : fs::directory_iterator(work_dir, ec))
      kept_picture =
          kept_picture || path_text(e.path().filename()).starts_with("unfinished_segment_");
    auto made = recover(ffmpeg, *note, work_dir);
    if (!made) {
      log::warn(target::kRecorder, "未能恢复上次中断的录制，文件保留在: {}: {}",
                path_text(work_dir), made.error());
      continue;
    }
    if (!made->empty()) {
      log::warn(target::kRecorder, "已恢复上次中断的录制: {}", *made);
      recovered.push_back(*made);
    }
    for (const auto& piece : pieces_of(*note, work_dir)) fs::remove_all(piece.path, ec);
    if (note->wav) fs::remove(path_from_text(*note->wav), ec);
    if (kept_picture) {
      fs::remove(work_dir / path_from_text(kRecordingNote), ec);
    } else {
      fs::remove_all(work_dir, ec);
    }
  }
  sweep_leftovers(temp_root, claimed_wavs);
  return recovered;
}

void recover_abandoned_recordings_in_background() {
  const auto ffmpeg = encoder::find_ffmpeg();
  if (!ffmpeg) return;
  const fs::path root = platform::temp_dir() / path_from_text("vidlark");
  auto started = platform::spawn_detached("vidlark-recover", [ffmpeg = *ffmpeg, root] {
    (void)recover_abandoned_recordings(ffmpeg, root);
  });
  if (!started) log::warn(target::kRecorder, "未能检查上次中断的录制: {}", started.error());
}

}  // namespace vidlark::recorder
