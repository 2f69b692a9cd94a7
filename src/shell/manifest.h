#pragma once
// The application manifest as the program carries it: identity, the windows created at start-up,
// the content security policy, the commands granted to the page and the plugin scopes. Read from
// the JSON files of manifest/, which the build compiles into the program.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/result.h"

namespace vidlark::shell {

struct WindowSpec {
  std::string label;
  std::string url;                   // within the page, such as "index.html#annotation"
  std::optional<std::string> title;  // none: the toolkit's default title
  uint32_t width = 800;              // inner size, logical pixels
  uint32_t height = 600;
  uint32_t min_width = 0;  // the least inner size the user can resize to; 0: no limit
  uint32_t min_height = 0;
  bool center = false;
  bool visible = true;
  bool focus = true;
  bool resizable = true;
  bool decorations = true;
  bool transparent = false;
  bool always_on_top = false;
  bool skip_taskbar = false;
};

struct CspDirective {
  std::string name;
  std::vector<std::string> sources;
};

struct AppManifest {
  std::string product_name;
  std::string version;
  std::string identifier;
  std::string description;
  std::string package_name;
  std::vector<std::string> authors;
  std::vector<WindowSpec> windows;
  std::vector<CspDirective> csp;
};

// One row of the grant table: a command the page may call, from which windows (glob patterns)
// and whether only pages served by the application itself may call it.
struct CommandGrant {
  std::string command;
  std::vector<std::string> windows;
  bool local_only = true;
};

Result<AppManifest> parse_manifest(std::string_view json_text);
Result<std::vector<CommandGrant>> parse_grants(std::string_view json_text);

}  // namespace vidlark::shell
