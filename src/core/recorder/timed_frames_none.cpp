/*
 * Answers for a build with no timed frames: availability is false, and opening gives null whatever
 * the arguments.
 */
#include "core/recorder/timed_frames.h"

namespace vidlark::recorder {

bool TimedFrameWriter::available() {
  return false;
}

std::unique_ptr<TimedFrameWriter> TimedFrameWriter::open(Pixels, uint32_t, uint32_t, uint32_t,
                                                         Sink) {
  return nullptr;
}

}  // namespace vidlark::recorder
