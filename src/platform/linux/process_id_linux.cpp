#include <signal.h>
#include <unistd.h>

#include <cerrno>

#include "platform/process.h"

namespace vidlark::platform {

uint64_t current_process_id() {
  return static_cast<uint64_t>(::getpid());
}

bool process_running(uint64_t id) {
  if (id == 0 || id > static_cast<uint64_t>(INT32_MAX)) return false;
  // EPERM: it exists but belongs to another user.
  return ::kill(static_cast<pid_t>(id), 0) == 0 || errno == EPERM;
}

}  // namespace vidlark::platform
