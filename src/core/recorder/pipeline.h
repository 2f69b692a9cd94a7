#pragma once
// Background work of one recording. Frame files are written by the thread "vidlark-frames", so
// that the capture thread can take the next picture meanwhile (at 4K one file write alone takes
// most of a frame's time). They go into the frames folder in batches of a few seconds; a full
// batch folder is handed to the thread "vidlark-encode", which encodes it into a part video and
// deletes its frames, so the frames on disk never exceed a few batches. At a segment boundary the
// parts of the segment are joined into the segment video while capture goes on.
//
// Frames, repeats and segment ends are carried out in the order they are handed over.
//
// Thread safety: the frame methods, the segment ends and close_input are called under the
// recorder's encoder lock (one caller at a time); results() and wait_idle() may be called from any
// thread.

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

#include "common/result.h"
#include "core/app/app_handle.h"
#include "core/audio/audio.h"
#include "core/encoder/encoder.h"
#include "core/recorder/sound_stream.h"

namespace vidlark::recorder {

struct SegmentResult {
  uint32_t number = 0;              // k: 1 for the first segment
  uint64_t frames = 0;              // frames in its picture, repeated ones included
  double seconds = 0;               // frames / fps: how long its picture lasts
  double offset = 0;                // picture of the segments before it: where its sound starts
  std::optional<std::string> path;  // the segment video, when it was made
  std::string error;                // why not, otherwise
  // Its sound: not merged yet, merged, none in the WAV file for it, or a merge that failed (the
  // video stays silent and the WAV file is kept).
  enum class Sound { Pending, Merged, None, Failed } sound = Sound::Pending;
};

// Merges the segment's stretch of the WAV file into its video and notes the outcome, with the
// log lines of the stop. The picture is never shortened (see merge_audio_span).
// With `encoded`, its stream is copied in instead of encoding the WAV file's stretch again.
void merge_segment_sound(SegmentResult& segment, const std::string& wav,
                         const std::optional<EncodedSound>& encoded = std::nullopt);

class Pipeline {
 public:
  // `batch_frames`: frames per batch folder.
  Pipeline(std::unique_ptr<encoder::Encoder> encoder, app::AppHandle app, uint32_t batch_frames,
           uint64_t generation = 0);
  ~Pipeline();
  Pipeline(const Pipeline&) = delete;
  Pipeline& operator=(const Pipeline&) = delete;

  encoder::Encoder& encoder() { return *encoder_; }
  // The number of the recording this pipeline belongs to.
  uint64_t generation() const { return generation_; }

  // Hands over one frame file (a whole BMP in `bytes`) as the next frame of the current batch;
  // `bytes` gets back a spare buffer to build the next frame in. Waits while the writing thread
  // is more than a few frames behind. False once input is closed.
  bool write_frame(std::vector<uint8_t>& bytes);
  // Repeats the last frame (a hard link, so it costs no disk) for a capture slot that came too
  // late; keeps the picture's time equal to the real time. False once input is closed.
  bool repeat_last_frame();

  // Ends the current segment: its frames go to the encoding thread, and its video is made from
  // them in the background. `announce`: log "分段已保存" and send "segment-saved" on success.
  // Gives the segment's number; 0 once input is closed.
  uint32_t end_segment(bool announce);

  // After the last segment: frames offered from now on are dropped.
  void close_input() { closed_ = true; }

  // The recording's WAV file and its writer's session: each segment cut by the timer gets its
  // sound merged as soon as its video is made (its stretch of sound is complete by then), so
  // that the stop has only the last one to merge. Set before the first segment ends.
  void set_sound(std::string wav, std::shared_ptr<const audio::AudioSession> session);
  // The whole recording's sound as AAC, padded to `picture_seconds` (call once the sound thread
  // is done); none when it could not be made.
  std::optional<EncodedSound> finish_sound(double picture_seconds);

  // Waits until every frame handed over is written and every queued encode is done.
  void wait_idle();
  std::vector<SegmentResult> results();

  // Frames whose picture could not be written (a full disk, a failing folder): their slots hold
  // the previous picture where it could be repeated. With the first failure's text. Read after
  // wait_idle.
  uint64_t lost_frames();
  std::string lost_cause();

 private:
  struct Job {
    enum class Kind { Batch, Segment } kind;
    std::filesystem::path dir;   // Batch: the frames to encode
    std::filesystem::path part;  // Batch: the part video to write
    uint32_t segment = 0;
    uint64_t frames = 0;  // Segment: its frame count
    bool announce = false;
  };

  struct FrameWork {
    enum class Kind { Frame, Repeat, EndSegment } kind;
    std::vector<uint8_t> bytes;  // Frame
    uint32_t segment = 0;        // EndSegment
    bool announce = false;       // EndSegment
  };

  void queue_frame_work(FrameWork work);
  void write_loop();
  void write_one(const std::vector<uint8_t>& bytes);
  void frame_lost(const std::string& cause);
  size_t pending_batches();
  bool repeat_one();
  void end_segment_now(uint32_t k, bool announce);
  void close_batch();
  void run();
  void encode_batch(const Job& job);
  Result<void> encode_part(const std::filesystem::path& frames, const std::filesystem::path& part);
  void join_equal_chunks();
  void merge_in_background(SegmentResult& result);
  void merge_loop();
  void finish_segment(const Job& job);
  std::string keep_unfinished(uint32_t k, const std::vector<std::filesystem::path>& videos,
                              const std::vector<std::filesystem::path>& frames);

  std::unique_ptr<encoder::Encoder> encoder_;
  app::AppHandle app_;
  const uint32_t batch_frames_;
  const uint64_t generation_;
  const std::filesystem::path work_dir_;  // the recording's folder, parent of frames_dir

  // Capture side (under the recorder's encoder lock).
  bool closed_ = false;

  // Between the capture side and the writing thread.
  std::mutex frames_mutex_;
  std::condition_variable frames_cv_;
  std::deque<FrameWork> frame_queue_;
  size_t queued_frames_ = 0;  // Frame entries in the queue, each holding a whole picture
  std::vector<std::vector<uint8_t>> spare_buffers_;
  bool writing_ = false;
  bool writer_stopping_ = false;

  // Writing thread only.
  uint64_t batch_index_ = 0;   // files in the current batch
  uint64_t batch_serial_ = 0;  // batches made so far
  uint64_t segment_frames_ = 0;
  std::optional<std::filesystem::path> last_frame_;
  // The temporary disk was found full: new pictures are dropped until the encoder has freed the
  // space of the batches handed to it.
  bool disk_full_ = false;
  bool behind_warned_ = false;
  uint64_t lost_frames_ = 0;  // under frames_mutex_
  std::string lost_cause_;    // under frames_mutex_

  // Shared with the encoding thread.
  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<Job> jobs_;
  bool busy_ = false;
  bool stopping_ = false;
  size_t pending_batches_ = 0;  // batches handed to the encoder and not yet encoded
  std::vector<SegmentResult> results_;
  std::optional<std::string> wav_;
  std::shared_ptr<const audio::AudioSession> sound_session_;
  std::unique_ptr<SoundStream> sound_stream_;
  // Segments whose sound is merged by the thread "vidlark-merge", by number: a long segment's
  // merge encodes minutes of sound, which must not hold up the encoding of the next frames.
  std::deque<uint32_t> merges_;
  bool merging_ = false;
  std::thread merger_;

  // Encoding thread only. The current segment's picture so far, in order: videos joined in the
  // background as they come (two of the same size into one, so the stop joins only a few), and
  // the frames of batches that failed, kept.
  struct Chunk {
    std::optional<std::filesystem::path> video;
    std::filesystem::path frames;  // no video: its frames
    std::string error;             // and why
    int level = 0;                 // a join of 2^level parts
  };
  std::vector<Chunk> chunks_;
  bool joins_failed_ = false;  // joining in the background failed once: left for the segment's end
  uint64_t join_serial_ = 0;
  double picture_before_ = 0;  // seconds of the segments finished so far
  std::thread worker_;
  std::thread writer_;
};

}  // namespace vidlark::recorder
