#include "platform/windows/process_quote.h"

namespace vidlark::platform::win {

namespace {

void append_quoted(std::wstring& line, const std::wstring& arg) {
  if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos) {
    line += arg;
    return;
  }
  line += L'"';
  size_t backslashes = 0;
  for (wchar_t c : arg) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    if (c == L'"') {
      // Backslashes right before a quote are escapes: each is doubled, then the quote escaped.
      line.append(backslashes * 2 + 1, L'\\');
    } else {
      line.append(backslashes, L'\\');
    }
    backslashes = 0;
    line += c;
  }
  // Before the closing quote too, or it would be read as an escaped quote.
  line.append(backslashes * 2, L'\\');
  line += L'"';
}

}  // namespace

std::wstring quote_command_line(const std::vector<std::wstring>& argv) {
  std::wstring line;
  for (size_t i = 0; i < argv.size(); ++i) {
    if (i > 0) line += L' ';
    if (i == 0) {
      line += L'"';
      line += argv[0];
      line += L'"';
    } else {
      append_quoted(line, argv[i]);
    }
  }
  return line;
}

}  // namespace vidlark::platform::win
