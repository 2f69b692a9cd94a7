// Capture of a whole monitor from a private Xvfb at 1080p and 4K, the per-frame cost the capture
// thread pays before cropping and writing.

#if __has_include(<benchmark/benchmark.h>)

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "platform/process.h"
#include "platform/screen.h"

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
    const int child_fd = fds[1] == 3 ? 4 : 3;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, fds[1], child_fd);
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
      pid_ = -1;
      ::close(fds[0]);
      return;
    }
    std::string number;
    pollfd p{fds[0], POLLIN, 0};
    while (number.find('\n') == std::string::npos && ::poll(&p, 1, 15000) > 0) {
      char buf[32];
      const ssize_t got = ::read(fds[0], buf, sizeof buf);
      if (got <= 0) break;
      number.append(buf, static_cast<size_t>(got));
    }
    ::close(fds[0]);
    if (number.find('\n') == std::string::npos) return;
    number.erase(number.find('\n'));
    ::setenv("DISPLAY", (":" + number).c_str(), 1);
    ready_ = true;
  }
  ~PrivateXvfb() {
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
  if (auto first = screen->capture(monitor, image); !first) {
    state.SkipWithError(first.error().c_str());
    return;
  }
  for (auto _ : state) {
    auto captured = screen->capture(monitor, image);
    benchmark::DoNotOptimize(image.bgrx.data());
    if (!captured) {
      state.SkipWithError(captured.error().c_str());
      break;
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0) *
                          state.range(1) * 4);
}
BENCHMARK(BM_Capture)->Args({1920, 1080})->Args({3840, 2160})->Unit(benchmark::kMillisecond);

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

int main() {
  std::fprintf(stderr, "capture_bench: built without Google Benchmark\n");
  return 0;
}

#endif
