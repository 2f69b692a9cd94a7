#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <pthread.h>
#include <signal.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <utility>

#include "platform/process.h"

extern char** environ;

namespace vidlark::platform {

namespace {

struct Fd {
  int fd = -1;
  Fd() = default;
  explicit Fd(int f) : fd(f) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }
  void reset() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
};

std::string errno_text(int err) {
  return std::strerror(err);
}

}  // namespace

std::vector<std::filesystem::path> ffmpeg_install_locations() {
  // Linux has no conventional fixed install location; the search path is the only place.
  return {};
}

std::optional<std::filesystem::path> find_program(std::string_view name) {
  if (name.empty()) return std::nullopt;
  const char* path = std::getenv("PATH");
  if (!path) return std::nullopt;
  std::string_view rest(path);
  while (true) {
    const size_t colon = rest.find(':');
    std::string_view dir = rest.substr(0, colon);
    std::filesystem::path candidate =
        std::filesystem::path(dir.empty() ? "." : std::string(dir)) / std::string(name);
    struct stat st {};
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
        ::access(candidate.c_str(), X_OK) == 0)
      return candidate;
    if (colon == std::string_view::npos) break;
    rest = rest.substr(colon + 1);
  }
  return std::nullopt;
}

namespace {

// argv[0] as a file to run: looked up on PATH when it names no folder.
Result<std::string> program_path(const std::vector<std::string>& argv) {
  if (argv.empty() || argv[0].empty()) return make_error(errno_text(ENOENT));
  if (argv[0].find('/') != std::string::npos) return argv[0];
  auto found = find_program(argv[0]);
  if (!found) return make_error(errno_text(ENOENT));
  return found->string();
}

// Starts the program with `in` as its standard input (/dev/null when -1) and `out` and `err` as
// its output streams.
Result<pid_t> spawn(const std::vector<std::string>& argv, int in, int out, int err) {
  auto program = program_path(argv);
  if (!program) return make_error(program.error());
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (in >= 0) {
    posix_spawn_file_actions_adddup2(&actions, in, 0);
  } else {
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  }
  posix_spawn_file_actions_adddup2(&actions, out, 1);
  posix_spawn_file_actions_adddup2(&actions, err, 2);

  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);

  // This process ignores SIGPIPE and its threads may block signals; both would pass through
  // exec, so a child (ffmpeg, curl, xdg-open and the browser it starts) would never die of a
  // closed pipe. Every child starts with the default disposition and an empty mask.
  // Each child also gets a process group of its own: Ctrl+C in a terminal, or the hang-up when it
  // closes, goes to the terminal's foreground group, and ffmpeg dying of it would cut the segment
  // that our own handler of the same signal is about to finish.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t all, none;
  sigfillset(&all);
  sigdelset(&all, SIGKILL);
  sigdelset(&all, SIGSTOP);
  sigemptyset(&none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr,
                           POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETPGROUP);

  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, program->c_str(), &actions, &attr, args.data(), environ);
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return make_error(errno_text(rc));
  return pid;
}

// Reads both streams until each is closed. They are drained together so that a program that
// fills one pipe never blocks.
void drain(int out, int err, ProcessOutput& into) {
  pollfd fds[2] = {{out, POLLIN, 0}, {err, POLLIN, 0}};
  std::string* sinks[2] = {&into.out, &into.err};
  int open = 2;
  char buf[65536];
  while (open > 0) {
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      const ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        sinks[i]->append(buf, static_cast<size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        fds[i].fd = -1;
        --open;
      }
    }
  }
}

// Waits for the program's end and puts its exit status into `into`.
Result<void> wait_for_exit(pid_t pid, ProcessOutput& into) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return make_error(errno_text(errno));
  }
  if (WIFEXITED(status)) {
    into.exit_code = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    into.exit_code = 128 + WTERMSIG(status);
  }
  return {};
}

}  // namespace

Result<ProcessOutput> run_process(const std::vector<std::string>& argv) {
  int out_pipe[2], err_pipe[2];
  if (::pipe2(out_pipe, O_CLOEXEC) != 0) return make_error(errno_text(errno));
  Fd out_r(out_pipe[0]), out_w(out_pipe[1]);
  if (::pipe2(err_pipe, O_CLOEXEC) != 0) return make_error(errno_text(errno));
  Fd err_r(err_pipe[0]), err_w(err_pipe[1]);

  auto pid = spawn(argv, -1, out_w.fd, err_w.fd);
  if (!pid) return make_error(pid.error());
  out_w.reset();
  err_w.reset();

  ProcessOutput result;
  drain(out_r.fd, err_r.fd, result);
  if (auto waited = wait_for_exit(*pid, result); !waited) return make_error(waited.error());
  return result;
}

void ignore_broken_pipe() {
  std::signal(SIGPIPE, SIG_IGN);
}

namespace {

class LinuxFedProcess final : public FedProcess {
 public:
  LinuxFedProcess(pid_t pid, int in, int out, int err) : pid_(pid), in_(in) {
    // Both output streams are drained all along, so that a program that talks while it is fed
    // never blocks on a full pipe.
    drain_ = std::thread([this, out, err] {
      drain(out, err, output_);
      ::close(out);
      ::close(err);
    });
  }

  ~LinuxFedProcess() override { (void)finish(); }

  bool write(const void* data, std::size_t size) override {
    if (in_.fd < 0) return false;
    // A program that ended would make the write raise SIGPIPE, which ends the whole process by
    // default: it is held back for this thread and taken out again.
    sigset_t pipe_set, old;
    sigemptyset(&pipe_set);
    sigaddset(&pipe_set, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_set, &old);
    const auto* p = static_cast<const char*>(data);
    bool ok = true;
    while (size > 0) {
      const ssize_t n = ::write(in_.fd, p, size);
      if (n < 0) {
        if (errno == EINTR) continue;
        ok = false;
        break;
      }
      p += n;
      size -= static_cast<size_t>(n);
    }
    if (!ok) {
      const timespec zero{0, 0};
      while (sigtimedwait(&pipe_set, nullptr, &zero) > 0) {
      }
    }
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    return ok;
  }

  void set_input_buffer(std::size_t bytes) override {
    // The kernel caps this at /proc/sys/fs/pipe-max-size for a user without CAP_SYS_RESOURCE; a
    // refusal keeps the default buffer.
    if (in_.fd >= 0 && bytes <= static_cast<std::size_t>(INT32_MAX))
      (void)::fcntl(in_.fd, F_SETPIPE_SZ, static_cast<int>(bytes));
  }

  bool exited() override {
    if (reaped_) return true;
    int status = 0;
    pid_t r = 0;
    while ((r = ::waitpid(pid_, &status, WNOHANG)) < 0 && errno == EINTR) {
    }
    if (r != pid_) return false;
    reaped_ = true;
    status_ = status;
    return true;
  }

  Result<ProcessOutput> finish() override {
    if (finished_) return result_;
    finished_ = true;
    in_.reset();
    if (drain_.joinable()) drain_.join();
    if (reaped_) {
      if (WIFEXITED(status_)) output_.exit_code = WEXITSTATUS(status_);
      if (WIFSIGNALED(status_)) output_.exit_code = 128 + WTERMSIG(status_);
      result_ = output_;
      return result_;
    }
    if (auto waited = wait_for_exit(pid_, output_); !waited) {
      result_ = make_error(waited.error());
      return result_;
    }
    result_ = output_;
    return result_;
  }

 private:
  pid_t pid_;
  Fd in_;
  std::thread drain_;
  ProcessOutput output_;
  bool finished_ = false;
  bool reaped_ = false;
  int status_ = 0;
  Result<ProcessOutput> result_ = make_error("not finished");
};

}  // namespace

Result<std::unique_ptr<FedProcess>> FedProcess::start(const std::vector<std::string>& argv) {
  int in_pipe[2], out_pipe[2], err_pipe[2];
  if (::pipe2(in_pipe, O_CLOEXEC) != 0) return make_error(errno_text(errno));
  Fd in_r(in_pipe[0]), in_w(in_pipe[1]);
  if (::pipe2(out_pipe, O_CLOEXEC) != 0) return make_error(errno_text(errno));
  Fd out_r(out_pipe[0]), out_w(out_pipe[1]);
  if (::pipe2(err_pipe, O_CLOEXEC) != 0) return make_error(errno_text(errno));
  Fd err_r(err_pipe[0]), err_w(err_pipe[1]);

  auto pid = spawn(argv, in_r.fd, out_w.fd, err_w.fd);
  if (!pid) return make_error(pid.error());
  in_r.reset();
  out_w.reset();
  err_w.reset();
  auto process = std::make_unique<LinuxFedProcess>(
      *pid, std::exchange(in_w.fd, -1), std::exchange(out_r.fd, -1), std::exchange(err_r.fd, -1));
  return std::unique_ptr<FedProcess>(std::move(process));
}

}  // namespace vidlark::platform
