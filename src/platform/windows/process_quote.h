#pragma once
#include <string>
#include <vector>

namespace vidlark::platform::win {

// One command line from an argument vector, for CreateProcessW. The program name is parsed by
// simpler rules than the other arguments (no backslash escapes), so it is only put in quotes.
std::wstring quote_command_line(const std::vector<std::wstring>& argv);

}  // namespace vidlark::platform::win
