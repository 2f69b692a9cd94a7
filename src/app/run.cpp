#include <cstdio>
#include <cstdlib>
#include <optional>

#include "app/shell_app.h"
#include "common/log.h"
#include "platform/env.h"
#include "platform/process.h"
#include "platform/thread.h"

namespace vidlark::app {

namespace {
[[noreturn]] void fatal(const std::string& text) {
  std::fprintf(stderr, "%s\n", text.c_str());
  std::fflush(stderr);
  std::exit(101);
}
}  // namespace

void run() {
  platform::ignore_broken_pipe();

  const auto settings =
      log::settings_from(platform::env_var(log::kFilterVariable), platform::env_var("NO_COLOR"));
  if (auto r = log::install(settings); !r)
    fatal("Unable to install global subscriber: " + r.error());

  shell::Builder builder = make_builder();

  // The context holds the whole page; it is built on a thread with a deep stack of its own.
  std::optional<Result<shell::Context>> context;
  auto started = platform::run_on_thread_with_stack("vidlark-context", 8u << 20, [&context] {
    try {
      context.emplace(shell::build_context());
    } catch (...) {
      // Reported below as a failed build.
    }
  });
  if (!started) fatal("unable to create thread with 8MiB stack: " + started.error());
  if (!context || !context->ok())
    fatal("the generated application context failed during its creation" +
          (context ? ": " + context->error() : std::string()));

  auto app = builder.build(std::move(*context).value());
  if (!app) fatal("error while building Vidlark: " + app.error());
  const int code = (*app)->run(on_run_event);
  std::fflush(stdout);
  std::exit(code);
}

}  // namespace vidlark::app
