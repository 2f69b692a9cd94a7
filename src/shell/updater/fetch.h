#pragma once
// One HTTP(S) GET through libcurl, for the updater's feed and packages.

#include <cstddef>
#include <string>
#include <string_view>

#include "common/result.h"
#include "shell/updater/updater.h"

namespace vidlark::shell::updater {

// The body of a 2xx answer, at most `limit` bytes; redirects are followed within http and https.
Result<std::string> fetch(const std::string& url, std::size_t limit, const Progress& progress);

}  // namespace vidlark::shell::updater
