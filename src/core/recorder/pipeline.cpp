#include "core/recorder/pipeline.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <exception>
#include <set>
#include <tuple>

#include <fmt/format.h>

#include "common/log.h"
#include "common/targets.h"
#include "common/text.h"
#include "platform/files.h"
#include "platform/thread.h"

namespace vidlark::recorder {

namespace fs = std::filesystem;

namespace {
// How long a segment's background merge waits for its stretch of sound to reach the file.
constexpr int kSoundCatchUpPolls = 40;
constexpr std::chrono::milliseconds kSoundCatchUpPoll{50};
// Sound shorter than its segment's picture by more than this is reported (and padded).
constexpr double kSoundGapWarning = 0.5;
// The encoder's input pipe: large enough for a whole 1080p frame, so that ffmpeg reads a frame in
// one piece instead of sixteen (the kernel may give less).
constexpr size_t kPipeBuffer = 4u << 20;
// A timed frame's header in the pipe, beside its pixels.
constexpr uint64_t kFrameHeaderRoom = 4096;
// Frames kept for sending again after an ffmpeg died: at least half a second, or this many bytes.
constexpr uint64_t kResendBytes = 64u << 20;
// Pictures waiting this long for the encoder make the next slots repeats.
constexpr std::chrono::milliseconds kBehindAfter{1000};
// Once the encoder is known to be slower than the frame rate, pictures waiting for it are kept
// to what it takes in this time: the stop waits for them.
constexpr double kSlowEncoderQueue = 0.5;
// Frames written whose times tell the encoder's speed.
constexpr size_t kRateWindow = 10;
// However short the wait, pictures in the queue never hold more memory than this.
constexpr uint64_t kMaxQueuedBytes = 384u << 20;
// While frames go to files, how often an idle writing thread tries to feed an ffmpeg again.
constexpr std::chrono::seconds kRetryAfter{1};
// How often an idle writing thread looks whether its ffmpeg is still there.
constexpr std::chrono::milliseconds kIdlePoll{100};
// Streams that die one after the other before frames fall back to files.
constexpr int kDeathsBeforeFiles = 3;

encoder::PipeInput pipe_input(FrameForm form) {
  switch (form) {
    case FrameForm::Bgra:
      return encoder::PipeInput::Bgra;
    case FrameForm::Bmp:
      return encoder::PipeInput::Bmp;
    case FrameForm::Yuv420p:
      break;
  }
  return encoder::PipeInput::Yuv420p;
}

// The encoding test runs once per size, rate and codec in a program's life: its answer does not
// change, and it costs a moment of every core.
bool first_speed_check(uint32_t width, uint32_t height, uint32_t fps, const std::string& codec) {
  static std::mutex mutex;
  static std::set<std::tuple<uint32_t, uint32_t, uint32_t, std::string>> done;
  std::lock_guard lock(mutex);
  return done.emplace(width, height, fps, codec).second;
}
}  // namespace

Pipeline::Pipeline(std::unique_ptr<encoder::Encoder> encoder, app::AppHandle app,
                   uint32_t batch_frames, uint64_t generation)
    : encoder_(std::move(encoder)),
      app_(std::move(app)),
      batch_frames_(batch_frames ? batch_frames : 1),
      generation_(generation),
      work_dir_(encoder_->frames_dir.parent_path()) {
  const uint32_t fps = encoder_->fps ? encoder_->fps : 30;
  max_queued_frames_ = std::max<size_t>(2, fps);
  write_note(1, 0);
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
  if (speed_check_.joinable()) speed_check_.join();
  sound_stream_.reset();
  std::error_code ec;
  fs::remove(work_dir_ / path_from_text("sound.m4a"), ec);
  fs::remove(work_dir_ / path_from_text("empty"), ec);
  // The recording ended here: nothing of it is left for a later start to recover.
  fs::remove(work_dir_ / path_from_text(kRecordingNote), ec);
  // Its folders go too, unless they hold what a failed segment kept (removing a folder that is
  // not empty fails and leaves it).
  fs::remove(encoder_->frames_dir, ec);
  fs::remove(work_dir_, ec);
}

void Pipeline::set_stream_form(FrameForm form) {
  stream_form_ = form;
  form_ = form;
}

void Pipeline::queue_frame_work(FrameWork work) {
  {
    std::lock_guard lock(frames_mutex_);
    work.queued_at = std::chrono::steady_clock::now();
    if (work.kind == FrameWork::Kind::Frame) {
      ++queued_frames_;
      queued_bytes_ += work.picture->bytes.size();
    }
    frame_queue_.push_back(std::move(work));
  }
  frames_cv_.notify_all();
}

bool Pipeline::behind_locked() const {
  // Behind means pictures waiting for a second of real time (not merely a burst, such as the
  // first frames while ffmpeg starts), or more bytes of them than memory should hold.
  bool waited = false;
  for (const auto& queued : frame_queue_) {
    if (queued.kind != FrameWork::Kind::Frame) continue;
    waited = std::chrono::steady_clock::now() - queued.queued_at >= kBehindAfter;
    break;
  }
  // An encoder measured slower than the frame rate: pictures are held for half a second of its
  // work, whatever they waited.
  const size_t slow_limit =
      std::max<size_t>(2, static_cast<size_t>(std::ceil(encoder_rate_.load() * kSlowEncoderQueue)));
  return (queued_frames_ >= max_queued_frames_ && waited) ||
         (encoder_slow() && queued_frames_ >= slow_limit) || queued_bytes_ >= kMaxQueuedBytes;
}

bool Pipeline::encoder_slow() const {
  const double rate = encoder_rate_.load();
  const double fps = encoder_->fps ? encoder_->fps : 30;
  return rate > 0 && rate < fps * 0.9;
}

bool Pipeline::write_frame(std::vector<uint8_t>& bytes, FrameForm form, uint32_t width,
                           uint32_t height) {
  if (closed_) return false;
  bool full = false;
  bool first = false;
  {
    std::lock_guard lock(frames_mutex_);
    if (behind_locked()) {
      // Holding more pictures would only grow the memory and the wait at the stop. The slot
      // repeats the previous picture, and says so at the stop.
      ++repeated_frames_;
      frame_queue_.push_back(FrameWork{FrameWork::Kind::Repeat, nullptr, true, true, 0, false});
      full = true;
      first = !std::exchange(behind_warned_, true);
    }
  }
  if (full) {
    frames_cv_.notify_all();
    if (first) log::warn(target::kRecorder, "编码速度跟不上录制，暂以前一帧代替新画面");
    return true;
  }
  auto picture = std::make_shared<Picture>();
  picture->bytes = std::move(bytes);
  picture->form = form;
  picture->width = width;
  picture->height = height;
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
  queue_frame_work(FrameWork{FrameWork::Kind::Frame, std::move(picture), false, false, 0, false});
  return true;
}

bool Pipeline::repeat_last_frame() {
  if (closed_) return false;
  bool behind = false;
  {
    std::lock_guard lock(frames_mutex_);
    behind = behind_locked() || encoder_slow();
  }
  // A late capture's slots are frames of their own, unless the encoder cannot even keep up with
  // new pictures.
  queue_frame_work(FrameWork{FrameWork::Kind::Repeat, nullptr, false, behind, 0, false});
  return true;
}

uint32_t Pipeline::end_segment(bool announce) {
  if (closed_) return 0;
  const uint32_t k = encoder_->segment_index.fetch_add(1) + 1;
  queue_frame_work(FrameWork{FrameWork::Kind::EndSegment, nullptr, false, false, k, announce});
  return k;
}

void Pipeline::write_loop() {
  std::unique_lock lock(frames_mutex_);
  while (true) {
    // While no frame comes (a pause, a held capture), an ffmpeg that died is still noticed: its
    // successor takes the frames it had not written while they are in memory.
    if (!frames_cv_.wait_for(lock, kIdlePoll,
                             [&] { return writer_stopping_ || !frame_queue_.empty(); })) {
      const bool retry = feeding_failed_ && last_ &&
                         std::chrono::steady_clock::now() - feeding_failed_at_ >= kRetryAfter;
      if (!retry && (!stream_ || !stream_->exited())) continue;
      writing_ = true;
      lock.unlock();
      try {
        if (retry) {
          // No frame came for a while (a pause, a held capture): ffmpeg may be back meanwhile.
          feeding_failed_at_ = std::chrono::steady_clock::now();
          close_batch();
          if (start_stream(stream_form_, last_->width, last_->height)) {
            feeding_failed_ = false;
            form_ = stream_form_;
          }
        } else {
          stream_ended(stream_->finish());
        }
      } catch (const std::exception& e) {
        frame_lost(e.what());
      }
      lock.lock();
      writing_ = false;
      frames_cv_.notify_all();
      continue;
    }
    if (frame_queue_.empty()) break;
    FrameWork work = std::move(frame_queue_.front());
    frame_queue_.pop_front();
    writing_ = true;
    if (work.kind == FrameWork::Kind::Frame) {
      --queued_frames_;
      queued_bytes_ -= work.picture->bytes.size();
    }
    lock.unlock();
    try {
      switch (work.kind) {
        case FrameWork::Kind::Frame:
          put(work.picture, Put::New);
          break;
        case FrameWork::Kind::Repeat:
          // Behind the encoder, the slot costs it nothing: the picture before lasts longer.
          if (last_) repeat_slots(last_, 1, work.extend);
          break;
        case FrameWork::Kind::EndSegment:
          end_segment_now(work.segment, work.announce);
          break;
      }
    } catch (const std::exception& e) {
      // Nothing may end the process from here: every segment not yet finished would be lost.
      frame_lost(e.what());
    }
    work.picture.reset();
    lock.lock();
    writing_ = false;
    frames_cv_.notify_all();
  }
  lock.unlock();
  // Input that was never closed by a segment's end (a pipeline dropped without a stop).
  timed_.reset();
  if (stream_) (void)stream_->finish();
}

void Pipeline::put(const PicturePtr& picture, Put how) {
  if (how == Put::New) last_ = picture;
  // BMP frames are files unless BMP is what the stream takes.
  if (picture->form == FrameForm::Bmp && (stream_form_ != FrameForm::Bmp || feeding_failed_)) {
    write_bmp(picture, how == Put::Repeat);
    return;
  }
  if (feeding_failed_ && ++since_feeding_failed_ >= batch_frames_) {
    // Every batch, feeding is tried again: ffmpeg may be back.
    since_feeding_failed_ = 0;
    close_batch();
    if (start_stream(picture->form, picture->width, picture->height)) {
      feeding_failed_ = false;
      form_ = stream_form_;
    }
  }
  if (!feeding_failed_) {
    if (!stream_ && !start_stream(picture->form, picture->width, picture->height)) {
      feeding_failed_ = true;
      feeding_failed_at_ = std::chrono::steady_clock::now();
      since_feeding_failed_ = 0;
    } else if (send_to_stream(picture)) {
      return;
    } else {
      // It died; the frames it had not yet written go to its successor first, and this one
      // follows them (a successor that cannot start sends them to files).
      stream_ended(stream_->finish());
      put(picture, Put::Resend);
      return;
    }
  }
  // Until an ffmpeg can be fed again, new frames are built as files straight away.
  form_ = FrameForm::Bmp;
  if (picture->form == FrameForm::Bmp) {
    write_bmp(picture, how == Put::Repeat);
    return;
  }
  auto bmp = std::make_shared<Picture>();
  bmp->form = FrameForm::Bmp;
  bmp->width = picture->width;
  bmp->height = picture->height;
  if (picture->form == FrameForm::Bgra) {
    platform::Image image;
    image.width = picture->width;
    image.height = picture->height;
    image.bgrx = picture->bytes;
    build_bmp(image, CropRect{0, 0, picture->width, picture->height}, bmp->bytes);
  } else {
    yuv420p_to_bmp(picture->bytes, picture->width, picture->height, bmp->bytes);
  }
  if (last_ == picture) last_ = bmp;
  write_bmp(bmp, how == Put::Repeat);
}

fs::path Pipeline::piece_path(uint64_t serial) const {
  const auto name = path_from_text(fmt::format(".{}.part{:06}.mp4", encoder_->base_name, serial));
  return (pieces_in_work_dir_ ? work_dir_ : encoder_->output_dir) / name;
}

bool Pipeline::start_stream(FrameForm form, uint32_t width, uint32_t height) {
  close_batch();
  stream_serial_ = ++next_serial_;
  stream_file_ = piece_path(stream_serial_);
  const bool timed = timed_frames_ && form != FrameForm::Bmp;
  const auto cmd = encoder::stream_command(
      encoder_->ffmpeg_path, timed ? encoder::PipeInput::Nut : pipe_input(form), width, height,
      encoder_->fps, encoder_->codec_args, stream_file_, frame_bytes(form, width, height));
  log::info(target::kEncoder, "FFmpeg CMD: {}", cmd.text());
  auto started = platform::FedProcess::start(cmd.argv());
  if (!started) {
    if (feeding_error_.empty())
      log::warn(target::kEncoder, "FFmpeg 启动失败，画面暂存为 BMP 文件: {}", started.error());
    feeding_error_ = fmt::format("FFmpeg 执行失败: {}", started.error());
    return false;
  }
  stream_ = std::move(started).value();
  // No more than about a frame: what waits in the pipe also waits for the encoder at the stop.
  stream_->set_input_buffer(static_cast<size_t>(
      std::min<uint64_t>(kPipeBuffer, frame_bytes(form, width, height) + kFrameHeaderRoom)));
  stream_sent_ = 0;
  stream_slot_ = 0;
  frame_ends_.clear();
  extended_ = 0;
  write_seconds_.clear();
  if (timed) {
    timed_ = TimedFrameWriter::open(
        form == FrameForm::Bgra ? TimedFrameWriter::Pixels::Bgra
                                : TimedFrameWriter::Pixels::Yuv420p,
        width, height, encoder_->fps,
        [this](const uint8_t* data, size_t size) { return stream_ && stream_->write(data, size); });
    if (!timed_) {
      // Nothing can be written for the ffmpeg that waits for a header.
      (void)stream_->finish();
      stream_.reset();
      std::error_code ec;
      fs::remove(stream_file_, ec);
      feeding_error_ = "FFmpeg 执行失败: 无法写入带时间的画面";
      return false;
    }
  }
  stream_hidden_ = false;
  const uint64_t bytes = std::max<uint64_t>(1, frame_bytes(form, width, height));
  max_sent_ = std::max<size_t>(std::max<uint32_t>(encoder_->fps, 2) / 2,
                               static_cast<size_t>(kResendBytes / bytes));
  if (!speed_checked_) {
    speed_checked_ = true;
    check_speed(width, height);
  }
  return true;
}

bool Pipeline::send_to_stream(const PicturePtr& picture) {
  const auto began = std::chrono::steady_clock::now();
  const bool written =
      timed_ ? timed_->write(picture->bytes.data(), picture->bytes.size(), stream_slot_)
             : stream_->write(picture->bytes.data(), picture->bytes.size());
  if (!written) return false;
  ++stream_sent_;
  ++segment_frames_;
  ++segment_pictures_;
  frame_ends_.push_back(static_cast<uint64_t>(++stream_slot_));
  extended_ = 0;
  // How fast the encoder can take frames: a write waits only while the pipe is full, so the
  // time spent in the last writes says it, whatever time passed between frames (a pause, a
  // slow capture).
  write_seconds_.push_back(
      std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count());
  if (write_seconds_.size() > kRateWindow) write_seconds_.pop_front();
  if (write_seconds_.size() >= kRateWindow / 2) {
    double spent = 0;
    for (double t : write_seconds_) spent += t;
    encoder_rate_ = spent > 0 ? static_cast<double>(write_seconds_.size()) / spent : 1e6;
  }
  sent_.push_back(picture);
  while (sent_.size() > max_sent_) {
    PicturePtr old = std::move(sent_.front());
    sent_.pop_front();
    if (old.use_count() == 1 && old != last_) {
      std::lock_guard lock(frames_mutex_);
      spare_buffers_.push_back(std::move(old->bytes));
    }
  }
  if (!stream_hidden_) {
    std::error_code ec;
    if (fs::exists(stream_file_, ec)) {
      platform::hide_file(stream_file_);
      stream_hidden_ = true;
    }
  }
  return true;
}

bool Pipeline::can_extend_last() const {
  return timed_ && stream_ && stream_sent_ > 0 && !feeding_failed_;
}

void Pipeline::extend_last() {
  ++stream_slot_;
  ++frame_ends_.back();
  ++extended_;
  ++segment_frames_;
}

void Pipeline::repeat_slots(const PicturePtr& picture, uint64_t slots, bool extend) {
  for (uint64_t i = 0; i < slots; ++i) {
    if (extend && can_extend_last()) {
      extend_last();
    } else {
      put(picture, Put::Repeat);
    }
  }
}

void Pipeline::cover_extended_slots() {
  if (!timed_ || !stream_ || extended_ == 0 || sent_.empty()) return;
  const PicturePtr& picture = sent_.back();
  const int64_t slot = stream_slot_ - 1;
  // A stream that died here is seen by its finish, and its frames go to the next one.
  if (!timed_->write(picture->bytes.data(), picture->bytes.size(), slot)) return;
  frame_ends_.back() = static_cast<uint64_t>(slot);
  frame_ends_.push_back(static_cast<uint64_t>(stream_slot_));
  ++stream_sent_;
  ++segment_pictures_;
  extended_ = 0;
  sent_.push_back(picture);
}

void Pipeline::stream_ended(const Result<platform::ProcessOutput>& outcome) {
  timed_.reset();
  stream_.reset();
  std::string cause = outcome ? encoder::failure_text(utf8_lossy(outcome->err)) : outcome.error();
  if (cause.empty()) cause = "FFmpeg 意外结束";
  const std::string error = fmt::format("FFmpeg 编码失败: {}", cause);
  // What the file holds plays (fragmented MP4); the frames after its last fragment are not in it.
  uint64_t kept = 0;
  std::error_code ec;
  if (fs::exists(stream_file_, ec)) {
    auto facts = encoder::probe_video(encoder_->ffmpeg_path, stream_file_);
    kept = facts ? std::min(facts->frames, stream_sent_) : 0;
    if (kept > 0) {
      platform::hide_file(stream_file_);
      pieces_.push_back(Piece{stream_serial_, stream_file_, true, {}, {}});
    } else {
      fs::remove(stream_file_, ec);
    }
  }
  const uint64_t missing = stream_sent_ - kept;
  // Slots, not frames, are the picture's time: a frame may fill several.
  const uint64_t kept_slots = kept > 0 ? frame_ends_[kept - 1] : 0;
  const uint64_t missing_slots = static_cast<uint64_t>(stream_slot_) - kept_slots;
  segment_frames_ -= missing_slots;
  segment_pictures_ -= missing;
  log::warn(target::kEncoder, "FFmpeg 编码中断（{} 帧已保存，{} 帧重新编码）: {}", kept, missing,
            cause);
  std::vector<PicturePtr> again;
  std::vector<uint64_t> again_slots;
  const uint64_t from_memory = std::min<uint64_t>(missing, sent_.size());
  again.assign(sent_.end() - static_cast<std::ptrdiff_t>(from_memory), sent_.end());
  uint64_t again_total = 0;
  for (uint64_t i = stream_sent_ - from_memory; i < stream_sent_; ++i) {
    again_slots.push_back(frame_ends_[i] - (i > 0 ? frame_ends_[i - 1] : 0));
    again_total += again_slots.back();
  }
  sent_.clear();
  frame_ends_.clear();
  stream_sent_ = 0;
  stream_slot_ = 0;
  extended_ = 0;
  // An output folder that stopped taking files (read-only, full) is the likely cause when a
  // second one dies too: the next ones write beside the recording's other files.
  if (++deaths_in_row_ >= 2) pieces_in_work_dir_ = true;
  if (deaths_in_row_ >= kDeathsBeforeFiles) {
    feeding_failed_ = true;
    feeding_failed_at_ = std::chrono::steady_clock::now();
    since_feeding_failed_ = 0;
    feeding_error_ = error;
  }
  // Frames no longer in memory: their slots keep their time with the oldest picture still here.
  const uint64_t gone = missing - from_memory;
  const uint64_t gone_slots = missing_slots - again_total;
  for (uint64_t i = 0; i < gone; ++i) frame_lost(error);
  if (gone_slots > 0) {
    const PicturePtr stand_in = again.empty() ? last_ : again.front();
    if (stand_in) {
      put(stand_in, Put::Resend);
      repeat_slots(stand_in, gone_slots - 1, false);
    }
  }
  for (size_t i = 0; i < again.size(); ++i) {
    put(again[i], Put::Resend);
    repeat_slots(again[i], again_slots[i] - 1, true);
  }
}

void Pipeline::close_stream() {
  while (stream_) {
    cover_extended_slots();
    if (timed_) (void)timed_->finish();
    auto outcome = stream_->finish();
    timed_.reset();
    if (outcome && outcome->exit_code == 0) {
      // Frames written into the pipe say nothing of an ffmpeg's health; only a clean end does.
      deaths_in_row_ = 0;
      stream_.reset();
      sent_.clear();
      std::error_code ec;
      if (stream_sent_ > 0 && fs::exists(stream_file_, ec)) {
        platform::hide_file(stream_file_);
        pieces_.push_back(Piece{stream_serial_, stream_file_, true, {}, {}});
      } else {
        fs::remove(stream_file_, ec);
      }
      return;
    }
    // Its missing frames go to a new stream (or to files), which is then closed in turn.
    stream_ended(outcome);
  }
}

void Pipeline::write_bmp(const PicturePtr& picture, bool repeat) {
  if (stream_ && stream_sent_ > 0) close_stream();
  if (batch_dir_.empty()) {
    batch_dir_ = work_dir_ / path_from_text(fmt::format("batch_{:06}", ++next_serial_));
    batch_index_ = 0;
  }
  const auto path = batch_dir_ / path_from_text(frame_file_name(batch_index_));
  std::error_code ec;
  auto repeat_link = [&]() -> bool {
    if (!last_bmp_) return false;
    fs::create_hard_link(*last_bmp_, path, ec);
    if (ec) fs::copy_file(*last_bmp_, path, ec);
    return !ec;
  };
  bool written = false;
  if (repeat && repeat_link()) {
    written = true;
  } else if (!disk_full_ || !last_bmp_) {
    int error_number = 0;
    Result<void> made;
    if (fs::create_directories(batch_dir_, ec); ec) {
      error_number = ec.value();
      made = make_error(fmt::format("创建BMP失败: {}", ec.message()));
    } else {
      made = write_frame_file(path, picture->bytes, &error_number);
    }
    if (made) {
      written = true;
      last_bmp_ = path;
    } else {
      // A partial file, or a gap in the numbering, would end ffmpeg's input early: the slot is
      // filled with the previous frame where there is one.
      fs::remove(path, ec);
      frame_lost(made.error());
      if (platform::is_out_of_space(error_number)) disk_full_ = true;
      written = repeat_link();
    }
  } else {
    // The disk was found full: new pictures give way to links until the batch is encoded.
    frame_lost(lost_cause());
    written = repeat_link();
  }
  if (!written) return;
  ++batch_index_;
  ++segment_frames_;
  ++segment_pictures_;
  if (batch_index_ >= batch_frames_) close_batch();
}

void Pipeline::close_batch() {
  if (batch_dir_.empty()) return;
  if (batch_index_ > 0) {
    Piece piece;
    piece.serial = next_serial_;
    piece.frames = batch_dir_;
    // The batch's name holds its serial; the piece keeps the order it was made in.
    piece.serial = std::strtoull(path_text(batch_dir_.filename()).c_str() + 6, nullptr, 10);
    pieces_.push_back(std::move(piece));
  }
  batch_dir_.clear();
  batch_index_ = 0;
  // A repeat at the start of the next batch links to the last frame where it lies.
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

void Pipeline::end_segment_now(uint32_t k, bool announce) {
  close_stream();
  close_batch();
  // Frames written to files are linked to from the next batch; a disk full then has had its
  // batches handed over, whose encoding frees the space.
  disk_full_ = false;
  Job job{k, segment_frames_, segment_pictures_, announce, std::exchange(pieces_, {})};
  const double fps = encoder_->fps ? encoder_->fps : 30;
  note_offset_ += static_cast<double>(segment_frames_) / fps;
  segment_frames_ = 0;
  segment_pictures_ = 0;
  {
    std::lock_guard lock(mutex_);
    jobs_.push_back(std::move(job));
  }
  cv_.notify_all();
  write_note(k + 1, note_offset_);
  // The next segment's ffmpeg starts now, while the capture thread takes its first picture.
  if (announce && last_ && !feeding_failed_ && last_->form == stream_form_)
    (void)start_stream(last_->form, last_->width, last_->height);
}

void Pipeline::write_note(uint32_t segment, double offset) {
  std::optional<std::string> wav;
  {
    std::lock_guard lock(mutex_);
    wav = wav_;
  }
  // Lines: owner process, output folder, base name, current segment, where its sound starts in
  // the WAV file, the WAV file, frame rate, codec arguments.
  const std::string note =
      fmt::format("{}\n{}\n{}\n{}\n{:.6f}\n{}\n{}\n{}\n", platform::current_process_id(),
                  path_text(encoder_->output_dir), encoder_->base_name, segment, offset,
                  wav.value_or(""), encoder_->fps, encoder_->codec_args);
  (void)platform::replace_file_contents(work_dir_ / path_from_text(kRecordingNote), note);
}

void Pipeline::check_speed(uint32_t width, uint32_t height) {
  if (!first_speed_check(width, height, encoder_->fps, encoder_->codec_args)) return;
  const uint32_t fps = encoder_->fps ? encoder_->fps : 30;
  const uint32_t frames = std::max<uint32_t>(fps / 2, 5);
  encoder::CommandLine cmd(encoder_->ffmpeg_path);
  cmd.word("-nostdin").word("-hide_banner").word("-loglevel").word("error");
  cmd.word("-f").word("lavfi").word("-i");
  cmd.word(fmt::format("testsrc2=size={}x{}:rate={}", width, height, fps));
  cmd.word("-frames:v").word(std::to_string(frames));
  cmd.words(encoder_->codec_args).word("-pix_fmt").word("yuv420p");
  cmd.word("-f").word("null").word("-");
  // Beside the recording, never in its way: the answer is only a warning.
  speed_check_ = std::thread([argv = cmd.argv(), width, height, fps, frames] {
    platform::set_current_thread_name("vidlark-speed");
    const auto begin = std::chrono::steady_clock::now();
    auto out = platform::run_process(argv);
    const double took =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
    if (!out || out->exit_code != 0 || took <= 0) return;
    // Starting ffmpeg costs about 0.2 s of that, which recording pays only once.
    const double rate = frames / std::max(took - 0.2, 1e-3);
    if (rate < fps)
      log::warn(target::kRecorder,
                "本机编码 {}x{} 画面每秒只能约 {:.0f} 帧，低于录制的 {} 帧：新画面可能以前一帧代替",
                width, height, rate, fps);
  });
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

uint64_t Pipeline::repeated_frames() {
  std::lock_guard lock(frames_mutex_);
  return repeated_frames_;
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
      finish_segment(job);
    } catch (const std::exception& e) {
      // Nothing may end the process from here: every segment not yet finished would be lost.
      log::warn(target::kRecorder, "编码失败: {}", e.what());
    }
    lock.lock();
    busy_ = false;
    cv_.notify_all();
  }
}

std::string Pipeline::keep_unfinished(uint32_t k, const std::vector<fs::path>& videos,
                                      const std::vector<fs::path>& frames) {
  const auto keep = work_dir_ / path_from_text(fmt::format("unfinished_segment_{}", k));
  std::error_code ec;
  fs::create_directories(keep, ec);
  for (const auto& video : videos) {
    const auto to = keep / video.filename();
    fs::rename(video, to, ec);
    if (ec && fs::copy_file(video, to, ec)) fs::remove(video, ec);
  }
  for (const auto& dir : frames) fs::rename(dir, keep / dir.filename(), ec);
  return path_text(keep);
}

void Pipeline::set_sound(std::string wav, std::shared_ptr<const audio::AudioSession> session) {
  auto stream = std::make_unique<SoundStream>(encoder_->ffmpeg_path, path_from_text(wav),
                                              work_dir_ / path_from_text("sound.m4a"), session);
  {
    std::lock_guard lock(mutex_);
    wav_ = std::move(wav);
    sound_session_ = std::move(session);
    sound_stream_ = std::move(stream);
  }
  // Before the first segment ends (the writing thread rewrites the note only then).
  write_note(1, 0);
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
                                                   s.offset, s.seconds, s.pictures)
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

void Pipeline::finish_segment(Job& job) {
  SegmentResult result;
  result.number = job.segment;
  result.frames = job.frames;
  result.pictures = job.pictures;
  result.seconds = encoder_->fps ? static_cast<double>(job.frames) / encoder_->fps : 0.0;
  result.offset = picture_before_;
  picture_before_ += result.seconds;
  const auto name = encoder::segment_file_name(encoder_->base_name, job.segment);
  const auto output = encoder_->output_dir / path_from_text(name);
  log::info(target::kEncoder, "编码分段 {}: {} → {}", job.segment, path_text(work_dir_),
            path_text(output));

  std::vector<fs::path> videos;
  std::vector<fs::path> kept_frames;
  std::vector<bool> fragmented;
  std::optional<std::string> error;
  std::error_code ec;
  for (auto& piece : job.pieces) {
    if (!piece.video) {
      // Frames that went to files: encoded now, beside the video they become (the temporary disk
      // may be the full one), else in the recording's folder.
      auto part =
          encoder_->output_dir /
          path_from_text(fmt::format(".{}.part{:06}.mp4", encoder_->base_name, piece.serial));
      auto encoded = encoder::encode_frames(encoder_->ffmpeg_path, piece.frames, encoder_->fps,
                                            encoder_->codec_args, part);
      if (!encoded) {
        part = work_dir_ / part.filename();
        encoded = encoder::encode_frames(encoder_->ffmpeg_path, piece.frames, encoder_->fps,
                                         encoder_->codec_args, part);
      }
      if (encoded) {
        platform::hide_file(part);
        fs::remove_all(piece.frames, ec);
        piece.video = part;
      } else {
        piece.error = encoded.error();
      }
    }
    if (piece.video) {
      videos.push_back(*piece.video);
      fragmented.push_back(piece.fragmented);
    } else {
      kept_frames.push_back(piece.frames);
      if (!error) error = piece.error;
    }
  }

  bool have_wav = false;
  {
    std::lock_guard lock(mutex_);
    have_wav = wav_.has_value();
  }
  if (!error) {
    Result<void> made = make_error("");
    if (videos.empty()) {
      // Nothing was captured: let ffmpeg say so, over an empty folder of its own.
      const auto empty = work_dir_ / path_from_text("empty");
      fs::create_directories(empty, ec);
      made = encoder::encode_frames(encoder_->ffmpeg_path, empty, encoder_->fps,
                                    encoder_->codec_args, output);
    } else if (videos.size() == 1 && fragmented.front() && !(have_wav && !job.announce)) {
      // One stream: copied into place with its index in front.
      made = encoder::remux_video(encoder_->ffmpeg_path, videos.front(), output);
      if (!made) made = encoder::remux_video(encoder_->ffmpeg_path, videos.front(), output);
      if (made) fs::remove(videos.front(), ec);
    } else {
      // Pieces joined, or a single one moved: the stop's merge of the sound, next, copies the
      // file once more and puts the index in front then.
      made = encoder::concat_videos(encoder_->ffmpeg_path, videos, output);
      if (!made) made = encoder::concat_videos(encoder_->ffmpeg_path, videos, output);
      // A single piece is moved, and a hidden piece would make a hidden video.
      if (made) platform::hide_file(output, false);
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
