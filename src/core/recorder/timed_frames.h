#pragma once
// Raw frames with a time each, for an encoder that reads them from a pipe: NUT, ffmpeg's own
// container, which carries a timestamp per frame and compresses nothing. With times, a picture
// that stays on the screen for several frame slots is sent once and lasts them all: an encoder
// slower than real time is then not made to encode the same picture again for every slot it fell
// behind by, which would only grow the work waiting at the stop.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>

namespace vidlark::recorder {

class TimedFrameWriter {
 public:
  // Where the container's bytes go; false once nobody reads them.
  using Sink = std::function<bool(const uint8_t* data, std::size_t size)>;
  enum class Pixels { Yuv420p, Bgra };

  // Whether this build can write timed frames at all (the encoder is then fed bare frames at a
  // fixed rate).
  static bool available();
  // Writes the container's header into `sink`; none when it cannot be written.
  static std::unique_ptr<TimedFrameWriter> open(Pixels pixels, uint32_t width, uint32_t height,
                                                uint32_t fps, Sink sink);

  virtual ~TimedFrameWriter() = default;
  // One whole frame shown from frame slot `slot` on (slots count from 0, 1 / fps apart, and
  // grow from frame to frame). False once the sink fails.
  virtual bool write(const uint8_t* data, std::size_t size, int64_t slot) = 0;
  // The container's end; the sink is not used afterwards.
  virtual bool finish() = 0;
};

}  // namespace vidlark::recorder
