/*
 * Runs an Xvfb process for a test and changes what its screen shows. start() spawns the server,
 * learns its display number through a pipe and points DISPLAY at it; stop() ends the process and
 * restores the variable. Monitors are laid out by running xrandr, while resources and pixels go
 * over one Xlib connection that is opened on first use and kept until stop(). pid_ tells whether a
 * server is running, and the methods that need one fail without it.
 */
#include "support/xvfb_server.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>
#include <thread>

#include <fmt/format.h>

#include "platform/process.h"

// Last: Xlib's macros (None, Bool, Status) would break the headers above.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

// Handed to posix_spawn so that Xvfb inherits this process's environment.
extern char** environ;

namespace vidlark::test {

namespace {

using ::testing::AssertionFailure;
using ::testing::AssertionResult;
using ::testing::AssertionSuccess;

// Covers the whole wait for the display number, not each read.
constexpr auto kStartTimeout = std::chrono::seconds(15);

// Millimetres for a size at 96 DPI, which xrandr needs for a monitor's physical size.
uint32_t millimetres(uint32_t pixels) {
  // For example 1920 pixels give 508 mm, and 1080 give 285.75, rounded to 286.
  return static_cast<uint32_t>(std::lround(pixels * 25.4 / 96.0));
}

}  // namespace

XvfbServer::XvfbServer(XvfbOptions options) : options_(options) {}

XvfbServer::~XvfbServer() {
  stop();
}

AssertionResult XvfbServer::start() {
  if (pid_ > 0) return AssertionSuccess();
  const auto xvfb = platform::find_program("Xvfb");
  if (!xvfb) return AssertionFailure() << "Xvfb is not on PATH (package xvfb)";

  int pipe_fds[2];
  // Close-on-exec keeps the original pipe ends out of Xvfb and of other programs this process
  // starts meanwhile; a stray write end would hide the end of file that signals a dead server.
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0)
    return AssertionFailure() << "pipe: " << std::strerror(errno);
  const int read_fd = pipe_fds[0];
  const int write_fd = pipe_fds[1];
  // The child gets the write end at a descriptor that stays open across exec.
  const int child_fd = write_fd == 3 ? 4 : 3;
  const std::string log_path = (dir_.path() / "xvfb.log").string();

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, log_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0600);
  // Comes after the log is opened on 1, so that standard error lands in the same file.
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  // The copy made by dup2 loses the close-on-exec flag, but only when the two numbers differ: a
  // write end at 3 is therefore copied to 4, and any other to 3.
  posix_spawn_file_actions_adddup2(&actions, write_fd, child_fd);

  const std::string screen =
      fmt::format("{}x{}x{}", options_.width, options_.height, options_.depth);
  // With -displayfd the server picks a free display number itself, so servers running side by side
  // do not clash. With -noreset it keeps its state when the last client leaves, as happens after
  // each xrandr run.
  std::vector<std::string> argv = {xvfb->string(), "-displayfd", std::to_string(child_fd),
                                   "-noreset",     "-screen",    "0",
                                   screen,         "+extension", "RANDR",
                                   "-nolisten",    "tcp"};
  if (!options_.shared_memory) {
    argv.push_back("-extension");
    argv.push_back("MIT-SHM");
  }
  // The pointers lead into the strings of argv, which must not change from here until the spawn.
  // The list ends with a null, as exec requires.
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);

  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, argv[0].c_str(), &actions, nullptr, args.data(), environ);
  // The parent's write end is closed next, because while it is open a dead Xvfb would not produce
  // an end of file on the pipe.
  posix_spawn_file_actions_destroy(&actions);
  ::close(write_fd);
  // posix_spawn returns the error number and does not report through errno.
  if (rc != 0) {
    ::close(read_fd);
    return AssertionFailure() << "cannot start Xvfb: " << std::strerror(rc);
  }
  // Stored before the wait, so that stop() can end the process if no number arrives.
  pid_ = pid;

  // Xvfb writes the display number once it accepts connections; end of file means it died.
  std::string number;
  const auto deadline = std::chrono::steady_clock::now() + kStartTimeout;
  bool done = false;
  while (!done) {
    // Worked out anew each round, so interrupted calls and partial reads do not stretch the limit.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{read_fd, POLLIN, 0};
    const int n = ::poll(&p, 1, static_cast<int>(left.count()));
    if (n < 0 && errno == EINTR) continue;
    // Zero means the time ran out, a negative value a real error; both end in the failure below.
    if (n <= 0) break;
    char buf[32];
    const ssize_t got = ::read(read_fd, buf, sizeof buf);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    // The number may come in pieces, such as "10" and then "1\n", so only the newline shows it is
    // complete.
    number.append(buf, static_cast<size_t>(got));
    if (number.find('\n') != std::string::npos) done = true;
  }
  ::close(read_fd);
  if (!done) {
    std::string why = log_tail();
    stop();
    return AssertionFailure() << "Xvfb did not report a display within " << kStartTimeout.count()
                              << " s; its log:\n"
                              << why;
  }
  // "101\n" becomes "101" and then the display name ":101".
  number.erase(number.find('\n'));
  display_ = ":" + number;
  // Code under test and programs it starts find the server through DISPLAY; the earlier value
  // returns when stop() drops this object.
  env_ = std::make_unique<ScopedEnv>("DISPLAY", display_.c_str());
  return AssertionSuccess();
}

void XvfbServer::stop() {
  // Closed while the server still lives: Xlib ends the whole process when it finds its connection
  // broken.
  if (connection_) {
    XCloseDisplay(connection_);
    connection_ = nullptr;
  }
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    bool reaped = false;
    while (std::chrono::steady_clock::now() < deadline) {
      int status = 0;
      const pid_t r = ::waitpid(pid_, &status, WNOHANG);
      // ECHILD means there is no such child left to wait for, which is as good as having reaped
      // it.
      if (r == pid_ || (r < 0 && errno == ECHILD)) {
        reaped = true;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // A server that ignored SIGTERM for 5 s is killed outright; the blocking wait then collects it
    // so that no zombie remains.
    if (!reaped) {
      ::kill(pid_, SIGKILL);
      int status = 0;
      ::waitpid(pid_, &status, 0);
    }
    // Marks the server as gone, so another stop() does nothing to the process and start() can
    // launch a new one.
    pid_ = -1;
  }
  env_.reset();
}

std::string XvfbServer::log_tail() const {
  // Keeps the last 2000 bytes at most; a log that was never created gives an empty string.
  std::string log = read_file(dir_.path() / "xvfb.log");
  if (log.size() > 2000) log = log.substr(log.size() - 2000);
  return log;
}

// Opens the connection on first use and returns the same one afterwards. It is null when no server
// runs or the connection is refused. It belongs to this object, so callers must not close it.
_XDisplay* XvfbServer::connection() {
  if (!connection_ && pid_ > 0) connection_ = XOpenDisplay(display_.c_str());
  return connection_;
}

// Tells a program that could not be run from one that ran and failed, and adds the standard error
// of the latter.
AssertionResult XvfbServer::run(const std::vector<std::string>& argv) {
  auto out = platform::run_process(argv);
  if (!out) return AssertionFailure() << "cannot run " << argv[0] << ": " << out.error();
  if (out->exit_code != 0)
    return AssertionFailure() << argv[0] << " exited with " << out->exit_code << ": " << out->err;
  return AssertionSuccess();
}

AssertionResult XvfbServer::set_monitors(const std::vector<MonitorSpec>& monitors) {
  if (pid_ <= 0) return AssertionFailure() << "Xvfb is not running";
  // Drop the monitors a previous call added, so only the new ones remain.
  {
    auto listed = platform::run_process({"xrandr", "--display", display_, "--listmonitors"});
    if (!listed) return AssertionFailure() << "cannot run xrandr: " << listed.error();
    // A view into listed->out, which stays alive for the whole block; each round cuts one line off
    // its front.
    std::string_view text = listed->out;
    size_t pos = 0;
    while ((pos = text.find('\n')) != std::string_view::npos) {
      std::string_view line = text.substr(0, pos);
      text.remove_prefix(pos + 1);
      // " 0: +*left 960/254x1080/286+0+0  screen": the name follows the flags after ": ".
      const size_t colon = line.find(": ");
      if (colon == std::string_view::npos) continue;
      std::string_view rest = line.substr(colon + 2);
      while (!rest.empty() && (rest.front() == '+' || rest.front() == '*')) rest.remove_prefix(1);
      // The name ends at the first space, so names containing spaces would be cut short.
      const std::string name(rest.substr(0, rest.find(' ')));
      // The name "screen" is left alone here; it is also the output handed to the first monitor
      // below.
      if (name.empty() || name == "screen") continue;
      if (auto r = run({"xrandr", "--display", display_, "--delmonitor", name}); !r) return r;
    }
  }
  for (size_t i = 0; i < monitors.size(); ++i) {
    const auto& m = monitors[i];
    // A 960 by 1080 monitor at the origin gives "960/254x1080/286+0+0": pixels, then millimetres,
    // for each side, then the position.
    const std::string geometry = fmt::format("{}/{}x{}/{}+{}+{}", m.width, millimetres(m.width),
                                             m.height, millimetres(m.height), m.x, m.y);
    // Only the first monitor is tied to the output; the others are given none. The first failure
    // ends the loop and leaves the monitors added so far.
    if (auto r = run({"xrandr", "--display", display_, "--setmonitor", m.name, geometry,
                      i == 0 ? "screen" : "none"});
        !r)
      return r;
  }
  return AssertionSuccess();
}

AssertionResult XvfbServer::set_resources(const std::string& text) {
  Display* d = connection();
  if (!d) return AssertionFailure() << "cannot connect to " << display_;
  // Replaces the whole RESOURCE_MANAGER property on the root window, where toolkits look up
  // settings such as Xft.dpi. The 8 says the data is made of bytes.
  XChangeProperty(d, DefaultRootWindow(d), XA_RESOURCE_MANAGER, XA_STRING, 8, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(text.data()),
                  static_cast<int>(text.size()));
  // Xlib only queues requests. The sync waits until the server has handled them, so a client
  // started next sees the change.
  XSync(d, False);
  return AssertionSuccess();
}

AssertionResult XvfbServer::clear_resources() {
  Display* d = connection();
  if (!d) return AssertionFailure() << "cannot connect to " << display_;
  // Removes the property itself, which a client can tell from one holding empty text.
  XDeleteProperty(d, DefaultRootWindow(d), XA_RESOURCE_MANAGER);
  XSync(d, False);
  return AssertionSuccess();
}

// The colour function receives root window coordinates, not offsets: painting at 100, 50 asks
// first for (100, 50). Its results are used as raw pixel values.
AssertionResult XvfbServer::paint(int32_t x, int32_t y, uint32_t width, uint32_t height,
                                  const std::function<uint32_t(int32_t, int32_t)>& colour) {
  Display* d = connection();
  if (!d) return AssertionFailure() << "cannot connect to " << display_;
  const int screen = DefaultScreen(d);
  // Created without data, because the buffer's size depends on the bytes_per_line that Xlib works
  // out here from the width, depth and 32-bit padding.
  XImage* img = XCreateImage(d, DefaultVisual(d, screen), DefaultDepth(d, screen), ZPixmap, 0,
                             nullptr, width, height, 32, 0);
  if (!img) return AssertionFailure() << "XCreateImage failed";
  // Allocated with malloc because XDestroyImage later releases the buffer together with the image,
  // using free.
  img->data = static_cast<char*>(std::malloc(static_cast<size_t>(img->bytes_per_line) * height));
  for (uint32_t row = 0; row < height; ++row)
    for (uint32_t col = 0; col < width; ++col)
      XPutPixel(img, static_cast<int>(col), static_cast<int>(row),
                colour(x + static_cast<int32_t>(col), y + static_cast<int32_t>(row)));
  GC gc = XCreateGC(d, DefaultRootWindow(d), 0, nullptr);
  XPutImage(d, DefaultRootWindow(d), gc, img, 0, 0, x, y, width, height);
  XFreeGC(d, gc);
  XSync(d, False);
  XDestroyImage(img);
  return AssertionSuccess();
}

AssertionResult XvfbServer::fill(int32_t x, int32_t y, uint32_t width, uint32_t height,
                                 uint32_t rgb) {
  Display* d = connection();
  if (!d) return AssertionFailure() << "cannot connect to " << display_;
  GC gc = XCreateGC(d, DefaultRootWindow(d), 0, nullptr);
  // The value is used directly as the pixel, with no colormap lookup, as in paint().
  XSetForeground(d, gc, rgb);
  XFillRectangle(d, DefaultRootWindow(d), gc, x, y, width, height);
  XFreeGC(d, gc);
  XSync(d, False);
  return AssertionSuccess();
}

}  // namespace vidlark::test
