#pragma once
// The stop's merge (video and sound streams copied into one MP4) done by libavformat inside this
// process. ffmpeg's own run of the same copy costs a tenth of a second to start, and with two
// inputs it hands every packet between threads: eight minutes of a recording took half a second
// that way, an in-process copy a fraction of it. Only where the build has libavformat (Linux);
// elsewhere the merge runs ffmpeg.
//
// Thread safety: copy_merge may be called from any thread; calls share no state.

#include <cstdint>
#include <filesystem>
#include <optional>

#include "common/result.h"

namespace vidlark::encoder {

// Whether this build merges in-process.
bool copy_merge_available();

// What merge_sound_command does: the first video stream of `video` and the first sound stream of
// `sound` from `offset_seconds` on for `picture_seconds`, copied into `merged`, the index in
// `index_room` bytes reserved in front, or moved to the front afterwards. A room too small fails.
Result<void> copy_merge(const std::filesystem::path& video, const std::filesystem::path& sound,
                        double offset_seconds, double picture_seconds,
                        const std::filesystem::path& merged, std::optional<uint64_t> index_room);

}  // namespace vidlark::encoder
