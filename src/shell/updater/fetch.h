#pragma once
// One HTTP(S) GET through libcurl, for the updater's feed and packages.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "common/result.h"
#include "shell/updater/updater.h"

namespace vidlark::shell::updater {

struct FetchLimits {
  std::size_t max_bytes = 0;
  // The whole transfer, connection included; zero: no limit of its own.
  std::chrono::milliseconds total{0};
  // The transfer fails when it stays below `min_rate` bytes a second for `stall`.
  std::uint64_t min_rate = 1;
  std::chrono::seconds stall{60};
};

// Takes each piece of the body as it arrives; false stops the transfer with that failure.
using Sink = std::function<Result<void>(std::string_view piece)>;

// Hands the body of a 2xx answer to `sink`; redirects are followed within http and https. Fails
// on a body longer than `limits.max_bytes` and when a deadline of `limits` passes.
Result<void> fetch(const std::string& url, const FetchLimits& limits, const Sink& sink,
                   const Progress& progress);

// The body as text.
Result<std::string> fetch_text(const std::string& url, const FetchLimits& limits);

}  // namespace vidlark::shell::updater
