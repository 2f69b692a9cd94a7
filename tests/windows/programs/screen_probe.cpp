// Test child: writes the monitor list as the page receives it (the JSON of list_monitors) to
// standard output. A process of its own, because the system reads the DPI setting at start-up.

#include <cstdio>

#include "core/commands/queries.h"
#include "platform/screen.h"

int main() {
  auto screen = vidlark::platform::make_system_screen();
  auto list = vidlark::commands::list_monitors(*screen);
  if (!list) {
    std::fprintf(stderr, "%s", list.error().c_str());
    return 1;
  }
  std::printf("%s", vidlark::commands::to_json(*list).dump().c_str());
  return 0;
}
