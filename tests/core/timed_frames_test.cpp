// Frames with their times through the real ffmpeg: a picture sent once for several slots must
// last them all in the video, and the video keep the recording's rate and length.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/encoder/encoder.h"
#include "core/recorder/timed_frames.h"
#include "platform/process.h"
#include "support/media.h"
#include "support/temp_dir.h"

namespace vidlark::recorder {
namespace {

// A flat yuv420p picture whose luma is `y`.
std::vector<uint8_t> flat_picture(uint32_t w, uint32_t h, uint8_t y) {
  std::vector<uint8_t> bytes(static_cast<size_t>(w) * h * 3 / 2, 128);
  std::fill(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(w) * h, y);
  return bytes;
}

// When each frame of the video starts, in seconds.
std::vector<double> frame_times(const std::filesystem::path& video) {
  auto out = platform::run_process({test::real_ffprobe(), "-v", "error", "-select_streams", "v:0",
                                    "-show_entries", "frame=best_effort_timestamp_time", "-of",
                                    "csv=p=0", video.string()});
  std::vector<double> times;
  if (!out) return times;
  size_t at = 0;
  while (at < out->out.size()) {
    size_t end = out->out.find('\n', at);
    if (end == std::string::npos) end = out->out.size();
    if (end > at) times.push_back(std::stod(out->out.substr(at, end - at)));
    at = end + 1;
  }
  return times;
}

TEST(TimedFrames, APictureSentOnceLastsEverySlotItWasGiven) {
  if (!TimedFrameWriter::available()) GTEST_SKIP() << "this build sends frames at a fixed rate";
  test::TempDir dir("vidlark-timed");
  const uint32_t w = 64, h = 48, fps = 10;
  const auto video = dir.path() / "timed.mp4";
  const auto cmd = encoder::stream_command(test::real_ffmpeg(), encoder::PipeInput::Nut, w, h, fps,
                                           encoder::codec_args_for("h264"), video);
  auto ffmpeg = platform::FedProcess::start(cmd.argv());
  ASSERT_TRUE(ffmpeg) << ffmpeg.error();
  auto writer = TimedFrameWriter::open(
      TimedFrameWriter::Pixels::Yuv420p, w, h, fps,
      [&](const uint8_t* data, size_t size) { return (*ffmpeg)->write(data, size); });
  ASSERT_TRUE(writer);
  // Pictures a to f; c stands for five slots (2 to 6), the last one is written again at slot 11
  // to end the video after twelve slots, as a stream's end does.
  const struct {
    uint8_t luma;
    int64_t slot;
  } frames[] = {{16, 0}, {60, 1}, {100, 2}, {140, 7}, {180, 8}, {220, 9}, {220, 11}};
  for (const auto& f : frames) {
    const auto bytes = flat_picture(w, h, f.luma);
    ASSERT_TRUE(writer->write(bytes.data(), bytes.size(), f.slot));
  }
  ASSERT_TRUE(writer->finish());
  auto done = (*ffmpeg)->finish();
  ASSERT_TRUE(done && done->exit_code == 0) << (done ? done->err : done.error());

  auto probed = test::probe(video);
  ASSERT_TRUE(probed);
  const auto v = test::stream_of(*probed, "video");
  EXPECT_EQ(v["r_frame_rate"], "10/1");
  EXPECT_EQ(v["nb_read_frames"], "7");
  EXPECT_NEAR(std::stod(v.value("duration", "0")), 1.2, 0.01);

  const auto times = frame_times(video);
  ASSERT_EQ(times.size(), std::size(frames));
  for (size_t i = 0; i < times.size(); ++i)
    EXPECT_NEAR(times[i], static_cast<double>(frames[i].slot) / fps, 1e-3) << "frame " << i;
}

TEST(TimedFrames, AReaderThatIsGoneFailsTheWrite) {
  if (!TimedFrameWriter::available()) GTEST_SKIP() << "this build sends frames at a fixed rate";
  bool open = true;
  auto writer = TimedFrameWriter::open(TimedFrameWriter::Pixels::Yuv420p, 64, 48, 30,
                                       [&](const uint8_t*, size_t) { return open; });
  ASSERT_TRUE(writer);
  const auto bytes = flat_picture(64, 48, 16);
  EXPECT_TRUE(writer->write(bytes.data(), bytes.size(), 0));
  open = false;
  EXPECT_FALSE(writer->write(bytes.data(), bytes.size(), 1));
  EXPECT_FALSE(writer->write(bytes.data(), bytes.size(), 2));
  EXPECT_FALSE(writer->finish());
}

}  // namespace
}  // namespace vidlark::recorder
