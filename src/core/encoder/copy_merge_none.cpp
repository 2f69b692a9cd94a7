/*
 * Answers for builds without in-process merging: it reports none available and fails a merge call
 * with an error.
 */
#include "core/encoder/copy_merge.h"

namespace vidlark::encoder {

bool copy_merge_available() {
  return false;
}

Result<void> copy_merge(const std::filesystem::path&, const std::filesystem::path&, double, double,
                        const std::filesystem::path&, std::optional<uint64_t>) {
  return make_error("音频合并失败: 本版本不能在进程内合并");
}

}  // namespace vidlark::encoder
