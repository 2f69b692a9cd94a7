/*
 * Decides whether a page may call a framework command. The constructor groups the grants by
 * command, and admits looks for one row whose origin rule and window pattern both fit the caller.
 */
#include "shell/gate.h"

namespace vidlark::shell {

bool glob_match(std::string_view pattern, std::string_view text) {
  // Iterative match with one backtrack point: linear enough for labels and addresses.
  std::size_t p = 0, t = 0, star = std::string_view::npos, mark = 0;
  while (t < text.size()) {
    if (p < pattern.size() && (pattern[p] == '?' || pattern[p] == text[t])) {
      ++p;
      ++t;
    } else if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      mark = t;
    } else if (star != std::string_view::npos) {
      // On a mismatch the last star takes one more character and matching resumes behind it. With
      // "a*c" and "abcc", the star first takes "b", then "bc", and the final "c" matches.
      p = star + 1;
      t = ++mark;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

CommandGate::CommandGate(std::vector<CommandGrant> rows) {
  for (auto& r : rows) rows_[r.command].push_back(std::move(r));
}

bool CommandGate::admits(std::string_view command, const CallOrigin& origin) const {
  auto it = rows_.find(std::string(command));
  // A command without a grant is refused, as is one whose rows list no window.
  if (it == rows_.end()) return false;
  for (const auto& row : it->second) {
    if (row.local_only && !origin.local) continue;
    for (const auto& pattern : row.windows)
      if (glob_match(pattern, origin.window)) return true;
  }
  return false;
}

}  // namespace vidlark::shell
