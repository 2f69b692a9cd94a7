/*
 * Runs a private PulseAudio daemon for tests in its own temporary folder, which holds its startup
 * script, socket and logs. Starting it fills in a script template, spawns the daemon, polls it
 * with pactl until it answers, and then checks that the expected sources exist. Only after that
 * does PULSE_SERVER point at it. The server object owns the process and the folder from early on,
 * so each later failure cleans up through the destructor.
 */
#include "support/pulse_server.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <thread>

#include <fmt/format.h>

#include "platform/process.h"

namespace vidlark::test {

namespace {

constexpr auto kReadyTimeout = std::chrono::seconds(10);
constexpr auto kStopTimeout = std::chrono::seconds(5);
const char* const kStandardSources[] = {"mic.monitor", "sys.monitor", "six.monitor"};

std::string replace_all(std::string text, const std::string& from, const std::string& to) {
  // The search resumes after the inserted text, so a replacement that contains `from` is not
  // expanded again: "a" to "aa" ends after one pass. `from` must not be empty.
  for (std::size_t at = text.find(from); at != std::string::npos;
       at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

Result<std::string> make_script(const std::filesystem::path& dir,
                                const PulseServer::Options& options) {
  const std::filesystem::path template_path =
      std::filesystem::path(VIDLARK_SHARED_NOTES_DIR) / "pulseaudio-test.pa.in";
  std::string script = read_file(template_path);
  if (script.empty()) return make_error("cannot read " + template_path.string());
  script = replace_all(script, "@DIR@", dir.string());

  if (options.default_source) {
    // This exact line has to be in the template. Reporting its absence as an error keeps a changed
    // template from silently ignoring the requested default source.
    const std::string line = "set-default-source mic.monitor";
    const std::size_t at = script.find(line);
    if (at == std::string::npos) return make_error("startup script has no default-source line");
    script.replace(at, line.size(), "set-default-source " + *options.default_source);
  }
  if (!options.extra_lines.empty()) {
    // The match begins at the newline before set-default-sink, and each extra line brings its own
    // leading newline. Inserting L into "a\nset-default-sink x" therefore gives
    // "a\nL\nset-default-sink x", and the extra lines run before the default sink is set.
    const std::size_t at = script.find("\nset-default-sink");
    if (at == std::string::npos) return make_error("startup script has no default-sink line");
    std::string extra;
    for (const std::string& l : options.extra_lines) extra += "\n" + l;
    script.insert(at, extra);
  }
  return script;
}

// Checks without blocking, and reaps the child when it has ended. It can report true only once for
// a child, so the caller must then forget the pid; a later waitpid fails and gives false.
bool exited(pid_t pid) {
  int status = 0;
  return ::waitpid(pid, &status, WNOHANG) == pid;
}

Result<pid_t> spawn_daemon(const std::filesystem::path& dir) {
  std::optional<std::filesystem::path> program = platform::find_program("pulseaudio");
  if (!program) return make_error("pulseaudio is not installed (package pulseaudio)");

  const std::string d = dir.string();
  // The daemon stays in the foreground so that the spawned pid is the one to signal and wait for.
  // It also must not exit when idle, since a test may have no client connected for a while. With
  // -n the default script is not loaded, only the one given by -F.
  std::vector<std::string> args = {program->string(),
                                   "-n",
                                   "--daemonize=no",
                                   "--exit-idle-time=-1",
                                   "--high-priority=no",
                                   "--realtime=no",
                                   "--log-target=file:" + d + "/pa.log",
                                   "-F",
                                   d + "/start.pa"};
  const char* path = std::getenv("PATH");
  // A clean environment: no session bus, no per-user configuration of the person running tests.
  std::vector<std::string> env = {std::string("PATH=") + (path ? path : "/usr/bin:/bin"),
                                  "HOME=" + d, "PULSE_RUNTIME_PATH=" + d};
  // These arrays point into the strings of args and env, so neither vector may change before the
  // spawn.
  std::vector<char*> argv, envp;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (std::string& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  const std::string out = d + "/pa.out";
  posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  // File actions run in the order added: descriptor 1 must already be the output file when 2 is
  // made a copy of it.
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  // posix_spawn returns the error number itself, so the message uses rc and not errno.
  if (rc != 0) return make_error(fmt::format("cannot start pulseaudio: {}", std::strerror(rc)));
  return pid;
}

}  // namespace

Result<std::unique_ptr<PulseServer>> PulseServer::start(const Options& options) {
  char templ[] = "/tmp/pa.XXXXXX";  // short: the socket path must stay under ~100 bytes
  if (!::mkdtemp(templ)) return make_error(fmt::format("mkdtemp: {}", std::strerror(errno)));
  // From here on an early return destroys this object, which stops the daemon if there is one and
  // removes the folder.
  std::unique_ptr<PulseServer> s(new PulseServer);
  s->dir_ = templ;
  s->server_ = "unix:" + s->dir_.string() + "/native";

  Result<std::string> script = make_script(s->dir_, options);
  if (!script) return make_error(script.error());
  write_file(s->dir_ / "start.pa", *script);

  Result<pid_t> pid = spawn_daemon(s->dir_);
  if (!pid) return make_error(pid.error());
  s->pid_ = *pid;

  const auto deadline = std::chrono::steady_clock::now() + kReadyTimeout;
  for (;;) {
    // Checked before each query so that a daemon that died, for example on a bad script, is
    // reported at once with its log instead of after the full timeout.
    if (exited(s->pid_)) {
      // The child has been reaped and its pid may be reused, so the destructor must not signal it.
      s->pid_ = -1;
      return make_error("pulseaudio exited at start-up; its log ends:\n" + s->log_tail());
    }
    Result<std::string> info = s->pactl({"info"});
    if (info) break;
    if (std::chrono::steady_clock::now() > deadline) {
      return make_error("pulseaudio did not answer within 10 s: " + info.error() +
                        "\nits log ends:\n" + s->log_tail());
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }

  // A failing script line leaves the daemon running without the device it should have made.
  const std::vector<std::string> present = s->source_names();
  std::vector<std::string> wanted(std::begin(kStandardSources), std::end(kStandardSources));
  wanted.insert(wanted.end(), options.expect_sources.begin(), options.expect_sources.end());
  for (const std::string& name : wanted) {
    if (std::find(present.begin(), present.end(), name) == present.end()) {
      return make_error("pulseaudio started without the source " + name + "; its log ends:\n" +
                        s->log_tail());
    }
  }
  s->env_ = std::make_unique<ScopedEnv>("PULSE_SERVER", s->server_.c_str());
  return s;
}

PulseServer::~PulseServer() {
  // The variable is released first, while the daemon it names is still there; the folder goes last
  // because the running daemon uses its socket and logs.
  env_.reset();
  stop();
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
}

void PulseServer::stop() {
  // Besides making a second call harmless, this guards kill(), for which 0 and -1 address whole
  // groups of processes and not one child.
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  ::kill(pid_, SIGCONT);  // a test may have frozen it
  // A stopped process does not act on SIGTERM until it is continued, hence both signals before
  // this wait.
  const auto deadline = std::chrono::steady_clock::now() + kStopTimeout;
  while (!exited(pid_)) {
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(pid_, SIGKILL);
      // SIGKILL cannot be caught or ignored, so this wait can block; it also reaps the child so
      // that no zombie is left.
      int status = 0;
      ::waitpid(pid_, &status, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  pid_ = -1;
}

Result<std::string> PulseServer::pactl(const std::vector<std::string>& args) const {
  std::vector<std::string> argv = {"pactl", "--server=" + server_};
  argv.insert(argv.end(), args.begin(), args.end());
  Result<platform::ProcessOutput> out = platform::run_process(argv);
  if (!out) return make_error(out.error());
  // The tool's own words become the error, taken from standard output when standard error is
  // empty.
  if (out->exit_code != 0) return make_error(out->err.empty() ? out->out : out->err);
  return out->out;
}

std::vector<std::string> PulseServer::source_names() const {
  std::vector<std::string> names;
  Result<std::string> list = pactl({"list", "short", "sources"});
  // A failed query looks the same as a server without sources; start() then reports the first
  // wanted name as absent.
  if (!list) return names;
  std::istringstream in(*list);
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string index, name;
    // The name is the second column: "1", "mic.monitor", and the rest of the row is ignored. Rows
    // with fewer than two fields are skipped.
    if (fields >> index >> name) names.push_back(name);
  }
  return names;
}

std::string PulseServer::log_tail() const {
  // The daemon's log comes first and its captured output second, so the cut below drops the oldest
  // log text first: of 2500 bytes, the first 500 go.
  std::string log = read_file(dir_ / "pa.log") + read_file(dir_ / "pa.out");
  constexpr std::size_t kTail = 2000;
  return log.size() > kTail ? log.substr(log.size() - kTail) : log;
}

}  // namespace vidlark::test
