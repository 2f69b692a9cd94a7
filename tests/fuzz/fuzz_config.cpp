// Feeds arbitrary text to the file reader. Whatever it accepts must write back to a text that
// reads as an equal record (a non-finite pip_size, written as null, is the one exception).
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/config/config.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace vidlark::config;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto parsed = parse_config_json(text);
  if (!parsed.ok()) return 0;
  if (!std::isfinite(parsed->pip_size)) return 0;
  for (const std::string& written :
       {config_to_pretty_json(*parsed), config_to_compact_json(*parsed)}) {
    auto again = parse_config_json(written);
    if (!again.ok() || !(*again == *parsed)) std::abort();
    if (config_to_pretty_json(*again) != config_to_pretty_json(*parsed)) std::abort();
  }
  return 0;
}
