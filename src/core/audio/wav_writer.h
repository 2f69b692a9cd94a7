#pragma once
// A RIFF WAVE writer for 16-bit signed PCM. The two size fields stay 0 until the writer is
// finalized (or destroyed), so a file cut short by a crash is recognisable.
//
// Not thread-safe: one owner at a time (the audio module guards it with a mutex).

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

namespace vidlark::audio {

class WavWriter {
 public:
  // Creates (or truncates) the file and writes its header; none when either fails.
  static std::unique_ptr<WavWriter> create(const std::filesystem::path& path, uint16_t channels,
                                           uint32_t sample_rate);

  // The header as it stands at creation (size fields 0): 44 bytes for one or two channels, the
  // 68-byte extensible form for more.
  static std::string header(uint16_t channels, uint32_t sample_rate);

  ~WavWriter();  // finalizes
  WavWriter(const WavWriter&) = delete;
  WavWriter& operator=(const WavWriter&) = delete;

  // Appends one sample through the buffer. False when it could not be stored; such a sample is
  // not counted in the data size.
  bool write_sample(int16_t sample);

  // Writes out the buffer and completes both size fields; failures are ignored. Later calls do
  // nothing, and samples written after it are refused.
  void finalize();

  uint32_t data_bytes() const { return data_bytes_; }

 private:
  WavWriter(uint16_t channels);
  bool flush_buffer();

  std::filebuf file_;
  std::vector<char> buffer_;
  uint32_t data_bytes_ = 0;  // bytes counted: in the file plus in the buffer
  std::size_t data_size_offset_;
  uint32_t riff_overhead_ = 36;  // RIFF size minus the sample bytes
  bool finalized_ = false;
};

}  // namespace vidlark::audio
