#include "core/recorder/pipeline.h"

#include <algorithm>
#include <cerrno>
#include <exception>

#include <fmt/format.h>

#include "common/log.h"
#include "common/targets.h"
#include "common/text.h"
#include "core/recorder/frame.h"
#include "platform/files.h"
#include "platform/thread.h"

namespace vidlark::recorder {

namespace {
// Frames handed over but not yet written; each holds a whole picture in memory.
constexpr size_t kMaxQueuedFrames = 3;
// How long a segment's background merge waits for its stretch of sound to reach the file.
constexpr int kSoundCatchUpPolls = 40;
constexpr std::chrono::milliseconds kSoundCatchUpPoll{50};
// Sound shorter than its segment's picture by more than this is reported (and padded).
constexpr double kSoundGapWarning = 0.5;
// Batches waiting for the encoder (the one it works on included) before new pictures give way
// to repeats: the frames on disk stay within about this many batches.
constexpr size_t kMaxPendingBatches = 3;
}  // namespace

Pipeline::Pipeline(std::unique_ptr<encoder::Encoder> encoder, app::AppHandle app,
                   uint32_t batch_frames, uint64_t generation)
    : encoder_(std::move(encoder)),
      app_(std::move(app)),
      batch_frames_(batch_frames ? batch_frames : 1),
      generation_(generation),
      work_dir_(encoder_->frames_dir.parent_path()) {
  worker_ = std::thread([this] {
    platform::set_current_thread_name("vidlark-encode");
    run();
  });
  merger_ = std::thread([this] {
    platform::set_current_thread_name("vidlark-merge");
    merge_loop();
  });
  writer_ = std::thread([this] {
    platform::set_current_thread_name("vidlark-frames");
    write_loop();
  });
}

Pipeline::~Pipeline() {
  {
    std::lock_guard lock(frames_mutex_);
    writer_stopping_ = true;
  }
  frames_cv_.notify_all();
  if (writer_.joinable()) writer_.join();
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  cv_.notify_all();
  if (worker_.joinable()) worker_.join();
  if (merger_.joinable()) merger_.join();
  sound_stream_.reset();
  std::error_code ec;
  std::filesystem::remove(work_dir_ / "sound.m4a", ec);
  std::filesystem::remove(work_dir_ / "last_frame.bmp", ec);
  std::filesystem::remove(work_dir_ / "empty", ec);
}

void Pipeline::queue_frame_work(FrameWork work) {
  {
    std::unique_lock lock(frames_mutex_);
    if (work.kind == FrameWork::Kind::Frame) {
      frames_cv_.wait(lock, [&] { return queued_frames_ < kMaxQueuedFrames; });
      ++queued_frames_;
    }
    frame_queue_.push_back(std::move(work));
  }
  frames_cv_.notify_all();
}

bool Pipeline::write_frame(std::vector<uint8_t>& bytes) {
  if (closed_) return false;
  FrameWork work{FrameWork::Kind::Frame, std::move(bytes), 0, false};
  {
    // Buffers go round between the two threads: fresh allocations of a picture's size would
    // page-fault on every frame.
    std::lock_guard lock(frames_mutex_);
    if (!spare_buffers_.empty()) {
      bytes = std::move(spare_buffers_.back());
      spare_buffers_.pop_back();
    } else {
      bytes = {};
    }
  }
  queue_frame_work(std::move(work));
  return true;
}

bool Pipeline::repeat_last_frame() {
  if (closed_) return false;
  queue_frame_work(FrameWork{FrameWork::Kind::Repeat, {}, 0, false});
  return true;
}

uint32_t Pipeline::end_segment(bool announce) {
  if (closed_) return 0;
  const uint32_t k = encoder_->segment_index.fetch_add(1) + 1;
  queue_frame_work(FrameWork{FrameWork::Kind::EndSegment, {}, k, announce});
  return k;
}

void Pipeline::write_loop() {
  std::unique_lock lock(frames_mutex_);
  while (true) {
    frames_cv_.wait(lock, [&] { return writer_stopping_ || !frame_queue_.empty(); });
    if (frame_queue_.empty()) return;
    FrameWork work = std::move(frame_queue_.front());
    frame_queue_.pop_front();
    writing_ = true;
    lock.unlock();
    try {
      switch (work.kind) {
        case FrameWork::Kind::Frame:
          write_one(work.bytes);
          break;
        case FrameWork::Kind::Repeat:
          repeat_one();
          break;
        case FrameWork::Kind::EndSegment:
          end_segment_now(work.segment, work.announce);
          break;
      }
    } catch (const std::exception& e) {
      // Nothing may end the process from here: every segment not yet joined would be lost.
      frame_lost(e.what());
    }
    lock.lock();
    if (work.kind == FrameWork::Kind::Frame) {
      --queued_frames_;
      spare_buffers_.push_back(std::move(work.bytes));
    }
    writing_ = false;
    frames_cv_.notify_all();
  }
}

void Pipeline::frame_lost(const std::string& cause) {
  bool first = false;
  {
    std::lock_guard lock(frames_mutex_);
    first = lost_frames_++ == 0;
    if (first) lost_cause_ = cause;
  }
  // Once per recording: at 30 frames a second a line per frame would bury everything else. The
  // count reaches the stop's answer.
  if (first) log::warn(target::kRecorder, "帧写入失败: {}", cause);
}

size_t Pipeline::pending_batches() {
  std::lock_guard lock(mutex_);
  return pending_batches_;
}

void Pipeline::write_one(const std::vector<uint8_t>& bytes) {
  // An encoder slower than real time (a slow machine, 4K, H.265) would let batches pile up on
  // the disk without end. While it is behind, the slot repeats the previous picture, which costs
  // no disk; the frame rate of new pictures drops until it catches up.
  if (last_frame_ && pending_batches() >= kMaxPendingBatches) {
    if (!behind_warned_) {
      behind_warned_ = true;
      log::warn(target::kRecorder,
                "编码速度跟不上录制，暂以前一帧代替新画面，以免临时文件无限增长");
    }
    repeat_one();
    return;
  }
  if (disk_full_) {
    // Space comes back only as the encoder deletes the frames it has read.
    if (pending_batches() > 0) {
      frame_lost(lost_cause());
      repeat_one();
      return;
    }
    disk_full_ = false;
  }
  std::error_code ec;
  const auto path = encoder_->frames_dir / frame_file_name(batch_index_);
  int error_number = 0;
  Result<void> written;
  // The folder is made again after each batch; a full disk may have refused that.
  if (std::filesystem::create_directories(encoder_->frames_dir, ec); ec) {
    error_number = ec.value();
    written = make_error(fmt::format("创建BMP失败: {}", ec.message()));
  } else {
    written = write_frame_file(path, bytes, &error_number);
  }
  if (!written.ok()) {
    // A partial file, or a gap in the numbering, would end ffmpeg's input early: the slot is
    // filled with the previous frame where there is one, else left for the next frame.
    std::filesystem::remove(path, ec);
    frame_lost(written.error());
    if (platform::is_out_of_space(error_number)) {
      // What is written so far goes to the encoder now, so that its space is freed.
      disk_full_ = true;
      close_batch();
    }
    repeat_one();
    return;
  }
  last_frame_ = path;
  ++batch_index_;
  ++segment_frames_;
  if (batch_index_ >= batch_frames_) close_batch();
}

bool Pipeline::repeat_one() {
  if (!last_frame_) return false;
  const auto path = encoder_->frames_dir / frame_file_name(batch_index_);
  std::error_code ec;
  std::filesystem::create_hard_link(*last_frame_, path, ec);
  if (ec) std::filesystem::copy_file(*last_frame_, path, ec);
  if (ec) return false;
  ++batch_index_;
  ++segment_frames_;
  if (batch_index_ >= batch_frames_) close_batch();
  return true;
}

void Pipeline::close_batch() {
  if (batch_index_ == 0) return;
  ++batch_serial_;
  const auto dir = work_dir_ / fmt::format("batch_{:06}", batch_serial_);
  // Parts go beside the segment video they become: a full temporary disk then never stops the
  // encoder from turning frames into video (and freeing their space), and the join of one part
  // is a rename.
  const auto part =
      encoder_->output_dir / fmt::format(".{}.part{:06}.mp4", encoder_->base_name, batch_serial_);
  std::error_code ec;
  // The last frame goes to the batch folder, which is encoded and deleted in the background; a
  // repeat at the start of the next batch takes it from a link of its own.
  if (last_frame_) {
    const auto kept = work_dir_ / "last_frame.bmp";
    std::filesystem::remove(kept, ec);
    std::filesystem::create_hard_link(*last_frame_, kept, ec);
    last_frame_ = ec ? std::nullopt : std::optional(kept);
  }
  std::filesystem::rename(encoder_->frames_dir, dir, ec);
  // A full disk may refuse the new folder; the next frame tries again.
  std::error_code mkdir_ec;
  std::filesystem::create_directories(encoder_->frames_dir, mkdir_ec);
  batch_index_ = 0;
  if (ec) {
    log::warn(target::kRecorder, "帧写入失败: {}", ec.message());
    return;
  }
  {
    std::lock_guard lock(mutex_);
    jobs_.push_back(Job{Job::Kind::Batch, dir, part, 0, 0, false});
    ++pending_batches_;
  }
  cv_.notify_all();
}

void Pipeline::end_segment_now(uint32_t k, bool announce) {
  close_batch();
  Job job{Job::Kind::Segment, {}, {}, k, segment_frames_, announce};
  segment_frames_ = 0;
  {
    std::lock_guard lock(mutex_);
    jobs_.push_back(std::move(job));
  }
  cv_.notify_all();
}

void Pipeline::wait_idle() {
  {
    std::unique_lock lock(frames_mutex_);
    frames_cv_.wait(lock, [&] { return frame_queue_.empty() && !writing_; });
  }
  std::unique_lock lock(mutex_);
  cv_.wait(lock, [&] { return jobs_.empty() && !busy_ && merges_.empty() && !merging_; });
}

void Pipeline::merge_loop() {
  std::unique_lock lock(mutex_);
  while (true) {
    cv_.wait(lock, [&] { return (stopping_ && jobs_.empty() && !busy_) || !merges_.empty(); });
    if (merges_.empty()) return;
    const uint32_t number = merges_.front();
    merges_.pop_front();
    auto it = std::find_if(results_.begin(), results_.end(),
                           [&](const SegmentResult& r) { return r.number == number; });
    if (it == results_.end()) continue;
    SegmentResult segment = *it;
    merging_ = true;
    lock.unlock();
    try {
      merge_in_background(segment);
    } catch (const std::exception& e) {
      log::warn(target::kRecorder, "音频合并失败（保留无音频视频）: {}", e.what());
      segment.sound = SegmentResult::Sound::Failed;
    }
    lock.lock();
    for (auto& r : results_)
      if (r.number == number) r.sound = segment.sound;
    merging_ = false;
    cv_.notify_all();
  }
}

std::vector<SegmentResult> Pipeline::results() {
  std::lock_guard lock(mutex_);
  return results_;
}

uint64_t Pipeline::lost_frames() {
  std::lock_guard lock(frames_mutex_);
  return lost_frames_;
}

std::string Pipeline::lost_cause() {
  std::lock_guard lock(frames_mutex_);
  return lost_cause_;
}

void Pipeline::run() {
  std::unique_lock lock(mutex_);
  while (true) {
    cv_.wait(lock, [&] { return stopping_ || !jobs_.empty(); });
    if (jobs_.empty()) return;  // stopping, and nothing is left to do
    Job job = std::move(jobs_.front());
    jobs_.pop_front();
    busy_ = true;
    lock.unlock();
    try {
      if (job.kind == Job::Kind::Batch) {
        encode_batch(job);
      } else {
        finish_segment(job);
      }
    } catch (const std::exception& e) {
      // Nothing may end the process from here: every segment not yet joined would be lost.
      log::warn(target::kRecorder, "编码失败: {}", e.what());
    }
    lock.lock();
    if (job.kind == Job::Kind::Batch) --pending_batches_;
    busy_ = false;
    cv_.notify_all();
  }
}

Result<void> Pipeline::encode_part(const std::filesystem::path& frames,
                                   const std::filesystem::path& part) {
  return encoder::encode_frames(encoder_->ffmpeg_path, frames, encoder_->fps, encoder_->codec_args,
                                part);
}

void Pipeline::encode_batch(const Job& job) {
  std::filesystem::path made = job.part;
  auto encoded = encode_part(job.dir, made);
  if (!encoded.ok()) {
    // Once more at once, in the recording's own folder: a passing failure, or an output folder
    // that refuses files, then costs nothing.
    made = work_dir_ / job.part.filename();
    encoded = encode_part(job.dir, made);
  }
  std::error_code ec;
  Chunk chunk;
  if (encoded.ok()) {
    std::filesystem::remove_all(job.dir, ec);
    chunk.video = made;
  } else {
    // Recorded picture that has not reached a video is never deleted: the frames stay, and the
    // segment's end tries them once more.
    chunk.frames = job.dir;
    chunk.error = encoded.error();
  }
  chunks_.push_back(std::move(chunk));
  join_equal_chunks();
}

void Pipeline::join_equal_chunks() {
  // Joining is stream copy, whose cost is the bytes copied: pairing equal sizes copies each part
  // about log2(n) times in all, and leaves at most that many pieces for the segment's end.
  while (!joins_failed_ && chunks_.size() >= 2) {
    Chunk& a = chunks_[chunks_.size() - 2];
    Chunk& b = chunks_.back();
    if (!a.video || !b.video || a.level != b.level) return;
    {
      // A segment end waiting behind this join must not wait for joins it does not need.
      std::lock_guard lock(mutex_);
      if (!jobs_.empty()) return;
    }
    const auto joined = encoder_->output_dir /
                        fmt::format(".{}.join{:06}.mp4", encoder_->base_name, ++join_serial_);
    if (!encoder::concat_videos(encoder_->ffmpeg_path, {*a.video, *b.video}, joined).ok()) {
      joins_failed_ = true;
      return;
    }
    a.video = joined;
    ++a.level;
    chunks_.pop_back();
  }
}

std::string Pipeline::keep_unfinished(uint32_t k, const std::vector<std::filesystem::path>& videos,
                                      const std::vector<std::filesystem::path>& frames) {
  const auto keep = work_dir_ / fmt::format("unfinished_segment_{}", k);
  std::error_code ec;
  std::filesystem::create_directories(keep, ec);
  for (const auto& video : videos) {
    const auto to = keep / video.filename();
    std::filesystem::rename(video, to, ec);
    if (ec && std::filesystem::copy_file(video, to, ec)) std::filesystem::remove(video, ec);
  }
  for (const auto& dir : frames) std::filesystem::rename(dir, keep / dir.filename(), ec);
  return path_text(keep);
}

void Pipeline::set_sound(std::string wav, std::shared_ptr<const audio::AudioSession> session) {
  auto stream = std::make_unique<SoundStream>(encoder_->ffmpeg_path, path_from_text(wav),
                                              work_dir_ / "sound.m4a", session);
  std::lock_guard lock(mutex_);
  wav_ = std::move(wav);
  sound_session_ = std::move(session);
  sound_stream_ = std::move(stream);
}

std::optional<EncodedSound> Pipeline::finish_sound(double picture_seconds) {
  SoundStream* stream = nullptr;
  {
    std::lock_guard lock(mutex_);
    stream = sound_stream_.get();
  }
  return stream ? stream->finish(picture_seconds) : std::nullopt;
}

void Pipeline::merge_in_background(SegmentResult& result) {
  std::optional<std::string> wav;
  std::shared_ptr<const audio::AudioSession> session;
  {
    std::lock_guard lock(mutex_);
    wav = wav_;
    session = sound_session_;
  }
  if (!wav) return;
  // The sound of the segment's last moments may still be in the writer's buffer: wait until the
  // file covers the stretch, or the writer is done, but never long.
  const double needed = result.offset + result.seconds;
  for (int i = 0; i < kSoundCatchUpPolls; ++i) {
    if (session && session->finished()) break;
    const auto facts = encoder::read_wav_facts(path_from_text(*wav));
    if (facts && facts->seconds() >= needed) break;
    std::this_thread::sleep_for(kSoundCatchUpPoll);
  }
  merge_segment_sound(result, *wav);
}

void merge_segment_sound(SegmentResult& s, const std::string& wav,
                         const std::optional<EncodedSound>& encoded) {
  if (!s.path || s.sound != SegmentResult::Sound::Pending) return;
  // The segment's frame count is known: the video is read through once, after the merge.
  auto merged = encoded
                    ? encoder::merge_encoded_sound(*s.path, encoded->file, encoded->sound_seconds,
                                                   s.offset, s.seconds, s.frames)
                    : encoder::merge_audio_span(*s.path, wav, s.offset, s.seconds);
  if (!merged) {
    log::warn(target::kRecorder, "音频合并失败（保留无音频视频）: {}", merged.error());
    s.sound = SegmentResult::Sound::Failed;
  } else if (!merged->merged) {
    log::warn(target::kRecorder, "音频文件中没有这一段的声音，保留无音频视频: {}", *s.path);
    s.sound = SegmentResult::Sound::None;
  } else {
    log::info(target::kRecorder, "音频合并完成: {}", *s.path);
    s.sound = SegmentResult::Sound::Merged;
    // Less sound than picture (a sound server that stopped, a late first buffer): said once
    // per segment, so a silent end is not a surprise.
    if (merged->picture_seconds - merged->sound_seconds > kSoundGapWarning)
      log::warn(target::kRecorder, "声音比画面短 {:.1f} 秒，已用静音补齐: {}",
                merged->picture_seconds - merged->sound_seconds, *s.path);
  }
}

void Pipeline::finish_segment(const Job& job) {
  SegmentResult result;
  result.number = job.segment;
  result.frames = job.frames;
  result.seconds = encoder_->fps ? static_cast<double>(job.frames) / encoder_->fps : 0.0;
  result.offset = picture_before_;
  picture_before_ += result.seconds;
  const auto name = encoder::segment_file_name(encoder_->base_name, job.segment);
  const auto output = encoder_->output_dir / path_from_text(name);
  log::info(target::kEncoder, "编码分段 {}: {} → {}", job.segment, path_text(encoder_->frames_dir),
            path_text(output));

  std::vector<std::filesystem::path> videos;
  std::vector<std::filesystem::path> kept_frames;
  std::optional<std::string> error;
  std::error_code ec;
  std::vector<Chunk> chunks = std::exchange(chunks_, {});
  joins_failed_ = false;
  for (auto& chunk : chunks) {
    if (!chunk.video) {
      // The failed step once more, now that time has passed (ffmpeg may be back).
      const auto part = work_dir_ / (chunk.frames.filename().string() + ".mp4");
      auto again = encode_part(chunk.frames, part);
      if (again.ok()) {
        std::filesystem::remove_all(chunk.frames, ec);
        chunk.video = part;
      } else {
        chunk.error = again.error();
      }
    }
    if (chunk.video) {
      videos.push_back(*chunk.video);
    } else {
      kept_frames.push_back(chunk.frames);
      if (!error) error = chunk.error;
    }
  }

  if (!error) {
    Result<void> made = make_error("");
    if (videos.empty()) {
      // Nothing was captured: let ffmpeg say so, over an empty folder of its own.
      const auto empty = work_dir_ / "empty";
      std::filesystem::create_directories(empty, ec);
      made = encoder::encode_frames(encoder_->ffmpeg_path, empty, encoder_->fps,
                                    encoder_->codec_args, output);
    } else {
      made = encoder::concat_videos(encoder_->ffmpeg_path, videos, output);
      if (!made.ok()) made = encoder::concat_videos(encoder_->ffmpeg_path, videos, output);
    }
    if (!made.ok()) error = made.error();
  }

  if (error) {
    result.error = *error;
    if (!videos.empty() || !kept_frames.empty())
      result.error = fmt::format("{}（已录制的画面保存在: {}）", *error,
                                 keep_unfinished(job.segment, videos, kept_frames));
    // The stop names every failed segment; a segment cut by the timer is also said here, when
    // it happens.
    if (job.announce) log::warn(target::kRecorder, "编码失败: {}", result.error);
  } else {
    result.path = path_text(output);
    log::info(target::kEncoder, "分段编码完成: {}", *result.path);
    if (job.announce) {
      log::info(target::kRecorder, "分段已保存: {}", *result.path);
      app_.emit("segment-saved", *result.path);
    }
  }
  std::lock_guard lock(mutex_);
  // Its stretch of sound is complete by now; merged beside the encoding of what follows.
  if (result.path && job.announce && wav_) merges_.push_back(result.number);
  results_.push_back(std::move(result));
  cv_.notify_all();
}

}  // namespace vidlark::recorder
