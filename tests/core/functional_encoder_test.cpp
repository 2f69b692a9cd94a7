// The encoder against the real ffmpeg: BMP frames become segment videos, sound is merged in,
// parts are joined; hostile folder and file names reach ffmpeg as plain names.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/log.h"
#include "common/targets.h"
#include "core/audio/wav_writer.h"
#include "core/encoder/copy_merge.h"
#include "core/encoder/encoder.h"
#include "core/encoder/mp4_index.h"
#include "platform/process.h"
#include "support/media.h"
#include "support/temp_dir.h"

namespace vidlark::encoder {
namespace {

namespace fs = std::filesystem;
using test::entries;
using test::probe;
using test::read_file;
using test::stream_of;
using test::TempDir;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::StartsWith;

// Names that a shell would take apart or act on.
const char* const kHostileNames[] = {
    "with space",
    "amp&semi;pipe|",
    "dquote\"inside",
    "$(touch marker)",
    "`touch marker`",
    "it's",
    "all of it 'x' \"y\" $(touch marker); touch marker & `touch marker`",
};

// Gives the tests a temporary folder and a log capture, and fails them, rather than skipping, when
// ffmpeg or ffprobe is absent. A fatal failure in SetUp keeps the test body from running.
class RealEncoder : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(test::real_ffmpeg().empty()) << "ffmpeg is needed on PATH";
    ASSERT_FALSE(test::real_ffprobe().empty()) << "ffprobe is needed on PATH";
  }

  // Fills in the settings an encode needs and creates both folders. A test that wants a folder
  // that cannot exist has to replace the path after this call.
  static void set_up(Encoder& enc, const fs::path& frames, const fs::path& out,
                     const std::string& codec = "h264", uint32_t fps = 10) {
    enc.frames_dir = frames;
    enc.output_dir = out;
    enc.ffmpeg_path = find_ffmpeg().value_or("ffmpeg");
    enc.codec_args = codec_args_for(codec);
    enc.base_name = "录屏_20250314_081502";
    enc.fps = fps;
    fs::create_directories(frames);
    fs::create_directories(out);
  }

  static void expect_video(const fs::path& file, const std::string& codec, int frames,
                           const std::string& rate) {
    auto info = probe(file);
    // A fatal assertion here returns only from this helper; the calling test carries on with the
    // failure recorded.
    ASSERT_TRUE(info) << "ffprobe cannot read " << file;
    const auto v = stream_of(*info, "video");
    ASSERT_TRUE(v.is_object()) << info->dump();
    EXPECT_EQ(v.value("codec_name", ""), codec);
    EXPECT_EQ(v.value("pix_fmt", ""), "yuv420p");
    // ffprobe reports this count as text, hence the comparison with a string. The empty default
    // makes a missing field fail like a wrong one.
    EXPECT_EQ(v.value("nb_read_frames", ""), std::to_string(frames));
    EXPECT_EQ(v.value("r_frame_rate", ""), rate);
    EXPECT_EQ(v.value("width", 0), 64);
  }

  TempDir root_;
  log::Capture logs_;
};

TEST_F(RealEncoder, FramesBecomeNumberedSegments) {
  // The second name is what ffprobe calls the codec: it reports H.265 as hevc.
  const std::pair<const char*, const char*> codecs[] = {{"h264", "h264"}, {"h265", "hevc"}};
  for (const auto& [codec, expected] : codecs) {
    SCOPED_TRACE(codec);
    const fs::path out = root_ / (std::string("out ") + codec);
    Encoder enc;
    set_up(enc, root_ / (std::string("frames ") + codec), out, codec);

    ASSERT_TRUE(test::make_bmp_frames(enc.frames_dir, 12));
    auto first = encode_segment(enc);
    ASSERT_TRUE(first.ok()) << first.error();
    EXPECT_EQ(*first, (out / "录屏_20250314_081502.mp4").string());
    expect_video(*first, expected, 12, "10/1");
    // A successful segment empties the frames folder but keeps the folder itself, so the next
    // batch can be written to the same place.
    EXPECT_TRUE(fs::is_directory(enc.frames_dir));
    EXPECT_THAT(entries(enc.frames_dir), IsEmpty());

    // The same Encoder encodes again. Its second file gets the suffix _seg2 while the first
    // carries none, and 7 frames rather than 19 show that the first batch is not encoded twice.
    ASSERT_TRUE(test::make_bmp_frames(enc.frames_dir, 7));
    auto second = encode_segment(enc);
    ASSERT_TRUE(second.ok()) << second.error();
    EXPECT_EQ(*second, (out / "录屏_20250314_081502_seg2.mp4").string());
    expect_video(*second, expected, 7, "10/1");
    // An exact listing, so a leftover temporary file in the output folder would fail here too.
    EXPECT_THAT(entries(out),
                ElementsAre("录屏_20250314_081502.mp4", "录屏_20250314_081502_seg2.mp4"));
  }
}

TEST_F(RealEncoder, FailedEncodeKeepsTheFrames) {
  // An output folder below a plain file cannot exist.
  test::write_file(root_ / "plain", "");
  Encoder enc;
  set_up(enc, root_ / "frames", root_ / "out");
  // Replaced after set_up, which would otherwise try to create this folder and throw.
  enc.output_dir = root_ / "plain" / "out";
  ASSERT_TRUE(test::make_bmp_frames(enc.frames_dir, 5));
  auto r = encode_segment(enc);
  ASSERT_FALSE(r.ok());
  EXPECT_THAT(r.error(), StartsWith("FFmpeg 编码失败: "));
  // The prefix alone is not enough; some reason has to follow it.
  EXPECT_GT(r.error().size(), std::string("FFmpeg 编码失败: ").size());
  // The error names the cause, ffmpeg's last lines, not its version banner; the log keeps all.
  const std::string err = r.error().substr(std::string("FFmpeg 编码失败: ").size());
  EXPECT_THAT(err, Not(HasSubstr("ffmpeg version")));
  EXPECT_THAT(err, HasSubstr("Not a directory"));
  bool logged = false;
  // Unlike the returned error, the log entry begins with ffmpeg's banner and also holds the cause,
  // so one record has to match on both.
  for (const auto& rec : logs_.records())
    if (rec.level == log::Level::Warn &&
        rec.message.rfind("FFmpeg 分段编码失败: ffmpeg version", 0) == 0 &&
        rec.message.find("Not a directory") != std::string::npos)
      logged = true;
  EXPECT_TRUE(logged);
  // This is the opposite of the successful case: all five frames remain, so the recorded pictures
  // are not lost with the failed encode.
  EXPECT_EQ(entries(enc.frames_dir).size(), 5u);
}

// An empty frames folder is reported as an ordinary encoding error, and no partial video is left
// in the output folder.
TEST_F(RealEncoder, NoFramesIsAFailedEncode) {
  Encoder enc;
  set_up(enc, root_ / "frames", root_ / "out");
  auto r = encode_segment(enc);
  ASSERT_FALSE(r.ok());
  EXPECT_THAT(r.error(), StartsWith("FFmpeg 编码失败: "));
  EXPECT_THAT(entries(root_ / "out"), IsEmpty());
}

TEST_F(RealEncoder, HostileNamesAreJustNames) {
  // A command hidden in a name would create its marker in the working directory. Moving that to
  // the test's folder puts the marker where the last check looks, and keeps it out of the folder
  // the tests were started from.
  test::ScopedCwd cwd(root_.path());
  // Each name is used for folders, the base name, the sound file and the parts to join, so it
  // passes through encoding, merging and joining. None contains a slash, so each stays a single
  // path component.
  for (const std::string name : kHostileNames) {
    SCOPED_TRACE(name);
    const fs::path base = root_ / name;
    Encoder enc;
    set_up(enc, base / (name + " frames"), base / (name + " out"));
    enc.base_name = name;
    ASSERT_TRUE(test::make_bmp_frames(enc.frames_dir, 4));
    auto seg = encode_segment(enc);
    ASSERT_TRUE(seg.ok()) << seg.error();
    EXPECT_EQ(*seg, (enc.output_dir / (name + ".mp4")).string());
    expect_video(*seg, "h264", 4, "10/1");

    const fs::path wav = base / (name + ".wav");
    ASSERT_TRUE(test::make_wav(wav, 1));
    auto merged = merge_audio(*seg, wav.string());
    ASSERT_TRUE(merged.ok()) << merged.error();
    auto info = probe(*seg);
    ASSERT_TRUE(info);
    EXPECT_EQ(stream_of(*info, "audio").value("codec_name", ""), "aac");

    // encode_segment removed the earlier frames, so three new ones are made. encode_frames leaves
    // them in place, which lets both parts use the same three and gives 3 + 3 = 6 in the joined
    // file.
    ASSERT_TRUE(test::make_bmp_frames(enc.frames_dir, 3));
    const fs::path part1 = base / (name + " part1.mp4");
    const fs::path part2 = base / (name + " part2.mp4");
    ASSERT_TRUE(encode_frames(enc.ffmpeg_path, enc.frames_dir, 10, enc.codec_args, part1).ok());
    ASSERT_TRUE(encode_frames(enc.ffmpeg_path, enc.frames_dir, 10, enc.codec_args, part2).ok());
    const fs::path joined = base / (name + " joined.mp4");
    auto cat = concat_videos(enc.ffmpeg_path, {part1, part2}, joined);
    ASSERT_TRUE(cat.ok()) << cat.error();
    auto joined_info = probe(joined);
    ASSERT_TRUE(joined_info);
    EXPECT_EQ(stream_of(*joined_info, "video").value("nb_read_frames", ""), "6");
  }
  EXPECT_FALSE(fs::exists(root_ / "marker")) << "a name was run as a command";
}

TEST_F(RealEncoder, MergeAddsAacAndCopiesTheVideo) {
  const fs::path out = root_ / "out";
  fs::create_directories(out);
  const fs::path video = out / "录屏_20250314_081502_seg3.mp4";
  const fs::path wav = root_ / "audio.wav";
  ASSERT_TRUE(test::make_video(video, 20, 10));
  ASSERT_TRUE(test::make_wav(wav, 3));
  auto before = probe(video);
  ASSERT_TRUE(before);

  // The merged file takes over the video's own path, which is why the second probe reads the same
  // name.
  auto r = merge_audio(video.string(), wav.string());
  ASSERT_TRUE(r.ok()) << r.error();
  // Only the one name may remain: the .merged.mp4 file that the log line below mentions has to be
  // gone from the folder by now.
  EXPECT_THAT(entries(out), ElementsAre("录屏_20250314_081502_seg3.mp4"));
  EXPECT_TRUE(fs::exists(wav)) << "the caller deletes the WAV file";
  auto after = probe(video);
  ASSERT_TRUE(after);
  EXPECT_EQ(test::stream_count(*after, "video"), 1);
  EXPECT_EQ(test::stream_count(*after, "audio"), 1);
  EXPECT_EQ(stream_of(*after, "audio").value("codec_name", ""), "aac");
  const auto v0 = stream_of(*before, "video");
  const auto v1 = stream_of(*after, "video");
  // Same codec, frame count, frame rate and bit rate before and after: a video that had been
  // encoded again would hardly keep its bit rate.
  for (const char* key : {"codec_name", "nb_read_frames", "r_frame_rate", "bit_rate"})
    EXPECT_EQ(v1.value(key, ""), v0.value(key, "")) << key;
  EXPECT_TRUE(logs_.contains_message("音频合并完成: " +
                                     (out / "录屏_20250314_081502_seg3.merged.mp4").string()));
}

TEST_F(RealEncoder, FailedMergeLeavesTheVideoUntouched) {
  const fs::path video = root_ / "v.mp4";
  ASSERT_TRUE(test::make_video(video, 10, 10));
  // The whole file is kept in memory so that a failed merge can be compared byte for byte, not
  // merely by whether the video still plays.
  const std::string bytes = read_file(video);
  const fs::path empty_wav = root_ / "empty.wav";
  test::write_file(empty_wav, "");
  // Two different failures: a file that cannot be opened, and one that opens but has no WAV header
  // to read.
  for (const fs::path& wav : {root_ / "missing.wav", empty_wav}) {
    SCOPED_TRACE(wav);
    auto r = merge_audio(video.string(), wav.string());
    ASSERT_FALSE(r.ok());
    EXPECT_THAT(r.error(), StartsWith("音频合并失败: "));
    EXPECT_EQ(read_file(video), bytes);
  }
}

TEST_F(RealEncoder, MergeSpanTakesTheRequestedStretch) {
  // One silent second, then a tone: where the merged sound starts shows which stretch was taken.
  const fs::path wav = root_ / "a.wav";
  ASSERT_TRUE(test::make_silence_then_tone(wav, 1.0, 4.0));
  struct Case {
    double offset;
    std::optional<double> duration;
    bool starts_loud;
    double audio_seconds;
  };
  // An offset of 1.0 lands on the tone and starts loud. An offset of 0.5 still has half a second
  // of silence ahead. Without a duration the sound runs to the end of the 3 second picture (30
  // frames at 10 per second).
  const Case cases[] = {
      {1.0, 1.5, true, 1.5}, {0.0, 2.0, false, 2.0}, {0.5, std::nullopt, false, 3.0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.offset);
    const fs::path video = root_ / "v.mp4";
    // Made again for each case, because the merge before it has already put sound into this file.
    ASSERT_TRUE(test::make_video(video, 30, 10));
    auto r = merge_audio_span(video.string(), wav.string(), c.offset, c.duration);
    ASSERT_TRUE(r.ok()) << r.error();
    auto info = probe(video);
    ASSERT_TRUE(info);
    const auto a = stream_of(*info, "audio");
    ASSERT_TRUE(a.is_object());
    EXPECT_NEAR(std::stod(a.value("duration", "0")), c.audio_seconds, 0.15);
    // Looks only at the very beginning, well inside the half second of silence that the third case
    // starts with. The limits of -20 and -60 dB leave a wide gap between tone and silence.
    auto loudest = test::max_volume(video, 0.05, 0.3);
    ASSERT_TRUE(loudest);
    if (c.starts_loud) {
      EXPECT_GT(*loudest, -20.0);
    } else {
      EXPECT_LT(*loudest, -60.0);
    }
  }
}

TEST_F(RealEncoder, LessSoundThanPictureNeverShortensTheVideo) {
  struct Case {
    const char* name;
    double wav_seconds;  // 0: a WAV file with a header and no samples
    double offset;
    bool merged;
  };
  // The picture lasts 5 seconds. The first two cases leave 2.0 and 6.0 - 4.5 = 1.5 seconds of
  // sound to merge. The last two leave none: one file has no samples, the other ends at 3.0,
  // before the stretch begins at 3.5.
  const Case cases[] = {
      {"sound stopped early", 2.0, 0, true},
      {"sound ends inside the stretch", 6.0, 4.5, true},
      {"header only", 0, 0, false},
      {"sound ended before the stretch", 3.0, 3.5, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path video = root_ / "v.mp4";
    const fs::path wav = root_ / "a.wav";
    ASSERT_TRUE(test::make_video(video, 50, 10));
    if (c.wav_seconds > 0) {
      ASSERT_TRUE(test::make_wav(wav, c.wav_seconds));
    } else {
      test::write_file(wav, audio::WavWriter::header(2, 48000));
    }
    const std::string silent = read_file(video);
    auto r = merge_audio_span(video.string(), wav.string(), c.offset, 5.0);
    // Having no sound to add is a success with merged set to false, not an error, so callers have
    // to look at both.
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(r->merged, c.merged);
    auto info = probe(video);
    ASSERT_TRUE(info);
    const auto v = stream_of(*info, "video");
    EXPECT_EQ(v.value("nb_read_frames", ""), "50");
    EXPECT_NEAR(std::stod(v.value("duration", "0")), 5.0, 0.01);
    if (c.merged) {
      // The sound runs as long as the picture, silence after what was recorded.
      EXPECT_NEAR(std::stod(stream_of(*info, "audio").value("duration", "0")), 5.0, 0.1);
      // Reports the recorded sound without the silence added after it: 2.0 and 1.5 seconds here,
      // although the audio stream itself lasts 5.
      EXPECT_NEAR(r->sound_seconds, std::min(5.0, c.wav_seconds - c.offset), 0.01);
    } else {
      // With nothing to merge the video is not rewritten at all, so its bytes are identical.
      EXPECT_EQ(read_file(video), silent);
    }
    EXPECT_TRUE(fs::exists(wav));
  }
}

TEST_F(RealEncoder, AReadySoundStreamIsCopiedInAndNeverShortensTheVideo) {
  // The recording's sound as AAC, 3 s of tone; the video 5 s.
  const fs::path wav = root_ / "a.wav";
  const fs::path sound = root_ / "sound.m4a";
  ASSERT_TRUE(test::make_wav(wav, 3.0));
  auto made = platform::run_process({test::real_ffmpeg(), "-v", "error", "-y", "-i", wav.string(),
                                     "-c:a", "aac", sound.string()});
  ASSERT_TRUE(made && made->exit_code == 0);
  struct Case {
    const char* name;
    double offset;
    bool merged;
    double audio_seconds;
  };
  // Here the sound is not filled up with silence, as it is for a WAV file: it keeps its own
  // length, 3.0 seconds, or 3.0 - 1.0 = 2.0 from the later offset. At 3.5 the sound is already
  // over.
  const Case cases[] = {
      {"sound shorter than the picture", 0, true, 3.0},
      {"the stretch starts inside the sound", 1.0, true, 2.0},
      {"no sound for the stretch", 3.5, false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path video = root_ / "v.mp4";
    ASSERT_TRUE(test::make_video(video, 50, 10));
    const std::string silent = read_file(video);
    // The 3.0 is the length of the sound file, followed by where the stretch starts and how long
    // it lasts.
    auto r = merge_encoded_sound(video.string(), sound, 3.0, c.offset, 5.0);
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(r->merged, c.merged);
    auto info = probe(video);
    ASSERT_TRUE(info);
    EXPECT_EQ(stream_of(*info, "video").value("nb_read_frames", ""), "50");
    if (c.merged) {
      EXPECT_EQ(stream_of(*info, "audio").value("codec_name", ""), "aac");
      EXPECT_NEAR(std::stod(stream_of(*info, "audio").value("duration", "0")), c.audio_seconds,
                  0.1);
    } else {
      EXPECT_EQ(read_file(video), silent);
    }
  }
}

// Whether the log shows a merge command line holding `word`.
bool merge_ran_with(const log::Capture& logs, const std::string& word) {
  // Both conditions must hold for the same record, so a word that appears elsewhere in the log
  // does not count as a merge option.
  for (const auto& r : logs.records())
    if (r.message.starts_with("合并音频 CMD: ") && r.message.find(word) != std::string::npos)
      return true;
  return false;
}

// Whether the log has a line starting with `start`.
bool said(const log::Capture& logs, const std::string& start) {
  for (const auto& r : logs.records())
    if (r.message.starts_with(start)) return true;
  return false;
}

// Index of the first box of `type` among a file's top-level boxes; the count when it has none.
size_t box_at(const std::vector<std::string>& boxes, const std::string& type) {
  // Returning the count for a missing type makes the comparisons below work: a missing moov can
  // never be less than mdat, and an index equal to the count proves that no such box exists.
  return static_cast<size_t>(std::find(boxes.begin(), boxes.end(), type) - boxes.begin());
}

TEST_F(RealEncoder, TheIndexTellsFramesAndSoundAndACutFileIsRefused) {
  const fs::path fragmented = root_ / "fragmented.mp4";
  const fs::path plain = root_ / "plain.mp4";
  const fs::path sound = root_ / "sound.m4a";
  const fs::path both = root_ / "both.mp4";
  ASSERT_TRUE(test::make_fragmented_video(fragmented, 95, 30));
  ASSERT_TRUE(test::make_video(plain, 40, 10));
  ASSERT_TRUE(test::make_aac(sound, 2));
  auto made = platform::run_process({test::real_ffmpeg(), "-v", "error", "-y", "-i",
                                     fragmented.string(), "-i", sound.string(), "-c", "copy",
                                     "-movflags", "+faststart", both.string()});
  ASSERT_TRUE(made && made->exit_code == 0);
  struct Case {
    fs::path file;
    uint64_t frames;
    bool sound;
    bool index_first;
    bool fragmented;
  };
  // The four files separate the properties from each other. A fragmented file has its index in
  // front but is not a finished plain file, ordinary output has the index at the end, and the
  // +faststart copy has it in front without fragments. The sound file has 0 video frames.
  const Case cases[] = {
      {fragmented, 95, false, true, true},
      {plain, 40, false, false, false},
      {sound, 0, true, false, false},
      {both, 95, true, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file.filename().string());
    auto index = read_mp4_index(c.file);
    ASSERT_TRUE(index.ok()) << index.error();
    EXPECT_EQ(index->video_frames, c.frames);
    EXPECT_EQ(index->sound_packets > 0, c.sound);
    EXPECT_EQ(index->index_first, c.index_first);
    EXPECT_EQ(index->fragmented, c.fragmented);
    // In a whole file the bytes that the index accounts for match the media bytes present.
    EXPECT_EQ(index->sample_bytes, index->media_bytes);
    if (c.sound) {
      auto info = probe(c.file);
      ASSERT_TRUE(info);
      // ffprobe's own count for the audio stream serves as an independent reference; it is text,
      // so the number is converted for the comparison.
      EXPECT_EQ(std::to_string(index->sound_packets),
                stream_of(*info, "audio").value("nb_frames", ""));
    }
  }
  // Cut anywhere after its index (a full disk, a killed muxer), or no MP4 at all.
  const std::string whole = read_file(both);
  const fs::path cut = root_ / "cut.mp4";
  // One byte short, half the file, and a stub of 20 bytes. The typed 20 gives the braced list a
  // single element type, which the loop needs.
  for (const size_t keep : {whole.size() - 1, whole.size() / 2, size_t{20}}) {
    test::write_file(cut, whole.substr(0, keep));
    EXPECT_FALSE(read_mp4_index(cut).ok()) << keep << " of " << whole.size() << " bytes";
  }
  test::write_file(cut, "not a video at all");
  EXPECT_FALSE(read_mp4_index(cut).ok());
  EXPECT_FALSE(read_mp4_index(root_ / "missing.mp4").ok());
}

TEST_F(RealEncoder, TheStopsMergeWritesTheIndexInFrontInOnePassWithEveryFrame) {
  // The stream's fragmented video and the recording's AAC of the same length, as at the stop:
  // a short recording and one of eight minutes, whose index is some hundred kB.
  const std::pair<const char*, int> lengths[] = {{"10 s", 10}, {"8 min", 480}};
  for (const auto& [name, seconds] : lengths) {
    SCOPED_TRACE(name);
    // Both lengths share one log capture. Without this, lines from the short recording could
    // satisfy or break the checks for the long one.
    logs_.clear();
    const fs::path video = root_ / "v.mp4";
    const fs::path sound = root_ / "sound.m4a";
    const int frames = 30 * seconds;
    ASSERT_TRUE(test::make_fragmented_video(video, frames, 30));
    ASSERT_TRUE(test::make_aac(sound, seconds));
    auto r = merge_encoded_sound(video.string(), sound, seconds, 0, seconds);
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_TRUE(r->merged);
    // Which path runs depends on whether copying inside the process is available. Otherwise ffmpeg
    // runs with -moov_size, which reserves room at the front so the index can be put there without
    // moving the media data.
    if (copy_merge_available()) {
      EXPECT_TRUE(said(logs_, "合并音频（进程内复制）: "));
    } else {
      EXPECT_TRUE(merge_ran_with(logs_, "-moov_size"));
    }
    EXPECT_FALSE(merge_ran_with(logs_, "+faststart")) << "the file was written twice";
    // This line would tell of a merge inside the process that did not succeed, so the right result
    // must not have come from a fallback.
    EXPECT_FALSE(said(logs_, "进程内合并未成功"));
    const auto boxes = test::top_level_boxes(video);
    EXPECT_LT(box_at(boxes, "moov"), box_at(boxes, "mdat")) << ::testing::PrintToString(boxes);
    // An index equal to the number of boxes means that no moof was found.
    EXPECT_EQ(box_at(boxes, "moof"), boxes.size()) << "still fragmented";
    auto info = probe(video);
    ASSERT_TRUE(info);
    EXPECT_EQ(stream_of(*info, "video").value("nb_read_frames", ""), std::to_string(frames));
    EXPECT_EQ(stream_of(*info, "audio").value("codec_name", ""), "aac");
    EXPECT_NEAR(std::stod(stream_of(*info, "audio").value("duration", "0")), seconds, 0.1);
    // The intermediate file must not stay behind next to the finished video.
    EXPECT_FALSE(fs::exists(merged_path_for(video)));
  }
}

TEST_F(RealEncoder, TooLittleRoomForTheIndexFallsBackToMovingItAfterwards) {
  const fs::path video = root_ / "v.mp4";
  const fs::path sound = root_ / "sound.m4a";
  const fs::path merged = merged_path_for(video);
  ASSERT_TRUE(test::make_fragmented_video(video, 90, 30));
  ASSERT_TRUE(test::make_aac(sound, 3));
  // Checks the index position, all 90 frames and the sound of one output. Its fatal assertion
  // leaves only the lambda.
  auto expect_whole = [&](const fs::path& file) {
    const auto boxes = test::top_level_boxes(file);
    EXPECT_LT(box_at(boxes, "moov"), box_at(boxes, "mdat")) << ::testing::PrintToString(boxes);
    auto info = probe(file);
    ASSERT_TRUE(info);
    EXPECT_EQ(stream_of(*info, "video").value("nb_read_frames", ""), "90");
    EXPECT_EQ(stream_of(*info, "audio").value("codec_name", ""), "aac");
  };
  if (copy_merge_available()) {
    // In this process: a room too small fails; none means the index is moved afterwards.
    const std::pair<const char*, std::optional<uint64_t>> rooms[] = {
        {"reserved", index_room(90, 200)}, {"moved", std::nullopt}, {"too small", 200}};
    // copy_merge writes to the separate merged path and does not replace the video, so the three
    // runs can share their inputs. Removing the output first keeps one run's file from being taken
    // for the next one's.
    for (const auto& [name, room] : rooms) {
      SCOPED_TRACE(name);
      fs::remove(merged);
      auto r = copy_merge(video, sound, 0, 3, merged, room);
      // 200 bytes cannot hold the index for 90 frames and the sound, so this run has to report an
      // error rather than leave a file that cannot be played.
      if (room && *room == 200) {
        EXPECT_FALSE(r.ok());
      } else {
        ASSERT_TRUE(r.ok()) << r.error();
        expect_whole(merged);
      }
    }
  }
  // ffmpeg's own run, given almost no room: it fails at the end of the file, which it still
  // calls a success.
  const fs::path bin = root_ / "bin";
  fs::create_directories(bin);
  // The script rebuilds its argument list: it appends each argument again, puts 200 in place of
  // whatever follows -moov_size, then drops the n originals. So "-moov_size 5000 out" grows to six
  // words and ends as "-moov_size 200 out". Quoting keeps names with spaces whole, and a run
  // without that option passes through unchanged.
  const fs::path wrapper =
      test::write_script(bin, "ffmpeg",
                         "n=$#\nprev=\nfor a do\n"
                         "  if [ \"$prev\" = -moov_size ]; then set -- \"$@\" 200; "
                         "else set -- \"$@\" \"$a\"; fi\n"
                         "  prev=$a\ndone\nshift $n\nexec '" +
                             test::real_ffmpeg() + "' \"$@\"");
  // The loop above may have left a good file here, which would hide a failure of the run below.
  fs::remove(merged);
  // Asks for a sensible room, which the wrapper cuts to 200 bytes. Since ffmpeg still reports
  // success, the shortage can only be noticed by looking at more than its exit code.
  auto r =
      merge_sound_by_ffmpeg(wrapper.string(), video.string(), sound, 0, 3, index_room(90, 200), 90);
  ASSERT_TRUE(r.ok()) << r.error();
  // Both options must appear: the first run reserves room, and after the shortage is logged a
  // second run moves the index afterwards.
  EXPECT_TRUE(merge_ran_with(logs_, "-moov_size"));
  EXPECT_TRUE(merge_ran_with(logs_, "+faststart"));
  EXPECT_TRUE(said(logs_, "预留的索引空间不足"));
  expect_whole(merged);
}

// encode_frames and concat_videos treat their inputs differently: the frames stay after encoding,
// while the parts are deleted once they are joined.
TEST_F(RealEncoder, EncodeFramesLeavesTheFramesAndConcatSumsTheParts) {
  const fs::path frames = root_ / "frames";
  const std::string ffmpeg = find_ffmpeg().value_or("ffmpeg");
  const auto args = codec_args_for("h264");
  ASSERT_TRUE(test::make_bmp_frames(frames, 12));
  ASSERT_TRUE(encode_frames(ffmpeg, frames, 10, args, root_ / "p1.mp4").ok());
  EXPECT_EQ(entries(frames).size(), 12u);
  // The 12 frames are still there, so they are cleared by hand; otherwise leftovers could end up
  // in the second part and spoil the sum 12 + 7 = 19.
  fs::remove_all(frames);
  ASSERT_TRUE(test::make_bmp_frames(frames, 7));
  ASSERT_TRUE(encode_frames(ffmpeg, frames, 10, args, root_ / "p2.mp4").ok());

  auto r = concat_videos(ffmpeg, {root_ / "p1.mp4", root_ / "p2.mp4"}, root_ / "joined.mp4");
  ASSERT_TRUE(r.ok()) << r.error();
  expect_video(root_ / "joined.mp4", "h264", 19, "10/1");
  EXPECT_FALSE(fs::exists(root_ / "p1.mp4"));
  EXPECT_FALSE(fs::exists(root_ / "p2.mp4"));

  // A frames folder that does not exist gives the same error prefix as any other failed encode,
  // not an exception.
  auto missing = encode_frames(ffmpeg, root_ / "nothing", 10, args, root_ / "x.mp4");
  ASSERT_FALSE(missing.ok());
  EXPECT_THAT(missing.error(), StartsWith("FFmpeg 编码失败: "));
}

}  // namespace
}  // namespace vidlark::encoder
