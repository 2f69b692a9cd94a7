#include <pthread.h>

#include <system_error>
#include <thread>

#include "platform/thread.h"

namespace vidlark::platform {

void set_current_thread_name(const std::string& name) {
  // The kernel keeps at most 15 bytes of a thread's name.
  ::pthread_setname_np(::pthread_self(), name.substr(0, 15).c_str());
}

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
