// Feeding a running program through its standard input is not built on Windows yet (it needs
// CreateProcess with a pipe as standard input). Until it is, the recording's sound is not
// encoded while it is recorded, and the stop merges the WAV file the slow way.
#include "platform/process.h"

namespace vidlark::platform {

Result<std::unique_ptr<FedProcess>> FedProcess::start(const std::vector<std::string>&) {
  return make_error("not supported on this system");
}

}  // namespace vidlark::platform
