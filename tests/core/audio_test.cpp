/*
 * Drives the WAV writer, the sample conversions, the data callbacks and the capture thread, and
 * compares the results with exact bytes, sample values and log lines. Most tests work in a
 * temporary folder and read the finished file back. A writer completes its size fields when it is
 * finalized or released, so the tests let go of it before they look at the final sizes. Sink ties
 * a writer to a CallbackState for the callback tests. For the thread tests, ScriptedAudio plays
 * the sound system and ThreadRun calls the thread function directly with the stop flag already
 * set, so sound has to arrive while the stream starts.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "common/log.h"
#include "common/targets.h"
#include "common/text.h"
#include "core/audio/audio.h"
#include "core/audio/wav_writer.h"
#include "support/temp_dir.h"

namespace vidlark::audio {
namespace {

using test::read_file;
using test::TempDir;

// Puts a space before each byte except the first, which gives the same shape as the expected
// literals: bytes 0x44 0xAC become "44 ac". The loop variable is unsigned so that c >> 4 stays
// within 0 to 15 for bytes above 0x7F; a signed char could index in front of the table.
std::string hex(const std::string& bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    if (!out.empty()) out += ' ';
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

// Reads little-endian by starting at the highest byte and shifting it up: 24 00 00 00 gives 0x24 =
// 36. at() throws when the file is too short, so a truncated file fails the test instead of
// reading past the end.
uint32_t u32_at(const std::string& bytes, std::size_t offset) {
  uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(bytes.at(offset + i));
  return v;
}

// The header must not be longer than the file, because the subtraction is unsigned. An odd last
// byte is dropped by the division.
std::vector<int16_t> samples_of(const std::string& file, std::size_t header) {
  std::vector<int16_t> out((file.size() - header) / 2);
  // An empty vector may have a null data(), which memcpy does not accept even for zero bytes.
  if (!out.empty()) std::memcpy(out.data(), file.data() + header, out.size() * 2);
  return out;
}

// ---- WAV file --------------------------------------------------------------------------------

struct HeaderCase {
  uint16_t channels;
  uint32_t rate;
  const char* expected;  // the header at creation, as hex
};

class WavHeader : public ::testing::TestWithParam<HeaderCase> {};

TEST_P(WavHeader, IsWrittenByteForByteAtCreation) {
  const HeaderCase& c = GetParam();
  TempDir dir;
  // The header is checked first as a plain string and then in the file, so a failure tells a
  // wrongly built header from one that did not reach the disk at creation.
  EXPECT_EQ(hex(WavWriter::header(c.channels, c.rate)), c.expected);
  auto writer = WavWriter::create(dir / "a.wav", c.channels, c.rate);
  ASSERT_TRUE(writer);
  EXPECT_EQ(hex(read_file(dir / "a.wav")), c.expected);

  // Released with no samples: only the RIFF size changes (36 or 60), the data size stays 0.
  writer.reset();
  std::string file = read_file(dir / "a.wav");
  // Up to two channels use a 16-byte fmt chunk, which makes 12 + 8 + 16 + 8 = 44 bytes. The
  // extensible form has a 40-byte fmt chunk, which makes 68.
  const uint32_t header_bytes = c.channels > 2 ? 68 : 44;
  ASSERT_EQ(file.size(), header_bytes);
  EXPECT_EQ(u32_at(file, 4), header_bytes - 8);
  // Setting the RIFF size back to zero lets the rest be compared with the header as it was at
  // creation, which shows that no other byte changed.
  file.replace(4, 4, std::string(4, '\0'));
  EXPECT_EQ(hex(file), c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Layouts, WavHeader,
    ::testing::Values(
        // mono 44100: byte rate 88200, block align 2
        HeaderCase{1, 44100,
                   "52 49 46 46 00 00 00 00 57 41 56 45 66 6d 74 20 10 00 00 00 01 00 01 00 "
                   "44 ac 00 00 88 58 01 00 02 00 10 00 64 61 74 61 00 00 00 00"},
        // stereo 48000: byte rate 192000, block align 4
        HeaderCase{2, 48000,
                   "52 49 46 46 00 00 00 00 57 41 56 45 66 6d 74 20 10 00 00 00 01 00 02 00 "
                   "80 bb 00 00 00 ee 02 00 04 00 10 00 64 61 74 61 00 00 00 00"},
        // six channels: extensible, mask 0x3F
        HeaderCase{6, 48000,
                   "52 49 46 46 00 00 00 00 57 41 56 45 66 6d 74 20 28 00 00 00 fe ff 06 00 "
                   "80 bb 00 00 00 ca 08 00 0c 00 10 00 16 00 10 00 3f 00 00 00 "
                   "01 00 00 00 00 00 10 00 80 00 00 aa 00 38 9b 71 64 61 74 61 00 00 00 00"},
        // twenty channels: the mask stops at 18 bits
        HeaderCase{20, 48000,
                   "52 49 46 46 00 00 00 00 57 41 56 45 66 6d 74 20 28 00 00 00 fe ff 14 00 "
                   "80 bb 00 00 00 4c 1d 00 28 00 10 00 16 00 10 00 ff ff 03 00 "
                   "01 00 00 00 00 00 10 00 80 00 00 aa 00 38 9b 71 64 61 74 61 00 00 00 00"}));

TEST(WavWriter, SizeFieldsStayZeroUntilReleased) {
  TempDir dir;
  auto writer = WavWriter::create(dir / "a.wav", 2, 48000);
  ASSERT_TRUE(writer);
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(writer->write_sample(static_cast<int16_t>(i)));
  const std::string before = read_file(dir / "a.wav");
  // Samples may still sit in the writer's buffer here, so the file can be anything from the bare
  // header upward. After the release it must be exactly 44 + 10 * 2 = 64 bytes, with a RIFF size
  // of 64 - 8 = 56.
  ASSERT_GE(before.size(), 44u);
  EXPECT_EQ(u32_at(before, 4), 0u);
  EXPECT_EQ(u32_at(before, 40), 0u);
  writer.reset();
  const std::string after = read_file(dir / "a.wav");
  EXPECT_EQ(after.size(), 64u);
  EXPECT_EQ(u32_at(after, 4), 56u);
  EXPECT_EQ(u32_at(after, 40), 20u);
}

struct SizeCase {
  uint16_t channels;
  // Counts single samples over all channels, not frames: ten seconds of stereo at 48 kHz are 10 *
  // 48000 * 2 = 960000.
  std::size_t samples;
  std::size_t header;
  // The file size less the 8 bytes of the RIFF tag and the size field itself: 44 + 1920000 - 8 =
  // 1920036.
  uint32_t riff;
};

class WavSizes : public ::testing::TestWithParam<SizeCase> {};

TEST_P(WavSizes, AreCompletedAtFinalize) {
  const SizeCase& c = GetParam();
  TempDir dir;
  auto writer = WavWriter::create(dir / "a.wav", c.channels, 48000);
  ASSERT_TRUE(writer);
  for (std::size_t i = 0; i < c.samples; ++i) {
    // The product is unsigned and wraps, and the cast keeps the low 16 bits, so sample 0 is -30000
    // and sample 1 is -29993. The values run through the whole int16 range, so a lost or repeated
    // buffer shows up as wrong samples further on.
    ASSERT_TRUE(writer->write_sample(static_cast<int16_t>(i * 7 - 30000)));
  }
  EXPECT_EQ(writer->data_bytes(), c.samples * 2);
  writer->finalize();
  writer->finalize();  // a second release changes nothing
  // A finalized writer refuses samples. The size check below also proves that the refused one was
  // not added to the file.
  EXPECT_FALSE(writer->write_sample(1));
  const std::string file = read_file(dir / "a.wav");
  ASSERT_EQ(file.size(), c.header + c.samples * 2);
  EXPECT_EQ(u32_at(file, 4), c.riff);
  // The data size is the last field of both header layouts, so it sits at 44 - 4 = 40 or 68 - 4 =
  // 64.
  EXPECT_EQ(u32_at(file, c.header - 4), c.samples * 2);
  const std::vector<int16_t> samples = samples_of(file, c.header);
  // Spot checks along the file: 960000 samples need 97 comparisons at this step instead of one per
  // sample.
  for (std::size_t i = 0; i < samples.size(); i += 9973) {
    EXPECT_EQ(samples[i], static_cast<int16_t>(i * 7 - 30000)) << "sample " << i;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Counts, WavSizes,
    ::testing::Values(SizeCase{2, 0, 44, 36}, SizeCase{1, 1, 44, 38},
                      // ten seconds of stereo 48 kHz, across many buffer flushes
                      SizeCase{2, 960000, 44, 1920036}, SizeCase{6, 1200, 68, 60 + 2400}));

TEST(WavWriter, ByteRateWrapsIn32Bits) {
  // 0x7FFFFFFF frames of 4 bytes are 0x1FFFFFFFC bytes a second, one bit too many for the field at
  // offset 28, which keeps the low 32 bits.
  const std::string h = WavWriter::header(2, 0x7FFFFFFFu);
  EXPECT_EQ(u32_at(h, 28), 0x7FFFFFFFu * 4u);  // 0xFFFFFFFC
  EXPECT_EQ(h.size(), 44u);
}

// The parent folder does not exist and create() is expected not to make it. The result is then
// empty, which callers must check before use.
TEST(WavWriter, CreateFailsWhereNoFileCanBeMade) {
  TempDir dir;
  EXPECT_FALSE(WavWriter::create(dir / "missing" / "a.wav", 2, 48000));
}

TEST(WavWriter, TruncatesAnExistingFile) {
  TempDir dir;
  // The old content is longer than a header, so leftover bytes would show as a size of 1000
  // instead of 44.
  test::write_file(dir / "a.wav", std::string(1000, 'x'));
  WavWriter::create(dir / "a.wav", 1, 8000).reset();
  EXPECT_EQ(read_file(dir / "a.wav").size(), 44u);
}

// ---- conversions -----------------------------------------------------------------------------

TEST(Conversion, U16) {
  // Unsigned samples have their silence at 32768, so the conversion moves the range down by that
  // amount: 65535 - 32768 = 32767.
  const std::pair<uint16_t, int16_t> table[] = {
      {0, -32768}, {32768, 0}, {65535, 32767}, {1, -32767}, {32767, -1}};
  for (auto [in, out] : table) EXPECT_EQ(convert_u16(in), out) << in;
}

TEST(Conversion, U8) {
  // Silence is at 128 and one step is worth 256, so 255 gives 127 * 256 = 32512. The top of the
  // range therefore stays short of 32767, while 0 reaches -32768 exactly.
  const std::pair<uint8_t, int16_t> table[] = {{0, -32768}, {128, 0},    {255, 32512},
                                               {1, -32512}, {127, -256}, {129, 256}};
  for (auto [in, out] : table) EXPECT_EQ(convert_u8(in), out) << int(in);
}

// 24-bit sound reaches us widened to 32 bits, so a 24-bit value v arrives as v * 256.
TEST(Conversion, I32) {
  constexpr int32_t kMin = std::numeric_limits<int32_t>::min();
  constexpr int32_t kMax = std::numeric_limits<int32_t>::max();
  // Keeping the top 16 bits rounds downward, not toward zero: 65535 gives 0 but -1 gives -1. A
  // division by 65536 would turn -1 into 0 and fail here.
  const std::pair<int32_t, int16_t> table[] = {
      {0, 0},
      {kMax, 32767},
      {kMin, -32768},
      {65536, 1},
      {65535, 0},
      {-65536, -1},
      {-1, -1},                   // the top 16 bits: one step below zero
      {0x7FFFFF * 256, 32767},    // 24-bit full scale
      {-0x800000 * 256, -32768},  // 24-bit negative full scale
      {0x123456 * 256, 0x1234},
      {0x40000000, 16384},
      {-0x40000000, -16384},
  };
  for (auto [in, out] : table) EXPECT_EQ(convert_i32(in), out) << in;
}

TEST(Conversion, F32) {
  const float inf = std::numeric_limits<float>::infinity();
  // The results follow from scaling by 32767, cutting toward zero and clamping to the int16 range.
  // 0.5 gives 16383.5 and so 16383, and -1.0 gives -32767. -32768 needs an input slightly beyond
  // -1: -1.0001 scales to about -32770 and is clamped. NaN becomes silence.
  const std::pair<float, int16_t> table[] = {
      {1.0f, 32767},     {-1.0f, -32767},     {0.5f, 16383},      {-0.5f, -16383},
      {2.0f, 32767},     {-2.0f, -32768},     {std::nanf(""), 0}, {0.0f, 0},
      {inf, 32767},      {-inf, -32768},      {1e-5f, 0},         {-1e-5f, 0},
      {0.99999f, 32766}, {-1.00001f, -32767}, {-1.0001f, -32768}};
  for (auto [in, out] : table) EXPECT_EQ(convert_f32(in), out) << in;
}

// ---- callbacks -------------------------------------------------------------------------------

struct Sink {
  // Declared first and so destroyed last: the folder object outlives the writer that state holds.
  TempDir dir;
  // Shared with state.paused, so a store made by a test is what the callback reads on its next
  // call.
  std::shared_ptr<std::atomic<bool>> paused = std::make_shared<std::atomic<bool>>(false);
  CallbackState state;

  // Must be 1 or 2 channels, since finish() skips a 44-byte header. The count goes into the file
  // header alone; state.channels is left for the test to set.
  explicit Sink(uint16_t channels = 1) {
    state.writer = std::make_shared<SharedWavWriter>();
    state.writer->writer = WavWriter::create(dir / "a.wav", channels, 48000);
    state.paused = paused;
  }
  // Dropping the holder releases the writer, which completes the file, so the reset has to come
  // before the read. It works when no one else holds a reference to state.writer. Afterwards state
  // has no writer, so call this last.
  std::vector<int16_t> finish() {
    state.writer.reset();
    return samples_of(read_file(dir / "a.wav"), 44);
  }
};

TEST(DataCallback, EachFormatWritesConvertedSamples) {
  Sink sink;
  const int16_t i16[] = {1, -2, 32767, -32768};
  const uint16_t u16[] = {0, 32768, 65535};
  const float f32[] = {1.0f, -1.0f, 0.5f, 2.0f, -2.0f, std::nanf("")};
  const uint8_t u8[] = {0, 128, 255};
  const int32_t i32[] = {0x7FFFFF00, -0x80000000LL, 0x00010000, -0x00010000};
  // The last argument is a length in bytes, not a sample count; six floats are passed as 24.
  audio_data_callback_i16(sink.state, i16, sizeof i16);
  audio_data_callback_u16(sink.state, u16, sizeof u16);
  audio_data_callback_f32(sink.state, f32, sizeof f32);
  audio_data_callback_u8(sink.state, u8, sizeof u8);
  audio_data_callback_i32(sink.state, i32, sizeof i32);
  // One file collects the five calls in call order: 4 + 3 + 6 + 3 + 4 = 20 samples, whatever width
  // they arrived in.
  EXPECT_EQ(sink.finish(), (std::vector<int16_t>{1,     -2,     32767, -32768, -32768, 0, 32767,
                                                 32767, -32767, 16383, 32767,  -32768, 0, -32768,
                                                 0,     32512,  32767, -32768, 1,      -1}));
}

TEST(DataCallback, UnalignedBuffersAreRead) {
  Sink sink;
  // The array itself is aligned to 8, so raw + 1 is certain to be misaligned for the 2-byte and
  // 4-byte types. Without alignas the array could start at an odd address and the test might prove
  // nothing. The size is one byte of shift plus three 4-byte values.
  alignas(8) unsigned char raw[1 + 3 * 4] = {};
  const float f[] = {0.5f, -0.5f, 1.0f};
  std::memcpy(raw + 1, f, sizeof f);
  audio_data_callback_f32(sink.state, raw + 1, sizeof f);
  const int16_t s[] = {7, -7, 300};
  std::memcpy(raw + 1, s, sizeof s);
  audio_data_callback_i16(sink.state, raw + 1, sizeof s);
  // The top 16 bits of -0x12345678 round down, which is why -0x1235 is expected and not -0x1234.
  const int32_t w[] = {0x12345678, -0x12345678, 0x7FFFFFFF};
  std::memcpy(raw + 1, w, sizeof w);
  audio_data_callback_i32(sink.state, raw + 1, sizeof w);
  EXPECT_EQ(sink.finish(),
            (std::vector<int16_t>{16383, -16383, 32767, 7, -7, 300, 0x1234, -0x1235, 32767}));
}

// A paused buffer leaves no gap and no silence behind: sample 5 directly follows sample 2 in the
// file.
TEST(DataCallback, DropsSamplesWhilePaused) {
  Sink sink;
  const int16_t a[] = {1, 2};
  const int16_t b[] = {3, 4};
  const float c[] = {0.5f};
  const int16_t d[] = {5};
  audio_data_callback_i16(sink.state, a, sizeof a);
  sink.paused->store(true);
  audio_data_callback_i16(sink.state, b, sizeof b);
  audio_data_callback_f32(sink.state, c, sizeof c);
  sink.paused->store(false);
  audio_data_callback_i16(sink.state, d, sizeof d);
  EXPECT_EQ(sink.state.writer->writer->data_bytes(), 6u);  // the dropped ones are not counted
  EXPECT_EQ(sink.finish(), (std::vector<int16_t>{1, 2, 5}));
}

TEST(DataCallback, APauseDropsTheSamplesOfItsMomentsNotWholeBuffers) {
  // 1,000 frames a second: a buffer of 100 frames arriving now was recorded over the last 100 ms.
  auto now_ns = [] {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
  };
  std::vector<int16_t> buffer(100);
  // Every sample holds its own index, so the values that are kept tell which part of the buffer
  // they came from.
  for (size_t i = 0; i < buffer.size(); ++i) buffer[i] = static_cast<int16_t>(i);
  struct Case {
    const char* name;
    int64_t paused_ms_ago;  // before the buffer arrives
    // Empty means that the pause is still on when the buffer arrives.
    std::optional<int64_t> resumed_ms_ago;
    // Frames last 1 ms here. A pause 30 ms before the end keeps the first 70; a pause from 60 to
    // 20 ms before the end drops 40 and keeps 60; one that was over 200 ms ago lies before the
    // buffer and drops nothing.
    size_t kept_min, kept_max;  // allowing for the time the call itself takes
  };
  const Case cases[] = {
      {"paused 30 ms before the buffer's end", 30, std::nullopt, 69, 71},
      {"paused and resumed within it", 60, 20, 59, 61},
      {"resumed before it began", 300, 200, 100, 100},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Sink sink;
    // The sink's paused flag stays false in these cases, so what is dropped is decided by the
    // recorded times.
    auto times = std::make_shared<PauseTimes>();
    sink.state.pause_times = times;
    // Channels and rate give a buffer its duration: 200 bytes are 100 mono frames, which at 1000 a
    // second last 100 ms.
    sink.state.channels = 1;
    sink.state.sample_rate = 1000;
    // Taken after the sink has made its file, so that slow file creation does not use up the
    // tolerance of one frame.
    const int64_t now = now_ns();
    times->paused_at = now - c.paused_ms_ago * 1'000'000;
    if (c.resumed_ms_ago) times->resumed_at = now - *c.resumed_ms_ago * 1'000'000;
    audio_data_callback_i16(sink.state, buffer.data(), buffer.size() * 2);
    const auto kept = sink.finish();
    EXPECT_GE(kept.size(), c.kept_min);
    EXPECT_LE(kept.size(), c.kept_max);
    // What stays is the sound from before the pause and from after the resume, in order.
    EXPECT_TRUE(std::is_sorted(kept.begin(), kept.end()));
    if (!kept.empty()) {
      // No pause here covers the start of the buffer, so frame 0 has to survive; losing it would
      // mean that the wrong end was cut.
      EXPECT_EQ(kept.front(), 0);
    }
  }
}

// Covers the ways to have nothing to do: a holder without a writer, no holder, and an empty run of
// samples. For the first two, not crashing is the whole check.
TEST(WriteSamples, WithoutWriterOrSamplesDoesNothing) {
  auto empty = std::make_shared<SharedWavWriter>();
  const int16_t s[] = {1, 2, 3};
  write_samples(empty, s);
  write_samples(nullptr, s);
  CallbackState state;
  state.writer = empty;
  audio_data_callback_u16(state, s, sizeof s);  // no writer: converted and dropped

  Sink sink;
  write_samples(sink.state.writer, {});
  EXPECT_EQ(sink.state.writer->writer->data_bytes(), 0u);
  EXPECT_TRUE(sink.finish().empty());
}

TEST(ErrorCallback, LogsTheLibraryText) {
  // Has to exist before the callback runs in order to see its log line.
  log::Capture capture;
  audio_error_callback("Connection terminated");
  EXPECT_TRUE(
      capture.contains(log::Level::Warn, target::kAudio, "音频流错误: Connection terminated"));
}

// ---- the thread, on a scripted sound system (failures a real daemon cannot be made to give) --

class ScriptedAudio : public platform::AudioSystem {
 public:
  // The defaults describe a system on which everything works. A test changes the field for the
  // step it wants to fail, before the run starts.
  std::optional<platform::InputDevice> device = platform::InputDevice{"dev"};
  Result<platform::InputConfig> config =
      platform::InputConfig{2, 48000, platform::SampleFormat::I16};
  // When set, building the stream fails with this text, and the data callback that was passed in
  // is dropped.
  std::optional<std::string> build_error;
  std::optional<std::string> start_error;
  std::vector<std::vector<int16_t>> deliver;  // buffers delivered at start
  // Set by the stream's destructor, so a test can tell whether the thread let go of the stream
  // before it returned.
  bool stream_released = false;

  std::optional<platform::InputDevice> default_input() override { return device; }
  Result<platform::InputConfig> default_input_config(const platform::InputDevice&) override {
    return config;
  }
  // The error callback is ignored, so a scripted stream can fail while it is built or started but
  // never reports an error later.
  Result<std::unique_ptr<platform::AudioStream>> build_input_stream(
      const platform::InputDevice&, const platform::InputConfig&, platform::AudioDataCallback data,
      platform::AudioErrorCallback) override {
    if (build_error) return make_error(*build_error);
    return std::unique_ptr<platform::AudioStream>(new Stream(*this, std::move(data)));
  }
  Result<std::vector<platform::Endpoint>> endpoints() override { return make_error("none"); }

 private:
  // Holds a plain reference to its ScriptedAudio and writes to it on destruction, so that object
  // has to outlive the stream.
  struct Stream : platform::AudioStream {
    Stream(ScriptedAudio& a, platform::AudioDataCallback d) : audio(a), data(std::move(d)) {}
    ~Stream() override { audio.stream_released = true; }
    // Buffers are handed over inside start(), on the caller's thread, and are all delivered when
    // it returns. With a start error nothing is delivered. The size is doubled because the
    // callback counts bytes and the vector counts int16 values.
    Result<void> start() override {
      if (audio.start_error) return make_error(*audio.start_error);
      for (const auto& b : audio.deliver) data(b.data(), b.size() * 2);
      return {};
    }
    ScriptedAudio& audio;
    platform::AudioDataCallback data;
  };
};

struct ThreadRun {
  TempDir dir;
  // Has to stay below dir, because the constructor builds it from dir and members are initialized
  // in the order of declaration.
  std::string wav;
  std::shared_ptr<AudioSession> session = std::make_shared<AudioSession>();
  log::Capture capture;
  ThreadRun() : wav(path_text(dir / "audio_x.wav")) {}

  // Calls the thread function on the test's own thread, so its file writes and log lines are
  // complete when the checks follow. The session must be marked finished on every path, failed
  // starts included, or a caller waiting for it would run into its time limit.
  void run(std::shared_ptr<platform::AudioSystem> audio) {
    session->stop = true;  // the thread returns as soon as it reaches its poll loop
    audio_capture_thread(std::move(audio), wav, session);
    EXPECT_TRUE(session->finished());
  }
  bool warned(const std::string& text) const {
    return capture.contains(log::Level::Warn, target::kRecorder,
                            "音频采集启动失败（视频录制继续）: " + text);
  }
  // Expected after a run that got its stream started, even without a file, and not after a failed
  // start.
  bool ended() const {
    return capture.contains(log::Level::Info, target::kRecorder,
                            "音频线程结束，WAV 已 finalize: " + wav);
  }
};

TEST(AudioThread, StartUpErrorsAfterTheFileExistsLeaveAHeaderOnlyFile) {
  struct Case {
    const char* name;
    std::function<void(ScriptedAudio&)> setup;
    std::string error;
  };
  const Case cases[] = {
      {"unsupported format",
       [](ScriptedAudio& a) {
         a.config = platform::InputConfig{2, 48000, platform::SampleFormat::F64};
       },
       "不支持的音频格式"},
      {"build fails", [](ScriptedAudio& a) { a.build_error = "busy"; }, "创建音频流失败: busy"},
      {"start fails", [](ScriptedAudio& a) { a.start_error = "gone"; }, "播放音频流失败: gone"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ThreadRun run;
    auto audio = std::make_shared<ScriptedAudio>();
    // Just one thing is spoiled per case, so the reported error can come from no other step.
    c.setup(*audio);
    run.run(audio);
    EXPECT_TRUE(run.warned(c.error));
    EXPECT_FALSE(run.ended());
    const std::string file = read_file(run.dir / "audio_x.wav");
    // The file is created before the step that fails and is still released properly, which fills
    // in the RIFF size of 36 over an empty data chunk.
    ASSERT_EQ(file.size(), 44u);
    EXPECT_EQ(u32_at(file, 4), 36u);
    EXPECT_EQ(u32_at(file, 40), 0u);
  }
}

// The device and its configuration are looked up before the file is created, so a failure there
// leaves nothing on disk.
TEST(AudioThread, StartUpErrorsBeforeTheFileLeaveNoFile) {
  struct Case {
    const char* name;
    std::function<void(ScriptedAudio&)> setup;
    std::string error;
  };
  const Case cases[] = {
      {"no device", [](ScriptedAudio& a) { a.device.reset(); }, "未找到音频输入设备"},
      {"config fails", [](ScriptedAudio& a) { a.config = make_error("no format"); },
       "获取音频配置失败: no format"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ThreadRun run;
    auto audio = std::make_shared<ScriptedAudio>();
    c.setup(*audio);
    run.run(audio);
    EXPECT_TRUE(run.warned(c.error));
    EXPECT_FALSE(std::filesystem::exists(run.dir / "audio_x.wav"));
  }
  // A null sound system is reported with the same text as a missing device.
  ThreadRun none;
  none.run(nullptr);
  EXPECT_TRUE(none.warned("未找到音频输入设备"));
}

TEST(AudioThread, WritesFloatSoundAndLogsTheConfiguration) {
  ThreadRun run;
  auto audio = std::make_shared<ScriptedAudio>();
  audio->config = platform::InputConfig{1, 44100, platform::SampleFormat::F32};
  // Float samples travel as raw bytes; two floats fit in the four bytes of two int16 slots each.
  std::vector<int16_t> raw(4);
  const float f[] = {0.5f, -1.0f};
  std::memcpy(raw.data(), f, sizeof f);
  // Four int16 slots go out as 8 bytes, which the F32 callback reads as two floats and writes as
  // two samples, hence the data size of 4.
  audio->deliver = {raw};
  run.run(audio);
  EXPECT_TRUE(
      run.capture.contains(log::Level::Info, target::kRecorder, "音频线程启动: " + run.wav));
  EXPECT_TRUE(
      run.capture.contains(log::Level::Info, target::kAudio, "音频采集: 44100Hz, 1ch, F32"));
  EXPECT_TRUE(run.ended());
  EXPECT_TRUE(audio->stream_released);
  const std::string file = read_file(run.dir / "audio_x.wav");
  EXPECT_EQ(samples_of(file, 44), (std::vector<int16_t>{16383, -32767}));
  EXPECT_EQ(u32_at(file, 40), 4u);
}

TEST(AudioThread, WithoutAFileSoundIsDroppedAndTheEndIsStillLogged) {
  ThreadRun run;
  // Replaced before the run, since run() and ended() both use the current value.
  run.wav = path_text(run.dir / "missing" / "a.wav");
  auto audio = std::make_shared<ScriptedAudio>();
  audio->deliver = {{1, 2, 3, 4}};
  run.run(audio);
  // Failing to create the file does not count as a failed start: the stream still runs, its
  // samples go nowhere, and the thread ends in the usual way.
  EXPECT_TRUE(run.ended());
  EXPECT_FALSE(std::filesystem::exists(run.dir / "missing"));
}

TEST(AudioSession, WaitFinishedIsBounded) {
  AudioSession session;
  EXPECT_FALSE(session.wait_finished(std::chrono::milliseconds(10)));
  std::thread t([&] { session.mark_finished(); });
  // Five seconds is a limit, not a delay. The other thread may mark the session before this wait
  // begins, so the mark has to be remembered and not merely signalled.
  EXPECT_TRUE(session.wait_finished(std::chrono::seconds(5)));
  t.join();
}

}  // namespace
}  // namespace vidlark::audio
