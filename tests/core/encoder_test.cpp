// The encoder's command lines, names, lookup and error paths, with a stand-in ffmpeg script
// that records the arguments it was given.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/log.h"
#include "common/targets.h"
#include "core/audio/wav_writer.h"
#include "core/encoder/encoder.h"
#include "support/media.h"
#include "support/temp_dir.h"

namespace vidlark::encoder {
namespace {

namespace fs = std::filesystem;
using test::read_file;
using test::ScopedPath;
using test::TempDir;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// A final newline adds no empty last element, but empty lines in between are kept: "a\n\nb\n"
// gives "a", "" and "b". An argument that itself holds a newline would come back as two.
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i < text.size()) {
    size_t j = text.find('\n', i);
    if (j == std::string::npos) j = text.size();
    out.push_back(text.substr(i, j - i));
    i = j + 1;
  }
  return out;
}

// Matching is exact, with no trimming or case folding, and whatever does not match, empty text
// included, falls back to libx264.
TEST(CodecArgs, OnlyExactH265SelectsLibx265) {
  const std::string x264 = "-c:v libx264 -preset ultrafast";
  const std::string x265 = "-c:v libx265 -preset ultrafast";
  const std::pair<const char*, std::string> cases[] = {
      {"h265", x265},  {"h264", x264}, {"H265", x264}, {"hevc", x264},
      {"h265 ", x264}, {"", x264},     {"x265", x264},
  };
  for (const auto& [codec, args] : cases) EXPECT_EQ(codec_args_for(codec), args) << codec;
}

// With a room given, -moov_size reserves that many bytes for the index at the front of the file;
// without one, +faststart moves the index there once the file is written. An offset of 0 leaves
// out -ss. The last check passes the samples as two counts, so 1000 becomes 333 and 667 and needs
// at least 32768 + 44000 = 76768 bytes.
TEST(CommandLines, TheStopsMergeReservesTheIndexRoomOrMovesTheIndexAfterwards) {
  const std::vector<std::string> reserved = {"ffmpeg",
                                             "-y",
                                             "-i",
                                             "/o/a b.mp4",
                                             "-t",
                                             "12.5",
                                             "-i",
                                             "/t/sound.m4a",
                                             "-map",
                                             "0:v:0",
                                             "-map",
                                             "1:a:0",
                                             "-c:v",
                                             "copy",
                                             "-c:a",
                                             "copy",
                                             "-moov_size",
                                             "65536",
                                             "/o/a b.merged.mp4"};
  EXPECT_EQ(merge_sound_command("ffmpeg", "/o/a b.mp4", "/t/sound.m4a", 0, 12.5, 65536).argv(),
            reserved);
  // Small numbers must be written in plain decimals: 0.00001, not the 1e-05 that default stream
  // formatting gives.
  const auto moved = merge_sound_command("ffmpeg", "/o/v.mp4", "/t/s.m4a", 61.25, 0.00001, {});
  EXPECT_EQ(moved.text(),
            "ffmpeg -y -i \"/o/v.mp4\" -ss 61.25 -t 0.00001 -i \"/t/s.m4a\" -map 0:v:0 -map 1:a:0 "
            "-c:v copy -c:a copy -movflags +faststart \"/o/v.merged.mp4\"");
  // Enough for the biggest index a sample can need, whatever the length.
  for (const uint64_t samples : {0ull, 1000ull, 1'000'000ull})
    EXPECT_GE(index_room(samples / 3, samples - samples / 3), 32768 + 44 * samples);
}

// text() is the readable form with paths in quotes, as found in the "FFmpeg CMD" log message,
// while argv() holds the bare arguments the program receives. In the merges, -ss and -t stand
// before the second -i and so apply to the sound alone. An offset of 0 drops -ss, and 30.0 is
// written as 30.
TEST(CommandLines, TextAndArgvDescribeTheSameRun) {
  struct Case {
    CommandLine cmd;
    std::string text;
    std::vector<std::string> argv;
  };
  const Case cases[] = {
      {segment_command("/usr/bin/ffmpeg", "/t/my frames", 30, "-c:v libx264 -preset ultrafast",
                       "/o/录屏_20250314_081502.mp4"),
       "/usr/bin/ffmpeg -y -framerate 30 -i \"/t/my frames/frame_%06d.bmp\" -c:v libx264 -preset "
       "ultrafast -pix_fmt yuv420p \"/o/录屏_20250314_081502.mp4\"",
       {"/usr/bin/ffmpeg", "-y", "-framerate", "30", "-i", "/t/my frames/frame_%06d.bmp", "-c:v",
        "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p", "/o/录屏_20250314_081502.mp4"}},
      // The sound is padded to the picture's length; no "-shortest", which cut the picture to
      // the sound whenever there was less sound.
      {merge_command("ffmpeg", "/o/a b.mp4", "/t/audio_1.wav", "/o/a b.merged.mp4", 12.5),
       "ffmpeg -y -i \"/o/a b.mp4\" -i \"/t/audio_1.wav\" -c:v copy -c:a aac "
       "-af apad=whole_dur=12.5 \"/o/a b.merged.mp4\"",
       {"ffmpeg", "-y", "-i", "/o/a b.mp4", "-i", "/t/audio_1.wav", "-c:v", "copy", "-c:a", "aac",
        "-af", "apad=whole_dur=12.5", "/o/a b.merged.mp4"}},
      {merge_command("ffmpeg", "/o/v.mp4", "/t/a.wav", "/o/v.merged.mp4", 0.00001, 61.25, 0.00001),
       "ffmpeg -y -i \"/o/v.mp4\" -ss 61.25 -t 0.00001 -i \"/t/a.wav\" -c:v copy -c:a aac "
       "-af apad=whole_dur=0.00001 \"/o/v.merged.mp4\"",
       {"ffmpeg", "-y", "-i", "/o/v.mp4", "-ss", "61.25", "-t", "0.00001", "-i", "/t/a.wav", "-c:v",
        "copy", "-c:a", "aac", "-af", "apad=whole_dur=0.00001", "/o/v.merged.mp4"}},
      {merge_command("ffmpeg", "/o/v.mp4", "/t/a.wav", "/o/v.merged.mp4", 30.0, 0, 30.0),
       "ffmpeg -y -i \"/o/v.mp4\" -t 30 -i \"/t/a.wav\" -c:v copy -c:a aac "
       "-af apad=whole_dur=30 \"/o/v.merged.mp4\"",
       {"ffmpeg", "-y", "-i", "/o/v.mp4", "-t", "30", "-i", "/t/a.wav", "-c:v", "copy", "-c:a",
        "aac", "-af", "apad=whole_dur=30", "/o/v.merged.mp4"}},
      {probe_command("ffmpeg", "/o/a b.mp4"),
       "ffmpeg -nostdin -hide_banner -progress pipe:1 -i \"/o/a b.mp4\" -map 0:v:0 -c copy -f "
       "null -",
       {"ffmpeg", "-nostdin", "-hide_banner", "-progress", "pipe:1", "-i", "/o/a b.mp4", "-map",
        "0:v:0", "-c", "copy", "-f", "null", "-"}},
      {concat_command("ffmpeg", "/t/list.txt", "/o/out.mp4"),
       "ffmpeg -y -f concat -safe 0 -i \"/t/list.txt\" -c copy \"/o/out.mp4\"",
       {"ffmpeg", "-y", "-f", "concat", "-safe", "0", "-i", "/t/list.txt", "-c", "copy",
        "/o/out.mp4"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.cmd.text(), c.text);
    EXPECT_EQ(c.cmd.argv(), c.argv) << c.text;
  }
}

TEST(CommandLines, ShellCharactersStayInsideOneArgument) {
  const std::string hostile = "/o/$(touch x); rm -rf \"y\" & 'z'.mp4";
  const auto cmd = merge_command("ffmpeg", hostile, "/t/a.wav", merged_path_for(hostile), 1);
  // Index 3 is the video, after the program, -y and -i. Each path stays one element with its
  // quotes, semicolon and spaces unchanged, so there is nothing for a shell to split or expand.
  EXPECT_EQ(cmd.argv()[3], hostile);
  EXPECT_EQ(cmd.argv().back(), "/o/$(touch x); rm -rf \"y\" & 'z'.merged.mp4");
}

// An offset of 0 with no span must add neither -ss nor -t, just as if both arguments had been left
// out.
TEST(CommandLines, MergeWithoutSpanIsTheMergeCommand) {
  EXPECT_EQ(merge_command("ffmpeg", "/v.mp4", "/a.wav", "/v.merged.mp4", 5, 0, std::nullopt).argv(),
            merge_command("ffmpeg", "/v.mp4", "/a.wav", "/v.merged.mp4", 5).argv());
}

// The first segment has no suffix, and later ones get their number without padding.
// merged_path_for puts .merged before the extension, and a dot in a folder name, as in a.b, does
// not count as one.
TEST(Names, SegmentFilesAndMergedPath) {
  EXPECT_EQ(segment_file_name("录屏_20250314_081502", 1), "录屏_20250314_081502.mp4");
  EXPECT_EQ(segment_file_name("录屏_20250314_081502", 2), "录屏_20250314_081502_seg2.mp4");
  EXPECT_EQ(segment_file_name("b", 13), "b_seg13.mp4");
  EXPECT_EQ(merged_path_for("/o/录屏_20250314_081502_seg3.mp4"),
            fs::path("/o/录屏_20250314_081502_seg3.merged.mp4"));
  EXPECT_EQ(merged_path_for("/o/a.b/video"), fs::path("/o/a.b/video.merged.mp4"));
}

TEST(ConcatList, QuotesEachPathForTheDemuxer) {
  auto list = concat_list({"/o/it's here.mp4", "/o/plain.mp4"});
  ASSERT_TRUE(list.ok()) << list.error();
  // Inside single quotes the demuxer has no escape, so an apostrophe closes the quote, is written
  // as \' and opens a new one: it's becomes it'\''s.
  EXPECT_EQ(*list, "file '/o/it'\\''s here.mp4'\nfile '/o/plain.mp4'\n");

  // Relative parts are made absolute because the concat demuxer resolves them against the folder
  // of the list file, not the current one.
  auto relative = concat_list({"part.mp4"});
  ASSERT_TRUE(relative.ok());
  EXPECT_EQ(*relative, "file '" + (fs::current_path() / "part.mp4").string() + "'\n");

  // The list holds one entry per line, so a path with a line break is refused rather than written.
  EXPECT_FALSE(concat_list({"/o/two\nlines.mp4"}).ok());
}

TEST(FindFfmpeg, FirstExecutableOnThePath) {
  TempDir root;
  fs::create_directories(root / "a");
  fs::create_directories(root / "b");
  fs::create_directories(root / "c");
  // A plain file with the right name but no execute permission must be passed over, so the search
  // goes on to b and stops there, before c.
  test::write_file(root / "a" / "ffmpeg", "not executable");
  const auto b = test::write_script(root / "b", "ffmpeg", "exit 0");
  test::write_script(root / "c", "ffmpeg", "exit 0");
  {
    ScopedPath path({root / "a", root / "b", root / "c"});
    EXPECT_EQ(find_ffmpeg(), std::optional<std::string>(b.string()));
  }
  {
    ScopedPath path({root / "a"});
    EXPECT_EQ(find_ffmpeg(), std::nullopt);
  }
  {
    ScopedPath path;
    EXPECT_EQ(find_ffmpeg(), std::nullopt);
  }
}

// A stand-in ffmpeg: writes its arguments one per line to args.txt, fails with "boom" on
// standard error while fail.flag exists, and otherwise creates its last argument as a file.
// Asked to read a video through (-progress), it reports the frame count written in
// "<video>.frames", else 10, and a sound stream.
class FakeFfmpeg : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(bin_);
    // The probe branch relies on the order in probe_command: -progress is the third argument and
    // the video the sixth. It exits before the rest, so probes neither overwrite args.txt nor obey
    // fail.flag. A test that reads args() therefore sees the last encode or merge, and
    // set_failing() leaves frame counting working.
    ffmpeg_ =
        test::write_script(bin_, "ffmpeg",
                           "if [ \"$3\" = -progress ]; then\n"
                           "  n=10; [ -e \"$6.frames\" ] && read -r n < \"$6.frames\"\n"
                           "  printf 'frame=%s\\nprogress=end\\n' \"$n\"\n"
                           "  printf 'Duration: 00:00:01.00\\n Stream #0:1: Audio: aac\\n' >&2\n"
                           "  exit 0\n"
                           "fi\n"
                           "printf '%s\\n' \"$@\" > '" +
                               args_file().string() +
                               "'\n"
                               "if [ -e '" +
                               fail_flag().string() +
                               "' ]; then printf 'boom\\n' >&2; exit 1; fi\n"
                               "for a; do last=$a; done\n"
                               "printf 'made by fake' > \"$last\"\n");
  }
  fs::path args_file() const { return root_ / "args.txt"; }
  fs::path fail_flag() const { return root_ / "fail.flag"; }
  // The switch is a file because the script runs in another process; it looks only at whether the
  // file exists.
  void set_failing(bool fail) {
    if (fail) {
      test::write_file(fail_flag(), "");
    } else {
      fs::remove(fail_flag());
    }
  }
  // Taken from "$@", so the list starts after the program name, unlike argv().
  std::vector<std::string> args() const { return lines(read_file(args_file())); }
  // A mono 8 kHz WAV file holding `seconds` of silence.
  fs::path make_wav(double seconds) const {
    const fs::path wav = root_ / "a.wav";
    // 8000 samples a second at 2 bytes each make 16000 bytes a second, so 4 seconds are 64000
    // bytes after the header, and 0 gives a file that is header only. Each call overwrites the
    // same a.wav.
    test::write_file(wav, audio::WavWriter::header(1, 8000) +
                              std::string(static_cast<size_t>(seconds * 16000), '\0'));
    return wav;
  }

  // root_ comes first since bin_ is built from it, and it is destroyed last, after the log
  // capture.
  TempDir root_;
  fs::path bin_ = root_ / "bin";
  fs::path ffmpeg_;
  log::Capture logs_;
};

TEST_F(FakeFfmpeg, SegmentNumbersAreUsedUpByFailedEncodes) {
  Encoder enc;
  enc.frames_dir = root_ / "frames";
  enc.output_dir = root_ / "out dir";
  enc.ffmpeg_path = ffmpeg_.string();
  enc.codec_args = codec_args_for("h264");
  enc.base_name = "录屏_20250314_081502";
  enc.fps = 24;
  fs::create_directories(enc.frames_dir);
  fs::create_directories(enc.output_dir);
  // One frame is enough; what matters is whether it is still there after a failed run and gone
  // after a good one.
  test::write_file(enc.frames_dir / "frame_000000.bmp", "x");
  const std::string first = (enc.output_dir / "录屏_20250314_081502.mp4").string();
  const std::string second = (enc.output_dir / "录屏_20250314_081502_seg2.mp4").string();
  const std::string third = (enc.output_dir / "录屏_20250314_081502_seg3.mp4").string();

  set_failing(true);
  auto r1 = encode_segment(enc);
  ASSERT_FALSE(r1.ok());
  // The returned error drops the line break that ended ffmpeg's output, while the warning in the
  // log keeps it.
  EXPECT_EQ(r1.error(), "FFmpeg 编码失败: boom");
  EXPECT_TRUE(logs_.contains(log::Level::Warn, target::kEncoder, "FFmpeg 分段编码失败: boom\n"));
  EXPECT_TRUE(logs_.contains(log::Level::Info, target::kEncoder,
                             "编码分段 1: " + enc.frames_dir.string() + " → " + first));
  // A failed encode must keep its frames, since they are the only copy of that stretch of picture.
  EXPECT_THAT(test::entries(enc.frames_dir), ElementsAre("frame_000000.bmp"));
  // The number is taken even though the encode failed, so the next run writes _seg2 and cannot
  // land on the file the first one may have left half written.
  EXPECT_EQ(enc.segment_index.load(), 1u);

  set_failing(false);
  // Drops the failed run's messages, so that the list below can demand exactly the three of a good
  // run, in order.
  logs_.clear();
  auto r2 = encode_segment(enc);
  ASSERT_TRUE(r2.ok()) << r2.error();
  EXPECT_EQ(*r2, second);
  EXPECT_THAT(args(), ElementsAre("-y", "-framerate", "24", "-i",
                                  (enc.frames_dir / "frame_%06d.bmp").string(), "-c:v", "libx264",
                                  "-preset", "ultrafast", "-pix_fmt", "yuv420p", second));
  const std::string text = ffmpeg_.string() + " -y -framerate 24 -i \"" +
                           (enc.frames_dir / "frame_%06d.bmp").string() +
                           "\" -c:v libx264 -preset ultrafast -pix_fmt yuv420p \"" + second + "\"";
  const auto records = logs_.records();
  std::vector<std::string> messages;
  for (const auto& r : records) {
    EXPECT_EQ(r.target, target::kEncoder);
    messages.push_back(r.message);
  }
  EXPECT_THAT(messages, ElementsAre("编码分段 2: " + enc.frames_dir.string() + " → " + second,
                                    "FFmpeg CMD: " + text, "分段编码完成: " + second));
  // Success empties the frames folder but keeps the folder itself, so new frames can go straight
  // into it.
  EXPECT_TRUE(fs::is_directory(enc.frames_dir));
  EXPECT_TRUE(test::entries(enc.frames_dir).empty());

  // The folder is empty by now, but the fake does not read frames, so this run still succeeds and
  // shows the numbering moving on to 3.
  auto r3 = encode_segment(enc);
  ASSERT_TRUE(r3.ok()) << r3.error();
  EXPECT_EQ(*r3, third);
}

TEST_F(FakeFfmpeg, StartFailureGivesTheSystemText) {
  Encoder enc;
  enc.frames_dir = root_ / "frames";
  enc.output_dir = root_.path();
  enc.codec_args = codec_args_for("h264");
  enc.base_name = "b";
  enc.fps = 30;
  fs::create_directories(enc.frames_dir);
  test::write_file(enc.frames_dir / "frame_000000.bmp", "x");
  // With nothing on the search path the bare name "ffmpeg" cannot be found, so it fails with the
  // same system text as the absolute path that does not exist.
  ScopedPath empty_path;
  for (const std::string ffmpeg : {"ffmpeg", "/nonexistent/ffmpeg"}) {
    enc.ffmpeg_path = ffmpeg;
    auto r = encode_segment(enc);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "FFmpeg 执行失败: No such file or directory") << ffmpeg;
    EXPECT_THAT(test::entries(enc.frames_dir), ElementsAre("frame_000000.bmp"));
  }
  // Two attempts that could not even start have used up two numbers, as failed encodes do.
  EXPECT_EQ(enc.segment_index.load(), 2u);
  // A program that did not start has no output to keep, so the failure is returned without a
  // warning in the log.
  for (const auto& r : logs_.records()) EXPECT_NE(r.level, log::Level::Warn) << r.message;

  // merge_audio takes no ffmpeg path, and the search path is still empty here. The WAV file does
  // exist, so the missing program is what fails.
  auto m = merge_audio((root_ / "v.mp4").string(), make_wav(1).string());
  ASSERT_FALSE(m.ok());
  EXPECT_EQ(m.error(), "FFmpeg 执行失败: No such file or directory");
}

TEST_F(FakeFfmpeg, MergeReplacesTheVideoWithTheMergedFile) {
  // The merge functions look ffmpeg up on the path, so the fake's folder has to be put there;
  // encode_segment and concat_videos are given the program instead.
  ScopedPath path({bin_});
  const fs::path video = root_ / "v.mp4";
  test::write_file(video, "silent video");
  const fs::path wav = make_wav(4);
  auto r = merge_audio_span(video.string(), wav.string(), 2.5, 10.0);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_TRUE(r->merged);
  // The file holds 4 s and the stretch starts at 2.5 s, which leaves 1.5 s of sound. The command
  // still asks for the full 10 s, and apad fills the remaining 8.5 s with silence so that the
  // picture is not cut.
  EXPECT_DOUBLE_EQ(r->sound_seconds, 1.5);
  EXPECT_DOUBLE_EQ(r->picture_seconds, 10.0);
  EXPECT_EQ(read_file(video), "made by fake");
  // The merged file is written beside the video and then renamed over it, so no second file is
  // left behind.
  EXPECT_FALSE(fs::exists(root_ / "v.merged.mp4"));
  EXPECT_THAT(args(), ElementsAre("-y", "-i", video.string(), "-ss", "2.5", "-t", "10", "-i",
                                  wav.string(), "-c:v", "copy", "-c:a", "aac", "-af",
                                  "apad=whole_dur=10", (root_ / "v.merged.mp4").string()));
  EXPECT_TRUE(logs_.contains(log::Level::Info, target::kEncoder,
                             "音频合并完成: " + (root_ / "v.merged.mp4").string()));
}

TEST_F(FakeFfmpeg, MergeFailureLeavesTheVideo) {
  ScopedPath path({bin_});
  const fs::path video = root_ / "v.mp4";
  test::write_file(video, "silent video");
  set_failing(true);
  auto r = merge_audio(video.string(), make_wav(2).string());
  ASSERT_FALSE(r.ok());
  // The error is ffmpeg's cause; the log keeps all it said.
  EXPECT_EQ(r.error(), "音频合并失败: boom");
  EXPECT_TRUE(logs_.contains(log::Level::Warn, target::kEncoder, "音频合并失败: boom\n"));
  // The video is replaced only after a successful merge, so an ffmpeg failure leaves its content
  // as it was.
  EXPECT_EQ(read_file(video), "silent video");
}

TEST_F(FakeFfmpeg, MergeNeverReplacesTheVideoWithLessPictureOrWithoutSound) {
  ScopedPath path({bin_});
  struct Case {
    const char* name;
    double wav_seconds;  // < 0: no WAV file
    double offset;
    const char* merged_frames;  // frames the merged file is found to hold
    const char* error;          // empty: no merge at all, the video stays
  };
  // In the first case the fake reports 4 frames for the merged file and its default 10 for the
  // video, hence "4 / 10". The second has 0 s of sound and the third has 3 s with a stretch
  // starting at 4 s: both succeed with merged false. A WAV file that cannot be read is an error
  // instead.
  const Case cases[] = {
      {"merged file lost picture", 5, 0, "4", "音频合并失败: 合并后的视频不完整（4 / 10 帧）"},
      {"header-only WAV file", 0, 0, "10", ""},
      {"the sound ended before this stretch", 3, 4, "10", ""},
      {"no WAV file", -1, 0, "10", "音频合并失败: 无法读取音频文件: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path video = root_ / "v.mp4";
    test::write_file(video, "silent video");
    fs::path wav = root_ / "none.wav";
    if (c.wav_seconds >= 0) wav = make_wav(c.wav_seconds);
    test::write_file(root_ / "v.merged.mp4.frames", c.merged_frames);
    // Clears the record of the case before, so the file's presence later tells whether this case
    // started a merge. Probes do not write it.
    fs::remove(args_file());
    auto r = merge_audio_span(video.string(), wav.string(), c.offset, 5.0);
    if (*c.error) {
      ASSERT_FALSE(r.ok());
      EXPECT_THAT(r.error(), StartsWith(c.error));
    } else {
      ASSERT_TRUE(r.ok()) << r.error();
      EXPECT_FALSE(r->merged);
      EXPECT_FALSE(fs::exists(args_file())) << "nothing to merge, yet ffmpeg ran";
    }
    EXPECT_EQ(read_file(video), "silent video");
    // A merged file that lost picture has to be deleted too, not just left unused.
    EXPECT_FALSE(fs::exists(root_ / "v.merged.mp4"));
  }
}

TEST_F(FakeFfmpeg, MergeReportsAFailedRename) {
  ScopedPath path({bin_});
  // A folder that is not empty can neither be deleted nor replaced by a file.
  const fs::path video = root_ / "v.mp4";
  // The fake does not read its input and reports 10 frames for this folder as well, so the merge
  // passes its checks and the first step to fail is the replacement.
  fs::create_directories(video / "inside");
  auto r = merge_audio(video.string(), make_wav(2).string());
  ASSERT_FALSE(r.ok());
  EXPECT_THAT(r.error(), StartsWith("替换视频文件失败: "));
  // The merged file is kept when the replacement fails, so the finished result is not lost.
  EXPECT_EQ(read_file(root_ / "v.merged.mp4"), "made by fake");
}

TEST_F(FakeFfmpeg, ConcatListsThePartsAndRemovesThem) {
  const fs::path a = root_ / "it's a.mp4";
  const fs::path b = root_ / "b.mp4";
  test::write_file(a, "a");
  test::write_file(b, "b");
  // The fake keeps a copy of the list, which is gone after the run.
  fs::remove(ffmpeg_);
  // In concat_command the list is the seventh argument, after -y -f concat -safe 0 -i. This script
  // saves the list's content in list.txt and its path in args.txt, so args()[0] is that path, not
  // a first argument.
  ffmpeg_ =
      test::write_script(bin_, "ffmpeg",
                         "for a; do last=$a; done\n"
                         "cat \"$7\" > '" +
                             (root_ / "list.txt").string() + "'\n" + "printf '%s\\n' \"$7\" > '" +
                             args_file().string() + "'\n" + "printf joined > \"$last\"\n");
  auto r = concat_videos(ffmpeg_.string(), {a, b}, root_ / "out.mp4");
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(read_file(root_ / "out.mp4"), "joined");
  EXPECT_EQ(read_file(root_ / "list.txt"),
            "file '" + root_.path().string() + "/it'\\''s a.mp4'\nfile '" + b.string() + "'\n");
  // The temporary list must be gone after the run, and the parts go as well once the joined file
  // exists.
  EXPECT_FALSE(fs::exists(args()[0]));
  EXPECT_FALSE(fs::exists(a));
  EXPECT_FALSE(fs::exists(b));
}

// A single part is moved to the output without running ffmpeg. An empty list is an error and must
// leave the existing output untouched.
TEST_F(FakeFfmpeg, ConcatOfOnePartMovesItAndOfNoneFails) {
  test::write_file(root_ / "only.mp4", "only");
  auto r = concat_videos(ffmpeg_.string(), {root_ / "only.mp4"}, root_ / "out.mp4");
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(read_file(root_ / "out.mp4"), "only");
  EXPECT_FALSE(fs::exists(root_ / "only.mp4"));
  EXPECT_FALSE(fs::exists(args_file())) << "ffmpeg ran for a single part";

  auto none = concat_videos(ffmpeg_.string(), {}, root_ / "out.mp4");
  EXPECT_FALSE(none.ok());
  EXPECT_EQ(read_file(root_ / "out.mp4"), "only");
}

// The parts may be deleted only after a successful join; until then they are the only copy of the
// recording.
TEST_F(FakeFfmpeg, ConcatFailureKeepsTheParts) {
  test::write_file(root_ / "a.mp4", "a");
  test::write_file(root_ / "b.mp4", "b");
  set_failing(true);
  auto r = concat_videos(ffmpeg_.string(), {root_ / "a.mp4", root_ / "b.mp4"}, root_ / "o.mp4");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "FFmpeg 编码失败: boom");
  EXPECT_TRUE(fs::exists(root_ / "a.mp4"));
  EXPECT_TRUE(fs::exists(root_ / "b.mp4"));
}

}  // namespace
}  // namespace vidlark::encoder
