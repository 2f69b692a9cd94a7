#pragma once
// The command gate: which framework commands ("plugin:<name>|<command>") a page may call. The
// program's own commands never pass through here.

#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "shell/manifest.h"

namespace vidlark::shell {

// Who is calling: the label of the window whose page sent the request, and whether that page is
// one the application serves itself (its own scheme) rather than a remote site.
struct CallOrigin {
  std::string window;
  bool local = false;
};

class CommandGate {
 public:
  explicit CommandGate(std::vector<CommandGrant> rows);

  bool admits(std::string_view command, const CallOrigin& origin) const;
  std::size_t command_count() const { return rows_.size(); }

 private:
  std::unordered_map<std::string, std::vector<CommandGrant>> rows_;
};

// A glob of window labels: "*" matches any run of characters, "?" one character.
bool glob_match(std::string_view pattern, std::string_view text);

}  // namespace vidlark::shell
