// Portable part of the thread helpers; naming a thread and choosing its stack are the backends'.

#include <system_error>
#include <thread>

#include "platform/thread.h"

namespace vidlark::platform {

Result<void> spawn_detached(const std::string& name, std::function<void()> body) {
  try {
    std::thread([name, body = std::move(body)] {
      set_current_thread_name(name);
      body();
    }).detach();
  } catch (const std::system_error& e) {
    return make_error(e.code().message());
  }
  return {};
}

}  // namespace vidlark::platform
