/*
 * Writes 16-bit PCM to disk as a WAV file whose length is unknown until the end. The header goes
 * out first with zero sizes, samples then gather in a memory buffer that spills to the file when
 * full, and finalizing writes the remainder and seeks back to fill in the sizes. One counter
 * covers the bytes on disk and in the buffer; a short write lowers it, so the sizes describe what
 * was really stored.
 */
#include "core/audio/wav_writer.h"

#include <algorithm>
#include <limits>

namespace vidlark::audio {

namespace {

// Room for 32768 samples, about a third of a second of 48000 Hz stereo.
constexpr std::size_t kBufferBytes = 64 * 1024;
constexpr std::size_t kPlainHeaderBytes = 44;
constexpr std::size_t kExtensibleHeaderBytes = 68;
constexpr uint32_t kMaxMaskChannels = 18;

// WAV fields are little-endian whatever the host: 0x1234 is stored as 34 12.
void put_u16(std::string& out, uint16_t v) {
  out.push_back(static_cast<char>(v & 0xFF));
  out.push_back(static_cast<char>(v >> 8));
}

void put_u32(std::string& out, uint32_t v) {
  for (int shift = 0; shift < 32; shift += 8) out.push_back(static_cast<char>((v >> shift) & 0xFF));
}

bool extensible(uint16_t channels) {
  return channels > 2;
}

// What the RIFF size adds to the sample bytes: everything after the size field itself.
uint32_t riff_overhead(uint16_t channels) {
  // The RIFF tag and the size field take the first 8 bytes, which leaves 36 for the plain header
  // and 60 for the extensible one.
  return static_cast<uint32_t>((extensible(channels) ? kExtensibleHeaderBytes : kPlainHeaderBytes) -
                               8);
}

bool write_u32_at(std::filebuf& file, std::size_t offset, uint32_t value) {
  std::string bytes;
  put_u32(bytes, value);
  if (file.pubseekpos(static_cast<std::streamoff>(offset), std::ios::out) ==
      std::filebuf::pos_type(std::filebuf::off_type(-1))) {
    return false;
  }
  return file.sputn(bytes.data(), 4) == 4;
}

}  // namespace

std::string WavWriter::header(uint16_t channels, uint32_t sample_rate) {
  // 32-bit unsigned arithmetic on purpose: the field is 32 bits wide and wraps like the reference.
  const uint32_t byte_rate = sample_rate * static_cast<uint32_t>(channels) * 2u;
  // Bytes per frame: 4 for stereo, which at 48000 Hz makes a byte rate of 192000.
  const uint16_t block_align = static_cast<uint16_t>(channels * 2u);
  std::string h;
  h.reserve(kExtensibleHeaderBytes);
  h += "RIFF";
  put_u32(h, 0);
  h += "WAVE";
  h += "fmt ";
  if (!extensible(channels)) {
    put_u32(h, 16);
    put_u16(h, 1);
  } else {
    // The 16 plain bytes, a 2-byte extension length and the 22-byte extension.
    put_u32(h, 40);
    put_u16(h, 0xFFFE);
  }
  put_u16(h, channels);
  put_u32(h, sample_rate);
  put_u32(h, byte_rate);
  put_u16(h, block_align);
  put_u16(h, 16);
  if (extensible(channels)) {
    put_u16(h, 22);
    put_u16(h, 16);
    // One bit for each channel from the lowest up: 3 channels give 0x7. Beyond 18 channels the
    // mask stays at 0x3FFFF.
    const uint32_t mask_bits = std::min<uint32_t>(channels, kMaxMaskChannels);
    put_u32(h, (1u << mask_bits) - 1u);
    static constexpr unsigned char kPcmGuid[16] = {0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10, 0x00,
                                                   0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71};
    h.append(reinterpret_cast<const char*>(kPcmGuid), sizeof kPcmGuid);
  }
  h += "data";
  put_u32(h, 0);
  return h;
}

// The data size is the header's last field, at offset 40 or 64. It must move along with any change
// to the header's length.
WavWriter::WavWriter(uint16_t channels)
    : data_size_offset_((extensible(channels) ? kExtensibleHeaderBytes : kPlainHeaderBytes) - 4) {
  buffer_.reserve(kBufferBytes);
}

std::unique_ptr<WavWriter> WavWriter::create(const std::filesystem::path& path, uint16_t channels,
                                             uint32_t sample_rate) {
  std::unique_ptr<WavWriter> writer(new WavWriter(channels));
  // Our own buffer decides what is counted, so the file's buffer is switched off (before open, as
  // the standard library requires).
  writer->file_.pubsetbuf(nullptr, 0);
  if (!writer->file_.open(path, std::ios::out | std::ios::binary | std::ios::trunc)) return nullptr;
  const std::string h = header(channels, sample_rate);
  if (writer->file_.sputn(h.data(), static_cast<std::streamsize>(h.size())) !=
      static_cast<std::streamsize>(h.size())) {
    // Keeps the destructor from patching sizes into a file whose header is incomplete.
    writer->finalized_ = true;
    writer->file_.close();
    return nullptr;
  }
  writer->riff_overhead_ = riff_overhead(channels);
  return writer;
}

WavWriter::~WavWriter() {
  finalize();
}

// The buffer is emptied even on failure, so nothing is retried. If 60000 of 65536 bytes are
// accepted, the count drops by 5536.
bool WavWriter::flush_buffer() {
  if (buffer_.empty()) return true;
  const auto want = static_cast<std::streamsize>(buffer_.size());
  const std::streamsize put = file_.sputn(buffer_.data(), want);
  bool ok = put == want;
  if (!ok) {
    // Whatever did not reach the file is gone; keep the data size equal to the bytes on disk.
    const auto lost = static_cast<uint32_t>(want - std::max<std::streamsize>(put, 0));
    data_bytes_ -= lost;
  }
  buffer_.clear();
  return ok;
}

bool WavWriter::write_sample(int16_t sample) {
  if (finalized_) return false;
  // The RIFF size must fit 32 bits together with the overhead. Subtracting from the maximum avoids
  // an overflow in the test itself; with 36 bytes of overhead, samples are refused once the count
  // exceeds 4294967257.
  if (data_bytes_ > std::numeric_limits<uint32_t>::max() - riff_overhead_ - 2) return false;
  if (buffer_.size() + 2 > kBufferBytes && !flush_buffer()) return false;
  const auto u = static_cast<uint16_t>(sample);
  buffer_.push_back(static_cast<char>(u & 0xFF));
  buffer_.push_back(static_cast<char>(u >> 8));
  data_bytes_ += 2;
  return true;
}

void WavWriter::finalize() {
  if (finalized_) return;
  finalized_ = true;
  // Must come before the sizes: a short write lowers the count, and the seeks below move the file
  // position away from the end of the samples.
  flush_buffer();
  write_u32_at(file_, 4, riff_overhead_ + data_bytes_);
  write_u32_at(file_, data_size_offset_, data_bytes_);
  file_.close();
}

}  // namespace vidlark::audio
