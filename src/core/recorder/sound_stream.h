#pragma once
// The recording's sound encoded to AAC while it is being recorded: a thread follows the WAV
// file as the sound thread writes it and feeds each new stretch to one ffmpeg that runs for the
// whole recording. Encoding minutes of sound at the stop would keep the stop waiting for seconds;
// this way the stop only copies the ready stream into the video.
//
// Thread safety: finish() and the destructor are called by one thread (the stop's).

#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "core/audio/audio.h"

namespace vidlark::recorder {

struct EncodedSound {
  std::filesystem::path file;  // AAC in an MP4 container
  double sound_seconds = 0;    // recorded sound in it; silence after that
};

class SoundStream {
 public:
  SoundStream(std::string ffmpeg, std::filesystem::path wav, std::filesystem::path output,
              std::shared_ptr<const audio::AudioSession> session);
  ~SoundStream();
  SoundStream(const SoundStream&) = delete;
  SoundStream& operator=(const SoundStream&) = delete;

  // Once the sound thread has completed its file: the rest of it goes in, silence after it up
  // to `picture_seconds`, and the encoder ends. None when the stream could not be made; the WAV
  // file is then merged the slow way.
  std::optional<EncodedSound> finish(double picture_seconds);

 private:
  void run();

  const std::string ffmpeg_;
  const std::filesystem::path wav_;
  const std::filesystem::path output_;
  const std::shared_ptr<const audio::AudioSession> session_;

  std::mutex mutex_;
  std::condition_variable cv_;
  bool finishing_ = false;
  double pad_to_seconds_ = 0;
  std::optional<EncodedSound> result_;
  std::thread thread_;
};

}  // namespace vidlark::recorder
