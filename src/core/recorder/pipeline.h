#pragma once
// Background encoding of one recording. Frames are written into the frames folder in batches of a
// few seconds; a full batch folder is handed to the encoding thread ("vidlark-encode"), which
// encodes it into a part video and deletes its frames, so the frames on disk never exceed a few
// batches. At a segment boundary the parts of the segment are joined into the segment video
// while capture goes on.
//
// Thread safety: the frame methods and the segment ends are called under the recorder's encoder
// lock (one caller at a time); results() and wait_idle() may be called from any thread.

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/app/app_handle.h"
#include "core/common/result.h"
#include "core/encoder/encoder.h"

namespace vidlark::recorder {

struct SegmentResult {
  uint32_t number = 0;              // k: 1 for the first segment
  uint64_t frames = 0;              // frames in its picture, repeated ones included
  double seconds = 0;               // frames / fps: how long its picture lasts
  std::optional<std::string> path;  // the segment video, when it was made
  std::string error;                // why not, otherwise
};

class Pipeline {
 public:
  // `batch_frames`: frames per batch folder.
  Pipeline(std::unique_ptr<encoder::Encoder> encoder, app::AppHandle app, uint32_t batch_frames);
  ~Pipeline();
  Pipeline(const Pipeline&) = delete;
  Pipeline& operator=(const Pipeline&) = delete;

  encoder::Encoder& encoder() { return *encoder_; }

  // Writes one frame file (a whole BMP in `bytes`) as the next frame of the current batch.
  Result<void> write_frame(const std::vector<uint8_t>& bytes);
  // Repeats the last frame written (a hard link, so it costs no disk) for a capture slot that
  // came too late; keeps the picture's time equal to the real time. False when nothing to repeat.
  bool repeat_last_frame();

  // Ends the current segment: its frames go to the encoding thread, and its video is made from
  // them in the background. `announce`: log "分段已保存" and send "segment-saved" on success.
  // Gives the segment's number; 0 once input is closed.
  uint32_t end_segment(bool announce);

  // After the last segment: frames offered from now on are dropped.
  void close_input() { closed_ = true; }

  // Waits until every queued job is done.
  void wait_idle();
  std::vector<SegmentResult> results();

 private:
  struct Job {
    enum class Kind { Batch, Segment } kind;
    std::filesystem::path dir;   // Batch: the frames to encode
    std::filesystem::path part;  // Batch: the part video to write
    uint32_t segment = 0;
    uint64_t frames = 0;                       // Segment: its frame count
    std::vector<std::filesystem::path> parts;  // Segment: its part videos in order
    bool announce = false;
  };

  void close_batch();
  void run();
  void encode_batch(const Job& job);
  void finish_segment(const Job& job);

  std::unique_ptr<encoder::Encoder> encoder_;
  app::AppHandle app_;
  const uint32_t batch_frames_;
  const std::filesystem::path work_dir_;  // the recording's folder, parent of frames_dir

  // Capture side (under the recorder's encoder lock).
  bool closed_ = false;
  uint64_t batch_index_ = 0;   // files in the current batch
  uint64_t batch_serial_ = 0;  // batches made so far
  uint64_t segment_frames_ = 0;
  std::vector<std::filesystem::path> segment_parts_;  // parts queued for the current segment
  std::optional<std::filesystem::path> last_frame_;

  // Shared with the encoding thread.
  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<Job> jobs_;
  bool busy_ = false;
  bool stopping_ = false;
  std::vector<std::pair<std::filesystem::path, std::string>> failed_parts_;
  std::vector<SegmentResult> results_;
  std::optional<std::filesystem::path> kept_failed_batch_;
  std::thread worker_;
};

}  // namespace vidlark::recorder
