/*
 * Names the calling thread, and runs a function to its end on a new pthread with a chosen stack
 * size, blocking the caller meanwhile.
 */
#include <pthread.h>

#include <cstring>
#include <system_error>
#include <thread>

#include "platform/thread.h"

namespace vidlark::platform {

void set_current_thread_name(const std::string& name) {
  // The kernel keeps at most 15 bytes of a thread's name.
  ::pthread_setname_np(::pthread_self(), name.substr(0, 15).c_str());
}

Result<void> run_on_thread_with_stack(const std::string& name, std::size_t stack_bytes,
                                      std::function<void()> body) {
  // Can live on the caller's stack because the join below outlasts the thread's use of it.
  struct Job {
    std::string name;
    std::function<void()> body;
  } job{name, std::move(body)};
  pthread_attr_t attr;
  if (int e = ::pthread_attr_init(&attr); e != 0) return make_error(std::strerror(e));
  int e = ::pthread_attr_setstacksize(&attr, stack_bytes);
  pthread_t thread;
  // These calls return the error number, so a refused stack size skips creation and is reported
  // below.
  if (e == 0)
    e = ::pthread_create(
        &thread, &attr,
        [](void* p) -> void* {
          auto* j = static_cast<Job*>(p);
          set_current_thread_name(j->name);
          j->body();
          return nullptr;
        },
        &job);
  ::pthread_attr_destroy(&attr);
  if (e != 0) return make_error(std::strerror(e));
  ::pthread_join(thread, nullptr);
  return {};
}

}  // namespace vidlark::platform
