// What recording a screen costs on a private Xvfb, side by side with ffmpeg's own X11 grabber
// (the same codec arguments, the same screen, the same moving picture, runs interleaved): the CPU
// of each, the new pictures per second in the video (frames that differ from the one before),
// the peak memory (our process and its ffmpeg children, or the grabber), the peak temporary disk
// and how long the stop takes.
//
// Not a Google Benchmark: a recording is one long run whose figures come out once at its end.
//
//   recording_bench [--seconds=N] [--rounds=N] [--cases=1080p30,1080p60,4k30,4k30h265|none]
//                   [--forms=yuv420p,bgra,bmp] [--stop=10,180,480]
//
// --seconds: length of each recording (default 20); --cases=none: only the stop latency;
// --rounds: recordings of each kind per case,
// interleaved (default 1); --forms: frame forms of ours to measure (default yuv420p, the one the
// recorder uses); --stop: lengths in seconds of the 1080p30 recordings with sound (private
// PulseAudio) whose stop latency is measured (default 10 and 180; empty: none).

#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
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
#include <fstream>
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
#include "core/encoder/encoder.h"
#include "core/recorder/frame.h"
#include "core/recorder/recorder.h"
#include "platform/process.h"
#include "platform/screen.h"
#include "support/media.h"
#include "support/pulse_server.h"
#include "support/temp_dir.h"
#include "support/xvfb_server.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Seconds = std::chrono::duration<double>;
using Millis = std::chrono::duration<double, std::milli>;
using SteadyClock = std::chrono::steady_clock;
using vidlark::recorder::FrameForm;
using vidlark::test::XvfbServer;

struct Case {
  std::string name;
  uint32_t width = 0;
  uint32_t height = 0;
  uint32_t fps = 0;
  std::string codec = "h264";
};

const std::vector<Case> kCases = {
    {"1080p30", 1920, 1080, 30},
    {"1080p60", 1920, 1080, 60},
    {"4k30", 3840, 2160, 30},
    {"4k30h265", 3840, 2160, 30, "h265"},
};

struct Form {
  std::string name;
  FrameForm form;
};
const std::vector<Form> kForms = {
    {"yuv420p", FrameForm::Yuv420p}, {"bgra", FrameForm::Bgra}, {"bmp", FrameForm::Bmp}};

struct Options {
  double seconds = 20;
  int rounds = 1;
  std::vector<Case> cases = {kCases[0], kCases[1], kCases[2], kCases[3]};
  std::vector<Form> forms = {kForms[0]};
  std::vector<double> stop_lengths = {10, 180};
};

template <typename T>
std::optional<std::vector<T>> pick(std::string_view list, const std::vector<T>& known) {
  std::vector<T> out;
  while (!list.empty()) {
    const std::string_view one = list.substr(0, list.find(','));
    list.remove_prefix(std::min(list.size(), one.size() + 1));
    auto it = std::find_if(known.begin(), known.end(), [&](const T& k) { return k.name == one; });
    if (it == known.end()) return std::nullopt;
    out.push_back(*it);
  }
  if (out.empty()) return std::nullopt;
  return out;
}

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
    } else if (auto r = value_of("--rounds=")) {
      o.rounds = std::atoi(r->c_str());
      if (o.rounds <= 0) return std::nullopt;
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
      if (*c == "none") {
        o.cases.clear();
        continue;
      }
      auto cases = pick(*c, kCases);
      if (!cases) return std::nullopt;
      o.cases = *cases;
    } else if (auto f = value_of("--forms=")) {
      auto forms = pick(*f, kForms);
      if (!forms) return std::nullopt;
      o.forms = *forms;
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

// Resident memory of a process in bytes (0 when it is gone).
uint64_t rss_of(const std::string& pid) {
  std::ifstream in("/proc/" + pid + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::strtoull(line.c_str() + 6, nullptr, 10) * 1024;
  return 0;
}

// Our process and its children (the ffmpeg runs) together, every 100 ms.
class MemorySampler {
 public:
  MemorySampler() {
    thread_ = std::thread([this] {
      while (!stop_.load()) {
        sample();
        std::this_thread::sleep_for(100ms);
      }
    });
  }
  ~MemorySampler() { stop(); }
  void stop() {
    if (!thread_.joinable()) return;
    stop_ = true;
    thread_.join();
  }
  uint64_t peak() const { return peak_; }

 private:
  void sample() {
    const std::string self = std::to_string(::getpid());
    uint64_t bytes = rss_of(self);
    for (const auto& e : fs::directory_iterator("/proc")) {
      const std::string name = e.path().filename().string();
      if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
      std::ifstream in(e.path() / "stat");
      std::string stat;
      std::getline(in, stat);
      const size_t close = stat.rfind(')');
      if (close == std::string::npos) continue;
      char state = 0;
      int ppid = 0;
      if (std::sscanf(stat.c_str() + close + 1, " %c %d", &state, &ppid) == 2 && ppid == ::getpid())
        bytes += rss_of(name);
    }
    peak_ = std::max(peak_, bytes);
  }
  std::atomic<bool> stop_{false};
  uint64_t peak_ = 0;
  std::thread thread_;
};

struct Stats {
  double seconds = 0;         // recorded
  uint64_t frames = 0;        // in the video
  uint64_t new_pictures = 0;  // frames that differ from the one before
  double cpu_s = 0;           // process and children (painter and samplers taken out)
  double own_cpu_s = 0;       // of which our process alone
  double stop_s = 0;          // how long the stop took
  uint64_t peak_rss = 0;
  uint64_t peak_disk = 0;  // under TMPDIR/vidlark (ours), 0 for the grabber
  size_t warnings = 0;
  double video_s = 0;
  double audio_s = 0;
};

// Frames of the video that differ from the one before, by their checksums.
uint64_t new_pictures_in(const std::string& video) {
  auto out =
      vidlark::platform::run_process({vidlark::test::real_ffmpeg(), "-nostdin", "-v", "error", "-i",
                                      video, "-map", "0:v:0", "-f", "framemd5", "-"});
  if (!out) return 0;
  uint64_t changes = 0;
  std::string previous;
  size_t at = 0;
  while (at < out->out.size()) {
    size_t end = out->out.find('\n', at);
    if (end == std::string::npos) end = out->out.size();
    const std::string line = out->out.substr(at, end - at);
    at = end + 1;
    if (line.empty() || line[0] == '#') continue;
    const std::string sum = line.substr(line.rfind(',') + 1);
    if (sum != previous) ++changes;
    previous = sum;
  }
  return changes;
}

vidlark::Result<void> describe(Stats& s, const std::string& video) {
  auto probed = vidlark::test::probe(video);
  if (!probed) return vidlark::make_error("ffprobe cannot read " + video);
  const auto v = vidlark::test::stream_of(*probed, "video");
  if (v.is_null()) return vidlark::make_error("no video stream in " + video);
  s.frames = std::stoull(v.value("nb_read_frames", "0"));
  s.video_s = std::stod(v.value("duration", "0"));
  const auto a = vidlark::test::stream_of(*probed, "audio");
  if (a.is_object()) s.audio_s = std::stod(a.value("duration", "0"));
  s.new_pictures = new_pictures_in(video);
  return {};
}

vidlark::Result<Stats> record_ours(const Case& c, FrameForm form, double seconds, Painter& painter,
                                   bool sound = false) {
  using vidlark::make_error;
  namespace recorder = vidlark::recorder;
  vidlark::test::TempDir tmp("vidlark-bench-tmp");
  vidlark::test::TempDir out("vidlark-bench-out");
  vidlark::test::ScopedEnv tmpdir("TMPDIR", tmp.path().c_str());

  auto config = vidlark::config::default_config();
  config.output_dir = out.path().string();
  config.fps = c.fps;
  config.codec = c.codec;
  config.segment_interval_min = 0;
  config.max_duration_min = 0;
  config.record_system_audio = sound;
  config.record_microphone = false;
  vidlark::app::AppHandle app;
  app.config = std::make_shared<vidlark::config::AppState>(config);
  app.screen = vidlark::platform::make_system_screen();
  if (sound) app.audio = vidlark::platform::make_system_audio();
  auto state = std::make_shared<recorder::RecorderState>();
  state->frame_form = form;
  vidlark::log::Capture log;

  DiskSampler sampler(tmp.path() / "vidlark");
  MemorySampler memory;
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
  for (int i = 0; i < 2000 && state.use_count() > 1; ++i) std::this_thread::sleep_for(5ms);

  const double self1 = rusage_seconds(RUSAGE_SELF);
  const double children1 = rusage_seconds(RUSAGE_CHILDREN);
  const double painter1 = painter.cpu_seconds();
  sampler.stop();
  memory.stop();
  std::string video;
  if (stopped) {
    video = *stopped;
  } else {
    // A stop that says pictures were repeated still saved the video: it is the last word.
    const std::string& e = stopped.error();
    const size_t at = e.rfind(": /");
    if (e.rfind("录制已保存", 0) != 0 || at == std::string::npos)
      return make_error("stop_recording: " + e);
    video = e.substr(at + 2);
  }

  Stats s;
  s.seconds = Seconds(t1 - t0).count();
  s.stop_s = Seconds(t2 - t1).count();
  s.cpu_s =
      (self1 - self0) - (painter1 - painter0) - sampler.cpu_seconds() + (children1 - children0);
  s.own_cpu_s = s.cpu_s - (children1 - children0);
  s.peak_disk = sampler.peak_bytes();
  s.peak_rss = memory.peak();
  for (const auto& r : log.records())
    if (r.level == vidlark::log::Level::Warn) ++s.warnings;
  if (auto d = describe(s, video); !d) return make_error(d.error());
  return s;
}

// ffmpeg's own grabber with the recorder's codec arguments, stopped as a user stops it ('q' is
// what an interactive user types; SIGINT does the same and needs no terminal).
vidlark::Result<Stats> record_x11grab(const Case& c, double seconds, const std::string& display,
                                      bool sound) {
  using vidlark::make_error;
  vidlark::test::TempDir out("vidlark-bench-x11grab");
  const std::string video = (out.path() / "x11grab.mp4").string();
  vidlark::encoder::CommandLine cmd(vidlark::test::real_ffmpeg());
  cmd.word("-nostdin").word("-hide_banner").word("-loglevel").word("error").word("-y");
  cmd.word("-f").word("x11grab").word("-framerate").word(std::to_string(c.fps));
  cmd.word("-video_size").word(fmt::format("{}x{}", c.width, c.height)).word("-i").word(display);
  if (sound) cmd.word("-f").word("pulse").word("-i").word("default");
  cmd.words(vidlark::encoder::codec_args_for(c.codec)).word("-pix_fmt").word("yuv420p");
  if (sound) cmd.word("-c:a").word("aac");
  cmd.word(video);
  std::vector<char*> args;
  for (const auto& a : cmd.argv()) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  if (::posix_spawn(&pid, args[0], nullptr, nullptr, args.data(), environ) != 0)
    return make_error("cannot start ffmpeg");
  uint64_t peak = 0;
  const auto t0 = SteadyClock::now();
  while (SteadyClock::now() < t0 + Seconds(seconds)) {
    peak = std::max(peak, rss_of(std::to_string(pid)));
    std::this_thread::sleep_for(100ms);
  }
  const auto t1 = SteadyClock::now();
  ::kill(pid, SIGINT);
  int status = 0;
  rusage usage{};
  ::wait4(pid, &status, 0, &usage);
  const auto t2 = SteadyClock::now();
  auto tv = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
  Stats s;
  s.seconds = Seconds(t1 - t0).count();
  s.stop_s = Seconds(t2 - t1).count();
  s.cpu_s = tv(usage.ru_utime) + tv(usage.ru_stime);
  s.peak_rss = std::max<uint64_t>(peak, static_cast<uint64_t>(usage.ru_maxrss) * 1024);
  if (auto d = describe(s, video); !d) return make_error(d.error());
  return s;
}

struct Row {
  std::string kind;  // "ours/yuv420p", "x11grab"
  Stats s;
};

void print_header() {
  fmt::print("{:<10} {:<14} {:>6} {:>7} {:>8} {:>9} {:>7} {:>9} {:>8} {:>8} {:>7} {:>5}\n", "case",
             "run", "rec s", "frames", "new/s", "CPU s/min", "CPU ×", "own s/min", "RSS MB",
             "disk MB", "stop s", "warn");
}

void print_row(const std::string& name, const Row& r, double grab_cpu) {
  const auto& s = r.s;
  const double cpu_min = s.cpu_s / s.seconds * 60;
  fmt::print(
      "{:<10} {:<14} {:>6.1f} {:>7} {:>8.2f} {:>9.1f} {:>7} {:>9.1f} {:>8.0f} {:>8.1f} {:>7.2f} "
      "{:>5}\n",
      name, r.kind, s.seconds, s.frames, static_cast<double>(s.new_pictures) / s.seconds, cpu_min,
      grab_cpu > 0 ? fmt::format("{:.2f}", cpu_min / grab_cpu) : std::string("-"),
      s.own_cpu_s / s.seconds * 60, static_cast<double>(s.peak_rss) / 1e6,
      static_cast<double>(s.peak_disk) / 1e6, s.stop_s, s.warnings);
}

}  // namespace

int main(int argc, char** argv) {
  const auto options = parse_options(argc, argv);
  if (!options) {
    std::fprintf(stderr,
                 "usage: recording_bench [--seconds=N] [--rounds=N] "
                 "[--cases=1080p30,1080p60,4k30,4k30h265|none] [--forms=yuv420p,bgra,bmp] "
                 "[--stop=10,180,480]\n");
    return 2;
  }
  if (vidlark::test::real_ffmpeg().empty() || vidlark::test::real_ffprobe().empty()) {
    std::fprintf(stderr, "recording_bench: ffmpeg and ffprobe must be on PATH\n");
    return 1;
  }
  const auto begun = SteadyClock::now();
  int failures = 0;

  if (!options->cases.empty()) {
    fmt::print(
        "Recordings of {:.0f} s, sound off, ours and x11grab interleaved on one Xvfb with one "
        "moving\n"
        "picture; new/s = frames differing from the one before per recorded second; CPU = "
        "process\n"
        "and children per recorded minute (× = against x11grab's of the same round); RSS = peak "
        "of\n"
        "our process with its ffmpeg children, or of the grabber; disk = peak under "
        "TMPDIR/vidlark.\n\n",
        options->seconds);
    print_header();
  }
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
    // The encoding test that a program runs once per size, rate and codec is paid here, not by
    // the first measured recording.
    for (const auto& c : options->cases)
      if (c.width == width && c.height == height)
        (void)record_ours(c, FrameForm::Yuv420p, 2, painter);
    for (const auto& c : options->cases) {
      if (c.width != width || c.height != height) continue;
      for (int round = 0; round < options->rounds; ++round) {
        std::fprintf(stderr, "%s round %d: x11grab...\n", c.name.c_str(), round + 1);
        auto grab = record_x11grab(c, options->seconds, xvfb.display(), false);
        double grab_cpu = 0;
        if (grab) {
          grab_cpu = grab->cpu_s / grab->seconds * 60;
          print_row(c.name, Row{"x11grab", *grab}, 0);
        } else {
          ++failures;
          fmt::print("{:<10} x11grab failed: {}\n", c.name, grab.error());
        }
        for (const auto& f : options->forms) {
          std::fprintf(stderr, "%s round %d: ours (%s)...\n", c.name.c_str(), round + 1,
                       f.name.c_str());
          auto ours = record_ours(c, f.form, options->seconds, painter);
          if (ours) {
            print_row(c.name, Row{"ours/" + f.name, *ours}, grab_cpu);
          } else {
            ++failures;
            fmt::print("{:<10} ours/{} failed: {}\n", c.name, f.name, ours.error());
          }
        }
        std::fflush(stdout);
      }
    }
  }

  // How long stop_recording keeps its caller (the event loop in the app) waiting, after short
  // and long recordings with sound, segments off; the grabber's stop beside it.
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
    fmt::print(
        "\nStop latency: 1080p30 with sound from a private PulseAudio, segments off; stop s = "
        "time\n"
        "inside stop_recording (ours) or from SIGINT to the grabber's end; video/audio s = the\n"
        "final file's streams by ffprobe.\n\n");
    fmt::print("{:<8} {:>7} {:>7} {:>8} {:>8} {:>5}\n", "run", "rec s", "stop s", "video s",
               "audio s", "warn");
    for (double length : options->stop_lengths) {
      std::fprintf(stderr, "stop latency: %.0f s with sound...\n", length);
      auto grab = record_x11grab(c, length, xvfb.display(), true);
      auto ours = record_ours(c, FrameForm::Yuv420p, length, painter, true);
      for (const auto& [kind, r] : {std::pair{"x11grab", &grab}, std::pair{"ours", &ours}}) {
        if (!*r) {
          ++failures;
          fmt::print("{:<8} {:>7.0f} failed: {}\n", kind, length, r->error());
          continue;
        }
        const Stats& s = **r;
        fmt::print("{:<8} {:>7.1f} {:>7.2f} {:>8.2f} {:>8.2f} {:>5}\n", kind, s.seconds, s.stop_s,
                   s.video_s, s.audio_s, s.warnings);
      }
      std::fflush(stdout);
    }
  }
  fmt::print("\ntotal run time {:.0f} s\n", Seconds(SteadyClock::now() - begun).count());
  return failures ? 1 : 0;
}
