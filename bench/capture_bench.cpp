// What the capture thread pays per frame at 1080p and 4K: one capture of a whole monitor from a
// private Xvfb, and the conversion of the picture to yuv420p, by the recorder's converter and by
// the libraries it could be built on (libswscale's fast bilinear, libyuv on one thread and split
// over two). Conversions are timed on the wall clock with the process's CPU beside it, so that a
// split that only moves work to another core shows as such.

#if __has_include(<benchmark/benchmark.h>)

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <libyuv/convert.h>

extern "C" {
#include <libavutil/pixfmt.h>
#include <libswscale/swscale.h>
}

#include "core/recorder/yuv_convert.h"
#include "platform/process.h"
#include "platform/screen.h"

// Control starts in main, which brings up a virtual X server before Google Benchmark runs any
// registered function. The server object publishes its display through the environment, so it must
// be ready before the capture benchmark and outlive the run. Each benchmark reads width and height
// from range(0) and range(1), prepares its buffers outside the timed loop and reports source bytes
// processed. The conversions need no screen: each fills its own Picture and writes the three
// planes into one buffer. Without the benchmark header, only a main that prints a message is
// built.
extern char** environ;

namespace {

// One Xvfb for the whole run, large enough for both sizes; DISPLAY points at it.
class PrivateXvfb {
 public:
  PrivateXvfb() {
    const auto xvfb = vidlark::platform::find_program("Xvfb");
    if (!xvfb) return;
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return;
    // The target must differ from fds[1]: a duplicate on another number comes without
    // close-on-exec and so survives into Xvfb. With a pipe on 3 and 4, the child's copy of the
    // write end lands on 3.
    const int child_fd = fds[1] == 3 ? 4 : 3;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, fds[1], child_fd);
    // With -displayfd the server picks a free display itself and writes its number and a newline
    // to that descriptor; -noreset keeps it from resetting when its last client disconnects.
    std::vector<std::string> argv = {xvfb->string(), "-displayfd", std::to_string(child_fd),
                                     "-noreset",     "-screen",    "0",
                                     "3840x2160x24", "-nolisten",  "tcp"};
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    const int rc = ::posix_spawn(&pid_, argv[0].c_str(), &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    if (rc != 0) {
      // After a failed spawn the pid has no specified value, and the destructor signals whatever
      // is positive.
      pid_ = -1;
      ::close(fds[0]);
      return;
    }
    std::string number;
    pollfd p{fds[0], POLLIN, 0};
    // The number may arrive in pieces, so reading goes on until the newline. The parent's write
    // end is already closed, so a server that exits early gives end of file instead of a full
    // wait. The 15 seconds apply to each poll, not to the whole start.
    while (number.find('\n') == std::string::npos && ::poll(&p, 1, 15000) > 0) {
      char buf[32];
      const ssize_t got = ::read(fds[0], buf, sizeof buf);
      if (got <= 0) break;
      number.append(buf, static_cast<size_t>(got));
    }
    ::close(fds[0]);
    // No newline means the number may be cut short. The object stays not ready, but pid_ is kept,
    // so the destructor still stops the child.
    if (number.find('\n') == std::string::npos) return;
    number.erase(number.find('\n'));
    ::setenv("DISPLAY", (":" + number).c_str(), 1);
    ready_ = true;
  }
  ~PrivateXvfb() {
    // The check matters because kill with -1 would signal every process the user may signal.
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      int status = 0;
      ::waitpid(pid_, &status, 0);
    }
  }
  bool ready() const { return ready_; }

 private:
  pid_t pid_ = -1;
  bool ready_ = false;
};

void BM_Capture(benchmark::State& state) {
  auto screen = vidlark::platform::make_system_screen();
  vidlark::platform::Monitor monitor;
  monitor.width = static_cast<uint32_t>(state.range(0));
  monitor.height = static_cast<uint32_t>(state.range(1));
  vidlark::platform::Image image;
  // A capture outside the timed loop reports a failure early and keeps any first-call cost out of
  // the figures.
  if (auto first = screen->capture(monitor, image); !first) {
    state.SkipWithError(first.error().c_str());
    return;
  }
  for (auto _ : state) {
    auto captured = screen->capture(monitor, image);
    benchmark::DoNotOptimize(image.bgrx.data());
    if (!captured) {
      // SkipWithError only marks the run as failed; the loop has to be left explicitly.
      state.SkipWithError(captured.error().c_str());
      break;
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0) *
                          state.range(1) * 4);
}
BENCHMARK(BM_Capture)->Args({1920, 1080})->Args({3840, 2160})->Unit(benchmark::kMillisecond);

// A picture with edges and gradients in every channel, so that no converter meets only flat
// colour; the padding byte is not zero, as it need not be in a capture.
struct Picture {
  uint32_t width;
  uint32_t height;
  std::vector<uint8_t> bgrx;
  std::vector<uint8_t> yuv;
  // Rows are packed without padding, and the planes follow each other as Y, U, V. At 1920x1080 yuv
  // holds 3,110,400 bytes, with U at 2,073,600 and V at 2,592,000. Width and height must be even
  // for these sizes to fit.
  Picture(uint32_t w, uint32_t h)
      : width(w),
        height(h),
        bgrx(static_cast<size_t>(w) * h * 4),
        yuv(static_cast<size_t>(w) * h * 3 / 2) {
    for (uint32_t r = 0; r < h; ++r) {
      for (uint32_t c = 0; c < w; ++c) {
        uint8_t* px = bgrx.data() + (static_cast<size_t>(r) * w + c) * 4;
        px[0] = static_cast<uint8_t>(c * 255 / w);
        px[1] = static_cast<uint8_t>(r * 255 / h);
        // A checkerboard of 16-pixel squares: column 16 of row 0 gives 1 and so 230, column 0
        // gives 20.
        px[2] = static_cast<uint8_t>((c / 16 + r / 16) % 2 ? 230 : 20);
        px[3] = 0xFF;
      }
    }
  }
  size_t stride() const { return static_cast<size_t>(width) * 4; }
  uint8_t* u() { return yuv.data() + static_cast<size_t>(width) * height; }
  uint8_t* v() { return u() + static_cast<size_t>(width) * height / 4; }
};

void set_frame_counters(benchmark::State& state) {
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0) *
                          state.range(1) * 4);
}

void BM_ConvertRecorder(benchmark::State& state) {
  Picture p(static_cast<uint32_t>(state.range(0)), static_cast<uint32_t>(state.range(1)));
  vidlark::recorder::Yuv420Converter converter;
  for (auto _ : state) {
    converter.convert(p.bgrx.data(), p.stride(), p.width, p.height, p.yuv.data());
    benchmark::DoNotOptimize(p.yuv.data());
  }
  set_frame_counters(state);
}

void BM_ConvertSwscaleFastBilinear(benchmark::State& state) {
  Picture p(static_cast<uint32_t>(state.range(0)), static_cast<uint32_t>(state.range(1)));
  const int w = static_cast<int>(p.width);
  const int h = static_cast<int>(p.height);
  // Source and target sizes are equal, so only the pixel format changes.
  SwsContext* context = sws_getContext(w, h, AV_PIX_FMT_BGR0, w, h, AV_PIX_FMT_YUV420P,
                                       SWS_FAST_BILINEAR, nullptr, nullptr, nullptr);
  if (!context) {
    state.SkipWithError("sws_getContext failed");
    return;
  }
  const uint8_t* src[1] = {p.bgrx.data()};
  const int src_stride[1] = {static_cast<int>(p.stride())};
  uint8_t* planes[3] = {p.yuv.data(), p.u(), p.v()};
  const int strides[3] = {w, w / 2, w / 2};
  for (auto _ : state) {
    sws_scale(context, src, src_stride, 0, h, planes, strides);
    benchmark::DoNotOptimize(p.yuv.data());
  }
  sws_freeContext(context);
  set_frame_counters(state);
}

// The first row must be even, because one chroma row serves two picture rows. For first = 540 at
// width 1920, chroma is 270 * 960 = 259,200 bytes into each chroma plane.
void convert_rows(Picture& p, uint32_t first, uint32_t rows) {
  const int w = static_cast<int>(p.width);
  const size_t chroma = static_cast<size_t>(first / 2) * (p.width / 2);
  libyuv::ARGBToI420(p.bgrx.data() + first * p.stride(), static_cast<int>(p.stride()),
                     p.yuv.data() + static_cast<size_t>(first) * p.width, w, p.u() + chroma, w / 2,
                     p.v() + chroma, w / 2, w, static_cast<int>(rows));
}

void BM_ConvertLibyuv(benchmark::State& state) {
  Picture p(static_cast<uint32_t>(state.range(0)), static_cast<uint32_t>(state.range(1)));
  for (auto _ : state) {
    convert_rows(p, 0, p.height);
    benchmark::DoNotOptimize(p.yuv.data());
  }
  set_frame_counters(state);
}

// The lower half on a helper thread that waits for each frame, the upper half on the caller's.
void BM_ConvertLibyuvTwoThreads(benchmark::State& state) {
  Picture p(static_cast<uint32_t>(state.range(0)), static_cast<uint32_t>(state.range(1)));
  // Dividing by 4 before doubling keeps the split even: 1080 gives 540, and 1082 would also give
  // 540 where a plain half is 541.
  const uint32_t half = p.height / 4 * 2;
  std::mutex mutex;
  std::condition_variable wake;
  // The mutex guards asked, done and quit. asked counts the frames requested, done is the last one
  // the helper finished.
  uint64_t asked = 0;
  uint64_t done = 0;
  bool quit = false;
  std::thread helper([&] {
    std::unique_lock lock(mutex);
    for (uint64_t seen = 0;;) {
      // The predicate is tested under the lock before sleeping, so a request made before the
      // helper first gets here is not lost.
      wake.wait(lock, [&] { return quit || asked != seen; });
      if (quit) return;
      seen = asked;
      lock.unlock();
      // The two halves write separate rows of every plane, so the conversion runs without the
      // lock.
      convert_rows(p, half, p.height - half);
      lock.lock();
      done = seen;
      wake.notify_all();
    }
  });
  for (auto _ : state) {
    {
      std::lock_guard lock(mutex);
      ++asked;
    }
    wake.notify_all();
    convert_rows(p, 0, half);
    std::unique_lock lock(mutex);
    // Waiting here keeps at most one frame outstanding, so the helper never skips a count. Both
    // sides share one condition variable and recheck their own predicate on each wake-up.
    wake.wait(lock, [&] { return done == asked; });
    benchmark::DoNotOptimize(p.yuv.data());
  }
  {
    std::lock_guard lock(mutex);
    quit = true;
  }
  wake.notify_all();
  // The helper uses this function's locals by reference, so it must end before they are destroyed.
  helper.join();
  set_frame_counters(state);
}

// By default only the benchmark thread's CPU is counted, which would leave out the helper's half.
#define VIDLARK_CONVERSION(name) \
  BENCHMARK(name)                \
      ->Args({1920, 1080})       \
      ->Args({3840, 2160})       \
      ->MeasureProcessCPUTime()  \
      ->UseRealTime()            \
      ->Unit(benchmark::kMillisecond)
VIDLARK_CONVERSION(BM_ConvertRecorder);
VIDLARK_CONVERSION(BM_ConvertSwscaleFastBilinear);
VIDLARK_CONVERSION(BM_ConvertLibyuv);
VIDLARK_CONVERSION(BM_ConvertLibyuvTwoThreads);

}  // namespace

int main(int argc, char** argv) {
  PrivateXvfb xvfb;
  if (!xvfb.ready()) {
    std::fprintf(stderr, "capture_bench: cannot start Xvfb\n");
    return 1;
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}

#else

#include <cstdio>

// Returns 0, so a build without the library does not count as a failed run.
int main() {
  std::fprintf(stderr, "capture_bench: built without Google Benchmark\n");
  return 0;
}

#endif
