#pragma once
// A private PulseAudio daemon for one test: its own runtime folder and socket, the test startup
// script (a 1 kHz tone as the default source "mic.monitor", sinks "sys" and "six"), PULSE_SERVER
// pointing at it while it lives, stopped by PID at the end.

#include <sys/types.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/result.h"
#include "support/temp_dir.h"

namespace vidlark::test {

class PulseServer {
 public:
  struct Options {
    // Script lines added after the standard sinks, before the defaults are set.
    std::vector<std::string> extra_lines = {};
    // Replaces "mic.monitor" as the default source.
    std::optional<std::string> default_source = std::nullopt;
    // Sources that must exist once the daemon answers, besides the standard three monitors.
    std::vector<std::string> expect_sources = {};
  };

  // The error says why the daemon could not be had, with the end of its log.
  static Result<std::unique_ptr<PulseServer>> start(const Options& options);
  static Result<std::unique_ptr<PulseServer>> start() { return start(Options{}); }

  ~PulseServer();  // SIGTERM by PID, then the runtime folder is removed
  PulseServer(const PulseServer&) = delete;
  PulseServer& operator=(const PulseServer&) = delete;

  const std::string& server() const { return server_; }  // "unix:<dir>/native"
  const std::filesystem::path& dir() const { return dir_; }
  pid_t pid() const { return pid_; }

  // pactl against this daemon; the error is its standard error.
  Result<std::string> pactl(const std::vector<std::string>& args) const;
  std::vector<std::string> source_names() const;
  std::string log_tail() const;

  // Stops the daemon now (the object stays, for tests of a server going away).
  void stop();

 private:
  PulseServer() = default;

  std::filesystem::path dir_;
  std::string server_;
  pid_t pid_ = -1;
  std::unique_ptr<ScopedEnv> env_;
};

}  // namespace vidlark::test
