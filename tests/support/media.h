#pragma once
// Media fixtures made with the real ffmpeg, inspection with the real ffprobe, and control of the
// search path for tests that need ffmpeg missing or replaced.
//
// The ffmpeg and ffprobe used here are looked up once, on first use; call a helper before a test
// empties PATH if it needs media.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/temp_dir.h"

namespace vidlark::test {

// Absolute paths of the real tools; empty when they are not installed.
const std::string& real_ffmpeg();
const std::string& real_ffprobe();

// `count` 24-bit BMP files frame_000000.bmp... of a test pattern in `dir` (created if missing).
::testing::AssertionResult make_bmp_frames(const std::filesystem::path& dir, int count,
                                           int width = 64, int height = 48);

// An H.264 MP4 test pattern of `frames` frames at `fps`.
::testing::AssertionResult make_video(const std::filesystem::path& file, int frames, int fps = 10,
                                      int width = 64, int height = 48);

// The same as the recorder's stream writes it: fragmented MP4, a keyframe every two seconds.
::testing::AssertionResult make_fragmented_video(const std::filesystem::path& file, int frames,
                                                 int fps = 30, int width = 64, int height = 48);

// `seconds` of a 1 kHz tone as AAC in MP4 (the index at the end), as the recorder's sound
// stream makes it.
::testing::AssertionResult make_aac(const std::filesystem::path& file, double seconds);

// The types of a file's top-level boxes in order ("ftyp", "moov", "mdat"...); empty when it
// cannot be read. A box that runs past the end shows as "cut".
std::vector<std::string> top_level_boxes(const std::filesystem::path& file);

// A 16-bit PCM WAV file of a 1 kHz tone.
::testing::AssertionResult make_wav(const std::filesystem::path& file, double seconds,
                                    int sample_rate = 44100);

// A WAV file that is silent for `silent_seconds` and then a 1 kHz tone up to `total_seconds`.
::testing::AssertionResult make_silence_then_tone(const std::filesystem::path& file,
                                                  double silent_seconds, double total_seconds);

// The loudest sample (dBFS, ffmpeg's volumedetect) of the first audio stream between `start` and
// start + `length` seconds; none when ffmpeg fails.
std::optional<double> max_volume(const std::filesystem::path& file, double start, double length);

// ffprobe's JSON (-show_streams -show_format, frames counted); none when ffprobe fails.
std::optional<nlohmann::json> probe(const std::filesystem::path& file);

// The first stream of the given codec_type ("video", "audio") in a probe result; null if none.
nlohmann::json stream_of(const nlohmann::json& probed, const std::string& codec_type);
int stream_count(const nlohmann::json& probed, const std::string& codec_type);

// Names of the entries of a folder, sorted.
std::vector<std::string> entries(const std::filesystem::path& dir);

// An executable shell script `dir`/`name` with the given body after the "#!/bin/sh" line.
std::filesystem::path write_script(const std::filesystem::path& dir, const std::string& name,
                                   const std::string& body);

// PATH set to exactly `dirs` (none: an empty folder of its own, so nothing is found) while the
// object lives.
class ScopedPath {
 public:
  explicit ScopedPath(const std::vector<std::filesystem::path>& dirs = {});

 private:
  TempDir empty_;
  ScopedEnv env_;
};

// The working folder changed while the object lives.
class ScopedCwd {
 public:
  explicit ScopedCwd(const std::filesystem::path& dir);
  ~ScopedCwd();
  ScopedCwd(const ScopedCwd&) = delete;
  ScopedCwd& operator=(const ScopedCwd&) = delete;

 private:
  std::filesystem::path old_;
};

}  // namespace vidlark::test
