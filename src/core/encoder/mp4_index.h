#pragma once
// What an MP4 file's index says of it, read from its boxes without reading a single sample.
// Starting ffmpeg alone costs about a tenth of a second here, and reading a long recording
// through costs more: the stop checks its merged file this way instead.
//
// Thread safety: read_mp4_index may be called from any thread.

#include <cstdint>
#include <filesystem>

#include "common/result.h"

namespace vidlark::encoder {

struct Mp4Index {
  bool index_first = false;    // the moov box comes before the first mdat box
  bool fragmented = false;     // samples are (also) described by moof boxes
  uint64_t video_frames = 0;   // samples of the first video track
  uint64_t sound_packets = 0;  // samples of the first sound track (0: no sound track)
  uint64_t sample_bytes = 0;   // sizes of all samples of both tracks
  uint64_t media_bytes = 0;    // payload of the mdat boxes
};

// Fails for a file that is no MP4, whose boxes do not add up to the file's size (a file cut
// short), or whose samples would not fit in its mdat boxes.
Result<Mp4Index> read_mp4_index(const std::filesystem::path& file);

}  // namespace vidlark::encoder
