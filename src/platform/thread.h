#pragma once
#include <cstddef>
#include <functional>
#include <string>

#include "common/result.h"

namespace vidlark::platform {

// Starts a detached thread with the given name (shown by debuggers and `top -H`) running `body`.
// Fails with the system's text when no thread can be created.
Result<void> spawn_detached(const std::string& name, std::function<void()> body);

// Runs `body` on a new thread with a stack of `stack_bytes` and waits for its end. Fails with the
// system's text when the thread cannot be created.
Result<void> run_on_thread_with_stack(const std::string& name, std::size_t stack_bytes,
                                      std::function<void()> body);

// Names the calling thread.
void set_current_thread_name(const std::string& name);

}  // namespace vidlark::platform
