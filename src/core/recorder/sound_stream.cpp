#include "core/recorder/sound_stream.h"

#include <algorithm>
#include <fstream>
#include <vector>

#include "common/log.h"
#include "common/targets.h"
#include "common/text.h"
#include "core/encoder/encoder.h"
#include "platform/process.h"
#include "platform/thread.h"

namespace vidlark::recorder {

namespace {
constexpr auto kPoll = std::chrono::milliseconds(50);
constexpr size_t kChunk = 1 << 20;
}  // namespace

SoundStream::SoundStream(std::string ffmpeg, std::filesystem::path wav,
                         std::filesystem::path output,
                         std::shared_ptr<const audio::AudioSession> session)
    : ffmpeg_(std::move(ffmpeg)),
      wav_(std::move(wav)),
      output_(std::move(output)),
      session_(std::move(session)) {
  thread_ = std::thread([this] {
    platform::set_current_thread_name("vidlark-sound");
    run();
  });
}

SoundStream::~SoundStream() {
  (void)finish(0);
}

std::optional<EncodedSound> SoundStream::finish(double picture_seconds) {
  {
    std::lock_guard lock(mutex_);
    if (!finishing_) pad_to_seconds_ = picture_seconds;
    finishing_ = true;
  }
  cv_.notify_all();
  if (thread_.joinable()) thread_.join();
  std::lock_guard lock(mutex_);
  return result_;
}

void SoundStream::run() {
  // The stop asks for the end only after the sound thread has completed its file (or after it
  // gave up waiting for it): what is in the file then is the whole sound.
  auto complete = [this] {
    std::lock_guard lock(mutex_);
    return finishing_;
  };
  auto pause = [this] {
    std::unique_lock lock(mutex_);
    cv_.wait_for(lock, kPoll);
  };

  // The sound thread writes the header once it has opened the device.
  std::optional<encoder::WavFacts> facts;
  while (!(facts = encoder::read_wav_facts(wav_)) || facts->channels == 0 ||
         facts->sample_rate == 0) {
    if (complete()) return;
    pause();
  }

  auto started = platform::FedProcess::start(
      {ffmpeg_, "-y", "-hide_banner", "-nostats", "-loglevel", "error", "-f", "s16le", "-ar",
       std::to_string(facts->sample_rate), "-ac", std::to_string(facts->channels), "-i", "pipe:0",
       "-c:a", "aac", path_text(output_)});
  if (!started) {
    log::warn(target::kEncoder, "音频编码启动失败（停止时再合并 WAV）: {}", started.error());
    return;
  }
  platform::FedProcess& ffmpeg = **started;

  std::ifstream in(wav_, std::ios::binary);
  uint64_t pos = facts->data_offset;
  uint64_t sent = 0;
  bool fed = true;
  std::vector<char> buf(kChunk);
  while (fed) {
    const bool last_round = complete();
    // Only bytes the writer has put out so far; the header's size fields are not trusted
    // before the writer completes them.
    std::error_code ec;
    const uint64_t size = std::filesystem::file_size(wav_, ec);
    bool got = false;
    while (!ec && size > pos && fed) {
      const auto n = static_cast<std::streamsize>(std::min<uint64_t>(size - pos, kChunk));
      in.clear();
      in.seekg(static_cast<std::streamoff>(pos));
      in.read(buf.data(), n);
      const auto read = in.gcount();
      if (read <= 0) break;
      fed = ffmpeg.write(buf.data(), static_cast<size_t>(read));
      pos += static_cast<uint64_t>(read);
      sent += static_cast<uint64_t>(read);
      got = true;
    }
    if (last_round) break;
    if (!got) pause();
  }

  const uint32_t block = facts->channels * 2u;
  sent -= sent % block;  // a torn last sample is dropped by the encoder as well
  const double sound_seconds = static_cast<double>(sent) / facts->byte_rate;
  double pad_to = 0;
  {
    std::lock_guard lock(mutex_);
    pad_to = pad_to_seconds_;
  }
  // Silence after the recorded sound, so that the sound lasts as long as the picture. Without any
  // sound there is nothing to merge, and no silence worth encoding.
  const auto target =
      sent == 0 ? 0 : static_cast<uint64_t>(pad_to * facts->byte_rate) / block * block;
  std::vector<char> silence(kChunk, 0);
  uint64_t padded = sent;
  while (fed && padded < target) {
    const auto n = static_cast<size_t>(std::min<uint64_t>(target - padded, kChunk));
    fed = ffmpeg.write(silence.data(), n);
    padded += n;
  }
  auto out = ffmpeg.finish();
  if (!fed || !out || out->exit_code != 0) {
    log::warn(target::kEncoder, "音频编码失败（停止时再合并 WAV）: {}",
              out ? encoder::failure_text(utf8_lossy(out->err)) : out.error());
    std::error_code ec;
    std::filesystem::remove(output_, ec);
    return;
  }
  std::lock_guard lock(mutex_);
  result_ = EncodedSound{output_, sound_seconds};
}

}  // namespace vidlark::recorder
