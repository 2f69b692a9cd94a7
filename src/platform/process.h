#pragma once
// Child processes. Programs are always started from an argument vector, never through a shell, so
// no path or text given by the user can change what runs.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace vidlark::platform {

struct ProcessOutput {
  int exit_code = -1;  // the program's exit status; 128 + signal number when it was killed
  std::string out;     // standard output, whole, as bytes
  std::string err;     // standard error, whole, as bytes
};

// Runs argv[0] (looked up on PATH when it holds no separator) with empty standard input and both
// output streams captured, and waits for it to end. The error is the system's text when the
// program cannot be started (for example "No such file or directory").
Result<ProcessOutput> run_process(const std::vector<std::string>& argv);

// A program fed through its standard input while it runs (both output streams captured, as
// run_process does). Used from one thread at a time.
class FedProcess {
 public:
  // Starts argv[0] like run_process; the error is the system's text.
  static Result<std::unique_ptr<FedProcess>> start(const std::vector<std::string>& argv);
  virtual ~FedProcess() = default;  // closes the input and waits for the end
  // Writes all bytes; false once the program no longer reads (it ended).
  virtual bool write(const void* data, std::size_t size) = 0;
  // Whether the program has ended (without waiting); finish() then gives its outcome at once.
  virtual bool exited() { return false; }
  // Asks for a pipe buffer of about `bytes` (the program then reads in fewer, larger pieces);
  // where the system cannot give it, nothing changes.
  virtual void set_input_buffer(std::size_t bytes) { (void)bytes; }
  // Closes the input (the program sees its end) and waits for the program to end.
  virtual Result<ProcessOutput> finish() = 0;
};

// This process's identifier, and whether a process of that identifier is running (another
// instance's recording must not be taken for an abandoned one).
uint64_t current_process_id();
bool process_running(uint64_t id);

// The first file named `name` on PATH that can be executed.
std::optional<std::filesystem::path> find_program(std::string_view name);

// Writing to a pipe whose reader has gone (a closed log reader) must give an error, not end the
// program.
void ignore_broken_pipe();

// Where ffmpeg is installed by hand, tried in this order before the search path (Windows:
// C:\ffmpeg\bin\ffmpeg.exe, then C:\Program Files\ffmpeg\bin\ffmpeg.exe; Linux: none).
std::vector<std::filesystem::path> ffmpeg_install_locations();

}  // namespace vidlark::platform
