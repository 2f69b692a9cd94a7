#pragma once
// Background work of one recording. The thread "vidlark-frames" feeds each frame to the one
// ffmpeg of the current segment through its standard input, so that the capture thread can take
// the next picture meanwhile. That ffmpeg writes fragmented MP4 to a hidden file beside the
// segment's video: a crash leaves picture that plays, and the segment's end only copies it into
// place. The thread "vidlark-encode" finishes each segment (its pieces joined into the segment
// video) while capture goes on.
//
// Faults on the way keep the picture:
// - an ffmpeg that dies midway is started again for the rest of the segment; the frames it had
//   not yet written are sent once more from memory, and the pieces are joined at the end;
// - when no ffmpeg can be fed at all (none starts, or each one dies at once), frames go to BMP
//   files in the recording's folder, in batches that are encoded at the segment's end, and
//   feeding is tried again every batch;
// - an output folder that refuses the hidden file sends the pieces to the recording's folder.
//
// Frames, repeats and segment ends are carried out in the order they are handed over.
//
// Thread safety: the frame methods, the segment ends and close_input are called under the
// recorder's encoder lock (one caller at a time); frame_form(), results() and wait_idle() may be
// called from any thread.

#include <atomic>
#include <chrono>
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
#include "core/recorder/frame.h"
#include "core/recorder/sound_stream.h"
#include "core/recorder/timed_frames.h"
#include "platform/process.h"

namespace vidlark::recorder {

struct SegmentResult {
  uint32_t number = 0;  // k: 1 for the first segment
  uint64_t frames = 0;  // frames in its picture, repeated ones included
  // Frames its file holds: fewer than `frames` where one picture lasts several slots (slots the
  // encoder fell behind on).
  uint64_t pictures = 0;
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

// The file in a recording's folder that names the recording's owner and its files, so that a
// later start can tell an abandoned recording from a running one.
inline constexpr const char* kRecordingNote = "recording.txt";

class Pipeline {
 public:
  // `batch_frames`: frames per BMP batch folder when frames fall back to files (and how often
  // feeding an ffmpeg is tried again then).
  Pipeline(std::unique_ptr<encoder::Encoder> encoder, app::AppHandle app, uint32_t batch_frames,
           uint64_t generation = 0);
  ~Pipeline();
  Pipeline(const Pipeline&) = delete;
  Pipeline& operator=(const Pipeline&) = delete;

  encoder::Encoder& encoder() { return *encoder_; }
  // The number of the recording this pipeline belongs to.
  uint64_t generation() const { return generation_; }

  // The form the next frame should be built in: the streaming form, or BMP while no ffmpeg can
  // be fed.
  FrameForm frame_form() const { return form_.load(); }
  // The form frames are streamed in (set before the first frame).
  void set_stream_form(FrameForm form);

  // Hands over one frame (`width` × `height`, even, in `form`) as the next frame; `bytes` gets
  // back a spare buffer to build the next frame in. Never waits: when about a second of frames
  // is already waiting for the encoder, the slot repeats the previous picture instead, and is
  // counted (repeated_frames). False once input is closed.
  bool write_frame(std::vector<uint8_t>& bytes, FrameForm form, uint32_t width, uint32_t height);
  // Repeats the last frame for a capture slot that came too late; keeps the picture's time equal
  // to the real time. False once input is closed.
  bool repeat_last_frame();

  // Ends the current segment: its stream is closed, and its video is made from its pieces in
  // the background. `announce`: log "分段已保存" and send "segment-saved" on success.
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

  // Frames whose picture could not be kept (a full disk, an ffmpeg that died with frames no
  // longer in memory): their slots hold the previous picture. With the first failure's text.
  // Read after wait_idle.
  uint64_t lost_frames();
  std::string lost_cause();
  // Slots that repeated the previous picture because the encoder could not take new ones in
  // time. Read after wait_idle.
  uint64_t repeated_frames();

 private:
  // A picture in memory, shared by the queue, the resend ring and the repeats.
  struct Picture {
    std::vector<uint8_t> bytes;
    FrameForm form = FrameForm::Yuv420p;
    uint32_t width = 0;
    uint32_t height = 0;
  };
  using PicturePtr = std::shared_ptr<Picture>;

  struct FrameWork {
    enum class Kind { Frame, Repeat, EndSegment } kind;
    PicturePtr picture;     // Frame
    bool behind = false;    // Repeat: in place of a new picture the encoder had no room for
    bool extend = false;    // Repeat: may be carried by the picture before lasting longer
    uint32_t segment = 0;   // EndSegment
    bool announce = false;  // EndSegment
    std::chrono::steady_clock::time_point queued_at{};  // Frame
  };

  // One stretch of a segment's picture, in order: a video (a stream's output or an encoded
  // batch) or a folder of BMP frames not yet encoded.
  struct Piece {
    uint64_t serial = 0;
    std::optional<std::filesystem::path> video;
    bool fragmented = false;       // a stream's output: remuxed at the end
    std::filesystem::path frames;  // no video: its frames
    std::string error;             // and why
  };

  struct Job {
    uint32_t segment = 0;
    uint64_t frames = 0;
    uint64_t pictures = 0;
    bool announce = false;
    std::vector<Piece> pieces;
  };

  void queue_frame_work(FrameWork work);
  // Whether the encoder has more pictures waiting than it should (under frames_mutex_).
  bool behind_locked() const;
  // Whether the encoder was measured taking fewer frames a second than the recording's rate.
  bool encoder_slow() const;
  void write_loop();
  // New: the next picture. Repeat: the same picture as the one put before it. Resend: a picture
  // sent before, to a stream that died.
  enum class Put { New, Repeat, Resend };
  void put(const PicturePtr& picture, Put how);
  bool start_stream(FrameForm form, uint32_t width, uint32_t height);
  bool send_to_stream(const PicturePtr& picture);
  // Whether a slot can be carried by the stream's last frame lasting longer (its frames carry
  // times), instead of that picture being sent and encoded again.
  bool can_extend_last() const;
  void extend_last();
  // Slots that `picture` fills after it was put once.
  void repeat_slots(const PicturePtr& picture, uint64_t slots, bool extend);
  // The slots the last frame was extended over end with that picture sent once more, so that the
  // stream's end keeps their time (the last frame of a file lasts one slot).
  void cover_extended_slots();
  void stream_ended(const Result<platform::ProcessOutput>& outcome);
  void close_stream();
  void write_bmp(const PicturePtr& picture, bool repeat);
  void close_batch();
  void frame_lost(const std::string& cause);
  void end_segment_now(uint32_t k, bool announce);
  void write_note(uint32_t segment, double offset);
  std::filesystem::path piece_path(uint64_t serial) const;
  void check_speed(uint32_t width, uint32_t height);

  void run();
  void finish_segment(Job& job);
  void merge_in_background(SegmentResult& result);
  void merge_loop();
  std::string keep_unfinished(uint32_t k, const std::vector<std::filesystem::path>& videos,
                              const std::vector<std::filesystem::path>& frames);

  std::unique_ptr<encoder::Encoder> encoder_;
  app::AppHandle app_;
  const uint32_t batch_frames_;
  const uint64_t generation_;
  const std::filesystem::path work_dir_;  // the recording's folder, parent of frames_dir
  std::atomic<FrameForm> form_{FrameForm::Yuv420p};
  FrameForm stream_form_ = FrameForm::Yuv420p;
  const bool timed_frames_ = TimedFrameWriter::available();

  // Capture side (under the recorder's encoder lock).
  bool closed_ = false;

  // Between the capture side and the writing thread.
  std::mutex frames_mutex_;
  std::condition_variable frames_cv_;
  std::deque<FrameWork> frame_queue_;
  size_t queued_frames_ = 0;  // Frame entries in the queue, each holding a whole picture
  size_t max_queued_frames_ = 0;
  uint64_t queued_bytes_ = 0;
  std::vector<std::vector<uint8_t>> spare_buffers_;
  bool writing_ = false;
  bool writer_stopping_ = false;
  uint64_t lost_frames_ = 0;      // under frames_mutex_
  std::string lost_cause_;        // under frames_mutex_
  uint64_t repeated_frames_ = 0;  // under frames_mutex_
  bool behind_warned_ = false;    // under frames_mutex_
  // Frames a second the current stream can take, by its latest writes (0: not known yet).
  std::atomic<double> encoder_rate_{0};

  // Writing thread only.
  PicturePtr last_;  // the latest picture, for repeats
  std::unique_ptr<platform::FedProcess> stream_;
  std::filesystem::path stream_file_;
  uint64_t stream_serial_ = 0;
  uint64_t stream_sent_ = 0;  // frames written to the current stream
  // The current stream's frames with their times (none: frames at a fixed rate).
  std::unique_ptr<TimedFrameWriter> timed_;
  int64_t stream_slot_ = 0;  // the current stream's next slot
  // Per frame written to the current stream, the slot after the last one it fills.
  std::vector<uint64_t> frame_ends_;
  uint64_t extended_ = 0;             // slots the last frame was extended over, not yet covered
  std::deque<double> write_seconds_;  // how long the latest writes to the stream took
  bool stream_hidden_ = false;
  // The frames written to the current stream most recently: what an ffmpeg that dies had not
  // yet put into its file is sent again from here.
  std::deque<PicturePtr> sent_;
  size_t max_sent_ = 0;
  int deaths_in_row_ = 0;
  bool pieces_in_work_dir_ = false;  // the output folder refused a stream's file
  bool feeding_failed_ = false;      // frames go to BMP files for now
  uint64_t since_feeding_failed_ = 0;
  std::chrono::steady_clock::time_point feeding_failed_at_{};
  std::string feeding_error_;
  std::filesystem::path batch_dir_;
  uint64_t batch_index_ = 0;
  std::optional<std::filesystem::path> last_bmp_;
  bool disk_full_ = false;
  std::vector<Piece> pieces_;      // the current segment's, in order
  uint64_t segment_frames_ = 0;    // slots
  uint64_t segment_pictures_ = 0;  // frames in its files
  uint64_t next_serial_ = 0;
  bool speed_checked_ = false;
  double note_offset_ = 0;  // picture of the segments ended so far
  std::thread speed_check_;

  // Shared with the encoding thread.
  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<Job> jobs_;
  bool busy_ = false;
  bool stopping_ = false;
  std::vector<SegmentResult> results_;
  std::optional<std::string> wav_;
  std::shared_ptr<const audio::AudioSession> sound_session_;
  std::unique_ptr<SoundStream> sound_stream_;
  // Segments whose sound is merged by the thread "vidlark-merge", by number: a long segment's
  // merge encodes minutes of sound, which must not hold up the next segment's end.
  std::deque<uint32_t> merges_;
  bool merging_ = false;
  std::thread merger_;

  // Encoding thread only.
  double picture_before_ = 0;  // seconds of the segments finished so far
  std::thread worker_;
  std::thread writer_;
};

}  // namespace vidlark::recorder
