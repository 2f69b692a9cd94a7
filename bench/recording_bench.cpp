// What recording a whole screen costs at 1080p and 4K on a private Xvfb: the time of one frame's
// work on the capture thread, whether a real recording keeps its frame rate, the CPU it takes
// with its ffmpeg children, and the most temporary disk its frames hold at once.
//
// Not a Google Benchmark: a recording is one long run whose figures (frames in the video, CPU
// of waited children, disk high-water mark) come out once at its end, not per iteration.
//
//   recording_bench [--seconds=N] [--frames=N] [--cases=1080p30,1080p60,4k30] [--stop=10,180]
//
// --seconds: length of each real recording (default 20); --frames: frames of the timed cycle
// loop per case (default 300); --stop: lengths in seconds of the 1080p30 recordings with sound
// (private PulseAudio) whose stop latency is measured (default 10 and 180; empty: none).

#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "common/log.h"
#include "core/config/store.h"
#include "core/recorder/frame.h"
#include "core/recorder/recorder.h"
#include "platform/screen.h"
#include "support/media.h"
#include "support/pulse_server.h"
#include "support/temp_dir.h"
#include "support/xvfb_server.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Seconds = std::chrono::duration<double>;
using Millis = std::chrono::duration<double, std::milli>;
using SteadyClock = std::chrono::steady_clock;
using vidlark::test::XvfbServer;

struct Case {
  std::string name;
  uint32_t width = 0;
  uint32_t height = 0;
  uint32_t fps = 0;
};

const std::vector<Case> kCases = {
    {"1080p30", 1920, 1080, 30},
    {"1080p60", 1920, 1080, 60},
    {"4k30", 3840, 2160, 30},
};

struct Options {
  double seconds = 20;
  int frames = 300;
  std::vector<Case> cases = kCases;
  std::vector<double> stop_lengths = {10, 180};
};

std::optional<Options> parse_options(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    auto value_of = [&](std::string_view flag) -> std::optional<std::string> {
      if (arg.substr(0, flag.size()) != flag) return std::nullopt;
      return std::string(arg.substr(flag.size()));
    };
    if (auto v = value_of("--seconds=")) {
      o.seconds = std::atof(v->c_str());
      if (!(o.seconds > 0)) return std::nullopt;
    } else if (auto f = value_of("--frames=")) {
      o.frames = std::atoi(f->c_str());
      if (o.frames <= 0) return std::nullopt;
    } else if (auto l = value_of("--stop=")) {
      o.stop_lengths.clear();
      std::string_view rest = *l;
      while (!rest.empty()) {
        const std::string one(rest.substr(0, rest.find(',')));
        rest.remove_prefix(std::min(rest.size(), one.size() + 1));
        const double v = std::atof(one.c_str());
        if (!(v > 0)) return std::nullopt;
        o.stop_lengths.push_back(v);
      }
    } else if (auto c = value_of("--cases=")) {
      o.cases.clear();
      std::string_view rest = *c;
      while (!rest.empty()) {
        const std::string_view one = rest.substr(0, rest.find(','));
        rest.remove_prefix(std::min(rest.size(), one.size() + 1));
        auto known = std::find_if(kCases.begin(), kCases.end(),
                                  [&](const Case& k) { return k.name == one; });
        if (known == kCases.end()) return std::nullopt;
        o.cases.push_back(*known);
      }
      if (o.cases.empty()) return std::nullopt;
    } else {
      return std::nullopt;
    }
  }
  return o;
}

double thread_cpu_seconds(std::thread& thread) {
  clockid_t id;
  timespec ts{};
  if (pthread_getcpuclockid(thread.native_handle(), &id) != 0 || clock_gettime(id, &ts) != 0)
    return 0;
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

double rusage_seconds(int who) {
  rusage u{};
  ::getrusage(who, &u);
  auto s = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
  return s(u.ru_utime) + s(u.ru_stime);
}

uint64_t bmp_bytes(uint32_t width, uint32_t height) {
  return 54 + static_cast<uint64_t>(vidlark::recorder::bmp_stride(width)) * height;
}

// Keeps the screen changing so that no two frames are alike and the encoder sees moving content
// on a detailed background, not a flat colour it compresses for free. Its own CPU is reported so
// that it can be taken out of the recorder's.
class Painter {
 public:
  Painter(XvfbServer& xvfb, uint32_t width, uint32_t height) {
    // A fine pattern like text and window edges; painted once, since XPutImage of a whole 4K
    // screen takes longer than a frame.
    (void)xvfb.paint(0, 0, width, height, [](int32_t x, int32_t y) {
      const uint32_t v = static_cast<uint32_t>((x * 7) ^ (y * 13));
      return ((v & 0xff) << 16) | (((v >> 3) & 0xff) << 8) | ((v >> 5) & 0xff);
    });
    thread_ = std::thread([this, &xvfb, width, height] {
      const uint32_t w = width / 4;
      const uint32_t h = height / 4;
      uint32_t n = 0;
      while (!stop_.load()) {
        const auto x = static_cast<int32_t>((n * 37) % (width - w));
        const auto y = static_cast<int32_t>((n * 23) % (height - h));
        (void)xvfb.fill(x, y, w, h, 0x102030u * (n % 8) + 0x0f0f0fu);
        ++n;
        // Faster than the highest frame rate measured, so every frame sees a change.
        std::this_thread::sleep_for(10ms);
      }
    });
  }
  ~Painter() {
    stop_ = true;
    thread_.join();
  }
  double cpu_seconds() { return thread_cpu_seconds(thread_); }

 private:
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// Walks TMPDIR/vidlark every 100 ms while a recording runs. Frames repeated for late slots are
// hard links, which cost no disk, so every file counts once by inode; the distinct frame files
// seen (inode and write time, since inodes of deleted batches come back) are the pictures really
// captured, which the video's frame count, repeats included, cannot show.
class DiskSampler {
 public:
  explicit DiskSampler(fs::path root) : root_(std::move(root)) {
    thread_ = std::thread([this] {
      while (!stop_.load()) {
        sample();
        std::this_thread::sleep_for(100ms);
      }
      sample();
      timespec ts{};
      clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
      cpu_ = static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
    });
  }
  ~DiskSampler() { stop(); }
  void stop() {
    if (!thread_.joinable()) return;
    stop_ = true;
    thread_.join();
  }
  uint64_t peak_bytes() const { return peak_; }
  uint64_t distinct_frames() const { return frames_.size(); }
  double cpu_seconds() const { return cpu_; }

 private:
  void sample() {
    std::set<ino_t> inodes;
    uint64_t bytes = 0;
    const int fd = ::open(root_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) walk(fd, inodes, bytes);
    peak_ = std::max(peak_, bytes);
  }

  // Files and folders vanish under the walk as batches are encoded and deleted: whatever cannot
  // be opened or read any more is simply not counted.
  void walk(int dir_fd, std::set<ino_t>& inodes, uint64_t& bytes) {
    DIR* dir = ::fdopendir(dir_fd);
    if (!dir) {
      ::close(dir_fd);
      return;
    }
    while (dirent* e = ::readdir(dir)) {
      const std::string_view name = e->d_name;
      if (name == "." || name == "..") continue;
      struct stat st {};
      if (::fstatat(dirfd(dir), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
      if (S_ISDIR(st.st_mode)) {
        const int child = ::openat(dirfd(dir), e->d_name, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (child >= 0) walk(child, inodes, bytes);
      } else if (S_ISREG(st.st_mode)) {
        if (inodes.insert(st.st_ino).second) bytes += static_cast<uint64_t>(st.st_size);
        if (name.size() > 4 && name.substr(name.size() - 4) == ".bmp")
          frames_.emplace(st.st_ino, st.st_mtim.tv_sec * 1'000'000'000LL + st.st_mtim.tv_nsec);
      }
    }
    ::closedir(dir);
  }

  fs::path root_;
  std::atomic<bool> stop_{false};
  uint64_t peak_ = 0;
  std::set<std::pair<ino_t, int64_t>> frames_;
  double cpu_ = 0;
  std::thread thread_;
};

struct CycleStats {
  int frames = 0;
  double monitors_ms = 0;  // medians of the steps
  double capture_ms = 0;
  double bmp_ms = 0;
  double write_ms = 0;
  double median_ms = 0;  // of the whole cycle
  double p99_ms = 0;
};

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

double p99(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  if (v.empty()) return 0;
  const auto rank = static_cast<size_t>(std::ceil(0.99 * static_cast<double>(v.size())));
  return v[std::clamp<size_t>(rank, 1, v.size()) - 1];
}

// The steps of one frame on the capture thread, timed one by one, paced at the case's frame rate
// as the capture thread is (page cache and writeback behave differently when frames come
// back-to-back). Frames go into a fresh file each, in folders of one batch; a folder is deleted
// two batches later, outside the timing, as the encoding thread does once ffmpeg has read it:
// deleting files before writeback reaches them is what keeps the disk out of the picture.
vidlark::Result<CycleStats> measure_cycles(const Case& c, int frames) {
  using vidlark::make_error;
  namespace recorder = vidlark::recorder;
  auto screen = vidlark::platform::make_system_screen();
  vidlark::test::TempDir dir("vidlark-bench-cycles");
  vidlark::platform::Image image;
  std::vector<uint8_t> file;

  // The first capture sets up the shared memory segment, which no later frame pays for.
  {
    auto monitors = screen->monitors();
    if (!monitors || monitors->empty())
      return make_error("no monitor: " + (monitors ? std::string("empty list") : monitors.error()));
    if (auto first = screen->capture(monitors->front(), image); !first)
      return make_error(first.error());
  }

  const auto batch_frames = static_cast<int>(c.fps * recorder::kBatchLength.count());
  const auto period = std::chrono::nanoseconds(1'000'000'000LL / c.fps);
  std::vector<double> monitors_ms, capture_ms, bmp_ms, write_ms, cycle_ms;
  auto deadline = SteadyClock::now();
  fs::path batch;
  for (int i = 0; i < frames; ++i) {
    if (i % batch_frames == 0) {
      const int serial = i / batch_frames;
      std::error_code ec;
      if (serial >= 2) fs::remove_all(dir / fmt::format("batch_{:06}", serial - 2), ec);
      batch = dir / fmt::format("batch_{:06}", serial);
      fs::create_directories(batch, ec);
    }
    std::this_thread::sleep_until(deadline);
    // A late frame makes the capture thread skip slots; so does this loop.
    deadline = std::max(deadline + period, SteadyClock::now());

    const auto t0 = SteadyClock::now();
    // The capture thread asks for the monitor list before every picture.
    auto monitors = screen->monitors();
    if (!monitors || monitors->empty()) return make_error("monitor list lost");
    const auto t1 = SteadyClock::now();
    if (auto grabbed = screen->capture(monitors->front(), image); !grabbed)
      return make_error(grabbed.error());
    const auto t2 = SteadyClock::now();
    auto rect = recorder::crop_rect(image.width, image.height, std::nullopt);
    if (!rect) return make_error("empty picture");
    recorder::build_bmp(image, *rect, file);
    const auto t3 = SteadyClock::now();
    if (auto written = recorder::write_frame_file(
            batch / recorder::frame_file_name(static_cast<uint64_t>(i % batch_frames)), file);
        !written)
      return make_error(written.error());
    const auto t4 = SteadyClock::now();

    monitors_ms.push_back(Millis(t1 - t0).count());
    capture_ms.push_back(Millis(t2 - t1).count());
    bmp_ms.push_back(Millis(t3 - t2).count());
    write_ms.push_back(Millis(t4 - t3).count());
    cycle_ms.push_back(Millis(t4 - t0).count());
  }
  CycleStats s;
  s.frames = frames;
  s.monitors_ms = median(monitors_ms);
  s.capture_ms = median(capture_ms);
  s.bmp_ms = median(bmp_ms);
  s.write_ms = median(write_ms);
  s.median_ms = median(cycle_ms);
  s.p99_ms = p99(cycle_ms);
  return s;
}

struct RecordingStats {
  double seconds = 0;         // from start_recording's return to stop_recording's call
  uint64_t video_frames = 0;  // ffprobe's count, repeated frames included
  uint64_t captured = 0;      // distinct frame files seen on disk
  double cpu_s = 0;           // the process and its waited children, painter and sampler taken out
  double children_cpu_s = 0;  // of which ffmpeg
  double stop_s = 0;          // how long stop_recording took (the last batch and the join)
  uint64_t peak_bytes = 0;
  size_t warnings = 0;  // warnings the recorder logged (failed frames, failed encodes)
  double video_s = 0;   // the final file's picture and sound, by ffprobe
  double audio_s = 0;
};

vidlark::Result<RecordingStats> record(const Case& c, double seconds, Painter& painter,
                                       bool sound = false) {
  using vidlark::make_error;
  namespace recorder = vidlark::recorder;
  vidlark::test::TempDir tmp("vidlark-bench-tmp");
  vidlark::test::TempDir out("vidlark-bench-out");
  vidlark::test::ScopedEnv tmpdir("TMPDIR", tmp.path().c_str());

  auto config = vidlark::config::default_config();
  config.output_dir = out.path().string();
  config.fps = c.fps;
  config.segment_interval_min = 0;
  config.max_duration_min = 0;
  config.record_system_audio = sound;
  config.record_microphone = false;
  vidlark::app::AppHandle app;
  app.config = std::make_shared<vidlark::config::AppState>(config);
  app.screen = vidlark::platform::make_system_screen();
  if (sound) app.audio = vidlark::platform::make_system_audio();
  auto state = std::make_shared<recorder::RecorderState>();
  vidlark::log::Capture log;

  DiskSampler sampler(tmp.path() / "vidlark");
  const double self0 = rusage_seconds(RUSAGE_SELF);
  const double children0 = rusage_seconds(RUSAGE_CHILDREN);
  const double painter0 = painter.cpu_seconds();

  auto started = recorder::start_recording(app, state);
  if (!started) return make_error("start_recording: " + started.error());
  const auto t0 = SteadyClock::now();
  std::this_thread::sleep_until(t0 + Seconds(seconds));
  const auto t1 = SteadyClock::now();
  auto stopped = recorder::stop_recording(app, state);
  const auto t2 = SteadyClock::now();
  // The capture thread holds the state until it has seen the stop; its last CPU belongs here.
  for (int i = 0; i < 2000 && state.use_count() > 1; ++i) std::this_thread::sleep_for(5ms);

  const double self1 = rusage_seconds(RUSAGE_SELF);
  const double children1 = rusage_seconds(RUSAGE_CHILDREN);
  const double painter1 = painter.cpu_seconds();
  sampler.stop();
  if (!stopped) return make_error("stop_recording: " + stopped.error());

  RecordingStats s;
  s.seconds = Seconds(t1 - t0).count();
  s.stop_s = Seconds(t2 - t1).count();
  s.children_cpu_s = children1 - children0;
  s.cpu_s = (self1 - self0) - (painter1 - painter0) - sampler.cpu_seconds() + s.children_cpu_s;
  s.peak_bytes = sampler.peak_bytes();
  s.captured = sampler.distinct_frames();
  for (const auto& r : log.records())
    if (r.level == vidlark::log::Level::Warn) ++s.warnings;

  auto probed = vidlark::test::probe(*stopped);
  if (!probed) return make_error("ffprobe cannot read " + *stopped);
  const auto video = vidlark::test::stream_of(*probed, "video");
  if (video.is_null()) return make_error("no video stream in " + *stopped);
  s.video_frames = std::stoull(video.value("nb_read_frames", "0"));
  s.video_s = std::stod(video.value("duration", "0"));
  const auto audio = vidlark::test::stream_of(*probed, "audio");
  if (audio.is_object()) s.audio_s = std::stod(audio.value("duration", "0"));
  return s;
}

struct Row {
  Case c;
  std::optional<CycleStats> cycles;
  std::optional<RecordingStats> recording;
  std::string error;
};

void print_tables(const std::vector<Row>& rows, const Options& o) {
  fmt::print(
      "\nCycle: one frame's work on the capture thread (monitor list, XShm capture, BMP\n"
      "build, frame file write into a fresh file), {} frames paced at the target rate;\n"
      "step columns are medians, in ms.\n\n",
      o.frames);
  fmt::print("{:<8} {:>9} {:>8} {:>8} {:>8} {:>8} {:>10} {:>10} {:>10}\n", "case", "frame MB",
             "monitors", "capture", "bmp", "write", "cycle med", "cycle p99", "budget");
  for (const auto& r : rows) {
    const double mb = static_cast<double>(bmp_bytes(r.c.width, r.c.height)) / 1e6;
    if (!r.cycles) {
      fmt::print("{:<8} {:>9.1f}  failed: {}\n", r.c.name, mb, r.error);
      continue;
    }
    const auto& s = *r.cycles;
    fmt::print("{:<8} {:>9.1f} {:>8.2f} {:>8.2f} {:>8.2f} {:>8.2f} {:>10.2f} {:>10.2f} {:>10.2f}\n",
               r.c.name, mb, s.monitors_ms, s.capture_ms, s.bmp_ms, s.write_ms, s.median_ms,
               s.p99_ms, 1000.0 / r.c.fps);
  }

  fmt::print(
      "\nRecording: start_recording/stop_recording for {:.0f} s, sound off, TMPDIR a fresh folder "
      "in {};\n"
      "fps = ffprobe frames / recorded s (repeats for late slots included), captured =\n"
      "distinct frame files seen / recorded s; CPU = process + waited ffmpeg children\n"
      "(painter and sampler threads taken out, Xvfb not counted) per recorded minute;\n"
      "peak = most bytes under TMPDIR/vidlark at once (100 ms samples).\n\n",
      o.seconds, fs::temp_directory_path().string());
  fmt::print("{:<8} {:>6} {:>7} {:>7} {:>6} {:>8} {:>9} {:>9} {:>8} {:>7} {:>6} {:>5}\n", "case",
             "rec s", "frames", "fps", "target", "captured", "CPU s/min", "of ffmpeg", "peak MB",
             "peak s", "stop s", "warn");
  for (const auto& r : rows) {
    if (!r.recording) {
      fmt::print("{:<8} failed: {}\n", r.c.name, r.error);
      continue;
    }
    const auto& s = *r.recording;
    const double per_second = static_cast<double>(bmp_bytes(r.c.width, r.c.height)) * r.c.fps;
    fmt::print(
        "{:<8} {:>6.1f} {:>7} {:>7.2f} {:>6} {:>8.2f} {:>9.1f} {:>9.1f} {:>8.0f} {:>7.1f} {:>6.1f} "
        "{:>5}\n",
        r.c.name, s.seconds, s.video_frames, static_cast<double>(s.video_frames) / s.seconds,
        r.c.fps, static_cast<double>(s.captured) / s.seconds, s.cpu_s / s.seconds * 60,
        s.children_cpu_s / s.seconds * 60, static_cast<double>(s.peak_bytes) / 1e6,
        static_cast<double>(s.peak_bytes) / per_second, s.stop_s, s.warnings);
  }
}

}  // namespace

int main(int argc, char** argv) {
  const auto options = parse_options(argc, argv);
  if (!options) {
    std::fprintf(stderr,
                 "usage: recording_bench [--seconds=N] [--frames=N] "
                 "[--cases=1080p30,1080p60,4k30] [--stop=10,180]\n");
    return 2;
  }
  if (vidlark::test::real_ffmpeg().empty() || vidlark::test::real_ffprobe().empty()) {
    std::fprintf(stderr, "recording_bench: ffmpeg and ffprobe must be on PATH\n");
    return 1;
  }
  const auto begun = SteadyClock::now();

  std::vector<Row> rows;
  for (const auto& c : options->cases) rows.push_back(Row{c, {}, {}, {}});
  // One server per screen size, shared by the cases of that size.
  std::vector<std::pair<uint32_t, uint32_t>> sizes;
  for (const auto& c : options->cases)
    if (std::find(sizes.begin(), sizes.end(), std::pair{c.width, c.height}) == sizes.end())
      sizes.emplace_back(c.width, c.height);

  for (const auto& [width, height] : sizes) {
    XvfbServer xvfb(vidlark::test::XvfbOptions{width, height});
    if (auto started = xvfb.start(); !started) {
      std::fprintf(stderr, "recording_bench: cannot start Xvfb %ux%u: %s\n", width, height,
                   started.message());
      return 1;
    }
    Painter painter(xvfb, width, height);
    for (auto& row : rows) {
      if (row.c.width != width || row.c.height != height) continue;
      std::fprintf(stderr, "%s: cycle loop (%d frames)...\n", row.c.name.c_str(), options->frames);
      if (auto cycles = measure_cycles(row.c, options->frames)) {
        row.cycles = *cycles;
      } else {
        row.error = cycles.error();
        continue;
      }
      std::fprintf(stderr, "%s: recording %.0f s...\n", row.c.name.c_str(), options->seconds);
      if (auto recorded = record(row.c, options->seconds, painter)) {
        row.recording = *recorded;
      } else {
        row.error = recorded.error();
      }
    }
  }

  print_tables(rows, *options);

  // How long stop_recording keeps its caller (the event loop in the app) waiting, after a short
  // and a long recording with sound, segments off.
  std::vector<std::pair<double, vidlark::Result<RecordingStats>>> stops;
  if (!options->stop_lengths.empty()) {
    const Case c = kCases.front();  // 1080p30
    XvfbServer xvfb(vidlark::test::XvfbOptions{c.width, c.height});
    auto pulse = vidlark::test::PulseServer::start();
    if (auto started = xvfb.start(); !started || !pulse) {
      std::fprintf(stderr, "recording_bench: no Xvfb or PulseAudio for the stop latency: %s\n",
                   pulse ? started.message() : pulse.error().c_str());
      return 1;
    }
    Painter painter(xvfb, c.width, c.height);
    for (double length : options->stop_lengths) {
      std::fprintf(stderr, "stop latency: recording %.0f s with sound...\n", length);
      stops.emplace_back(length, record(c, length, painter, true));
    }
    fmt::print(
        "\nStop latency: 1080p30 with sound from a private PulseAudio, segments off; stop s =\n"
        "time inside stop_recording (last batch, last join, sound merge); video/audio s = the\n"
        "final file's streams by ffprobe.\n\n");
    fmt::print("{:>7} {:>7} {:>8} {:>8} {:>5}\n", "rec s", "stop s", "video s", "audio s", "warn");
    for (const auto& [length, r] : stops) {
      if (!r) {
        fmt::print("{:>7.0f} failed: {}\n", length, r.error());
        continue;
      }
      fmt::print("{:>7.1f} {:>7.2f} {:>8.2f} {:>8.2f} {:>5}\n", r->seconds, r->stop_s, r->video_s,
                 r->audio_s, r->warnings);
    }
  }
  fmt::print("\ntotal run time {:.0f} s\n", Seconds(SteadyClock::now() - begun).count());
  for (const auto& r : rows)
    if (!r.error.empty()) return 1;
  for (const auto& [length, r] : stops)
    if (!r) return 1;
  return 0;
}
