/*
 * Counts the samples in an MP4 file and adds up their sizes from its index boxes alone, without
 * reading the media data. The top-level loop reads box headers and seeks past payloads, loading
 * only moov and moof into memory. A bounds-checked cursor walks the nested boxes there, and the
 * per-track results gather in one shared Reading. The moov box has to come first, because
 * fragments add to tracks and use default sizes that it declares. At the end the sample sizes of
 * the first video and first sound track are held against the mdat bytes found, which exposes a
 * file whose index promises more than it holds.
 */
#include "core/encoder/mp4_index.h"

#include <fstream>
#include <map>
#include <optional>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "common/text.h"

namespace vidlark::encoder {

namespace fs = std::filesystem;

namespace {

// An index larger than this is no index of a recording (an hour of 60 fps with sound needs a few
// MB): the file is not read into memory for it.
constexpr uint64_t kMaxIndexBox = 256u << 20;

enum class Kind { Other, Video, Sound };

// Totals for one track: the moov sample table starts them and each fragment run of the same track
// adds to them.
struct Track {
  Kind kind = Kind::Other;
  uint64_t samples = 0;
  uint64_t bytes = 0;
  uint32_t default_size = 0;  // trex: for fragments that give no sizes
};

// Big-endian fields of one box's payload; every read past its end fails.
class Span {
 public:
  // Borrows the bytes without copying: a Span, its children and the views from type4 are valid
  // only while the underlying buffer is unchanged.
  Span(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  size_t size() const { return size_; }
  bool skip(size_t n) {
    // Compares with what is left instead of adding to at_, so a huge n cannot wrap around. at_
    // therefore never passes size_, which keeps the subtractions here from underflowing.
    if (n > size_ - at_) return false;
    at_ += n;
    return true;
  }
  std::optional<uint32_t> u32() {
    if (size_ - at_ < 4) return std::nullopt;
    const uint8_t* p = data_ + at_;
    at_ += 4;
    return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 |
           static_cast<uint32_t>(p[2]) << 8 | p[3];
  }
  std::optional<uint64_t> u64() {
    auto hi = u32();
    auto lo = u32();
    if (!hi || !lo) return std::nullopt;
    return static_cast<uint64_t>(*hi) << 32 | *lo;
  }
  std::optional<std::string_view> type4() {
    if (size_ - at_ < 4) return std::nullopt;
    std::string_view t(reinterpret_cast<const char*>(data_ + at_), 4);
    at_ += 4;
    return t;
  }
  // The next child box: its type and payload; none at the end or for a box that overruns.
  std::optional<std::pair<std::string_view, Span>> child() {
    if (at_ == size_) return std::nullopt;
    auto size = u32();
    auto type = type4();
    if (!size || !type) return std::nullopt;
    uint64_t payload = 0;
    // The size field counts the header as well: 24 means 8 header bytes and 16 of payload. A size
    // of 1 means that a 64-bit size follows the type, making the header 16 bytes, and 0 means that
    // the box runs to the end of its parent.
    if (*size == 1) {
      auto large = u64();
      if (!large || *large < 16) return std::nullopt;
      payload = *large - 16;
    } else if (*size == 0) {
      payload = size_ - at_;
    } else {
      if (*size < 8) return std::nullopt;
      payload = *size - 8u;
    }
    if (payload > size_ - at_) return std::nullopt;
    // The child gets its own cursor over just its payload, while this one moves on to the next
    // sibling, so reading the child little or not at all does not disturb the walk.
    Span inner(data_ + at_, static_cast<size_t>(payload));
    at_ += static_cast<size_t>(payload);
    return std::pair{*type, inner};
  }
  // Whether every child was read: a box that overran leaves bytes behind.
  bool done() const { return at_ == size_; }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t at_ = 0;
};

// Takes the parent by value, so the search moves a copy's cursor: the caller can look for several
// children in a row, in whatever order they are stored. The first match wins.
std::optional<Span> find_child(Span parent, std::string_view type) {
  while (auto c = parent.child())
    if (c->first == type) return c->second;
  return std::nullopt;
}

// The first word holds the version in its top byte and flags below. The ID thus starts at byte 12
// in version 0 and at byte 20 in version 1.
std::optional<uint32_t> track_id(Span tkhd) {
  auto version = tkhd.u32();
  if (!version) return std::nullopt;
  // creation and modification times: 4 bytes each in version 0, 8 in version 1
  if (!tkhd.skip((*version >> 24) == 1 ? 16 : 8)) return std::nullopt;
  return tkhd.u32();
}

// stsz: the count and total size of a track's samples.
bool read_sizes(Span stsz, Track& track) {
  auto flags = stsz.u32();
  auto fixed = stsz.u32();
  auto count = stsz.u32();
  if (!flags || !fixed || !count) return false;
  track.samples += *count;
  // A nonzero fixed size applies to all samples and no table follows: 100 samples of 4 bytes add
  // 400.
  if (*fixed != 0) {
    track.bytes += static_cast<uint64_t>(*fixed) * *count;
    return true;
  }
  // The 12 bytes are the three fields already read, so 3 samples need 24 bytes in all. This check
  // must stay ahead of the loop, which dereferences each u32 without testing it.
  if (stsz.size() < 12 + static_cast<uint64_t>(*count) * 4) return false;
  for (uint32_t i = 0; i < *count; ++i) track.bytes += *stsz.u32();
  return true;
}

// What read_moov and the later read_moof calls collect together. It holds numbers only and no
// views, so the buffer behind one box can be reused for the next.
struct Reading {
  std::map<uint32_t, Track> tracks;  // by track ID
  std::optional<uint32_t> video;     // the first of each kind
  std::optional<uint32_t> sound;
  bool fragmented = false;
};

// Registers the tracks with their sample tables and the defaults for fragments. Error texts here
// are short reasons; read_mp4_index puts the file's name in front.
Result<void> read_moov(Span moov, Reading& r) {
  while (auto box = moov.child()) {
    if (box->first == "trak") {
      auto tkhd = find_child(box->second, "tkhd");
      auto mdia = find_child(box->second, "mdia");
      if (!tkhd || !mdia) return make_error("trak without tkhd or mdia");
      auto id = track_id(*tkhd);
      auto hdlr = find_child(*mdia, "hdlr");
      // The handler type sits behind two 4-byte fields, the version with flags and a reserved one.
      if (!id || !hdlr || !hdlr->skip(8)) return make_error("trak without its handler");
      auto handler = hdlr->type4();
      if (!handler) return make_error("trak without its handler");
      // The entry may exist already when mvex came before this trak; its default_size is then
      // kept.
      Track& track = r.tracks[*id];
      track.kind = *handler == "vide"   ? Kind::Video
                   : *handler == "soun" ? Kind::Sound
                                        : Kind::Other;
      // Further tracks of the same kind are still parsed, and can still fail the read, but stay
      // out of the final totals.
      if (track.kind == Kind::Video && !r.video) r.video = *id;
      if (track.kind == Kind::Sound && !r.sound) r.sound = *id;
      auto minf = find_child(*mdia, "minf");
      auto stbl = minf ? find_child(*minf, "stbl") : std::nullopt;
      auto stsz = stbl ? find_child(*stbl, "stsz") : std::nullopt;
      // stz2 (compact sizes) is never written by ffmpeg: such a file is not counted here.
      if (!stsz || !read_sizes(*stsz, track)) return make_error("trak without sample sizes");
    } else if (box->first == "mvex") {
      r.fragmented = true;
      Span mvex = box->second;
      while (auto trex = mvex.child()) {
        if (trex->first != "trex") continue;
        Span t = trex->second;
        auto flags = t.u32();
        auto id = t.u32();
        // Skips the default description index and default duration, which lie between the track ID
        // and the default size.
        if (!flags || !id || !t.skip(8)) return make_error("short trex");
        auto size = t.u32();
        if (!size) return make_error("short trex");
        r.tracks[*id].default_size = *size;
      }
    }
  }
  if (!moov.done()) return make_error("moov box overruns");
  return {};
}

// Adds one fragment's samples to the tracks known from moov. Within a traf, tfhd picks the track
// and the default size, and the trun boxes after it are counted against them.
Result<void> read_moof(Span moof, Reading& r) {
  r.fragmented = true;
  while (auto box = moof.child()) {
    if (box->first != "traf") continue;
    Span traf = box->second;
    // Reset for each traf, so that a trun cannot be counted for the previous traf's track.
    Track* track = nullptr;
    uint32_t default_size = 0;
    while (auto entry = traf.child()) {
      Span s = entry->second;
      if (entry->first == "tfhd") {
        auto flags = s.u32();
        auto id = s.u32();
        if (!flags || !id) return make_error("short tfhd");
        auto it = r.tracks.find(*id);
        if (it == r.tracks.end()) return make_error("fragment of an unknown track");
        track = &it->second;
        default_size = track->default_size;
        // The optional fields are present only when their flag is set and come in this fixed
        // order: base data offset (8 bytes), description index, default duration, default size.
        // Each one present must be skipped or the size would be read from the wrong place.
        if ((*flags & 0x01) && !s.skip(8)) return make_error("short tfhd");
        if ((*flags & 0x02) && !s.skip(4)) return make_error("short tfhd");
        if ((*flags & 0x08) && !s.skip(4)) return make_error("short tfhd");
        if (*flags & 0x10) {
          auto size = s.u32();
          if (!size) return make_error("short tfhd");
          // Overrides the trex default for this traf only; the track's own default_size stays for
          // later fragments.
          default_size = *size;
        }
      } else if (entry->first == "trun") {
        if (!track) return make_error("trun before tfhd");
        auto flags = s.u32();
        auto count = s.u32();
        if (!flags || !count) return make_error("short trun");
        if ((*flags & 0x01) && !s.skip(4)) return make_error("short trun");
        if ((*flags & 0x04) && !s.skip(4)) return make_error("short trun");
        // Each sample's record holds just the fields that are flagged, in the order duration,
        // size, flags, composition offset. With 0xB00 a record is 12 bytes: 4 skipped before the
        // size, the size itself, and 4 after it.
        const bool sizes = *flags & 0x200;
        const int before = ((*flags & 0x100) ? 4 : 0);
        const int after = ((*flags & 0x400) ? 4 : 0) + ((*flags & 0x800) ? 4 : 0);
        for (uint32_t i = 0; i < *count; ++i) {
          if (!s.skip(static_cast<size_t>(before))) return make_error("short trun");
          // Without sizes in the run, each sample counts with the default from tfhd or, failing
          // that, trex.
          uint32_t size = default_size;
          if (sizes) {
            auto given = s.u32();
            if (!given) return make_error("short trun");
            size = *given;
          }
          if (!s.skip(static_cast<size_t>(after))) return make_error("short trun");
          track->bytes += size;
        }
        track->samples += *count;
      }
    }
  }
  return {};
}

}  // namespace

// Fails instead of giving partial counts when a top-level box is cut off, moov is missing or
// repeated, or a fragment precedes it.
Result<Mp4Index> read_mp4_index(const fs::path& file) {
  const std::string name = path_text(file);
  std::ifstream in(file, std::ios::binary);
  if (!in) return make_error(fmt::format("无法读取视频 {}", name));
  auto read = [&](void* to, uint64_t n) {
    return static_cast<bool>(in.read(static_cast<char*>(to), static_cast<std::streamsize>(n)));
  };
  std::error_code ec;
  const uint64_t file_size = fs::file_size(file, ec);
  if (ec) return make_error(fmt::format("无法读取视频 {}: {}", name, ec.message()));

  Mp4Index index;
  Reading reading;
  bool have_moov = false;
  bool have_mdat = false;
  uint64_t pos = 0;
  std::vector<uint8_t> buffer;
  while (pos < file_size) {
    uint8_t head[16];
    // Seeks from the computed position each time, since payloads other than moov and moof are not
    // read.
    in.seekg(static_cast<std::streamoff>(pos));
    if (file_size - pos < 8 || !read(head, 8))
      return make_error(fmt::format("视频 {} 不完整", name));
    uint64_t size = static_cast<uint64_t>(head[0]) << 24 | static_cast<uint64_t>(head[1]) << 16 |
                    static_cast<uint64_t>(head[2]) << 8 | head[3];
    uint64_t header = 8;
    if (size == 1) {
      if (!read(head + 8, 8)) return make_error(fmt::format("视频 {} 不完整", name));
      size = 0;
      for (int i = 8; i < 16; ++i) size = size << 8 | head[i];
      header = 16;
    } else if (size == 0) {
      size = file_size - pos;
    }
    // A size below the header would make the payload subtraction wrap, and a 64-bit size of 0
    // would keep the loop at the same position. A size beyond the file's end means that the file
    // was cut off.
    if (size < header || size > file_size - pos)
      return make_error(fmt::format("视频 {} 不完整", name));
    const std::string_view type(reinterpret_cast<const char*>(head + 4), 4);
    const uint64_t payload = size - header;
    if (type == "moov" || type == "moof") {
      if (payload > kMaxIndexBox) return make_error(fmt::format("视频 {} 的索引过大", name));
      buffer.resize(static_cast<size_t>(payload));
      if (!read(buffer.data(), buffer.size()))
        return make_error(fmt::format("视频 {} 不完整", name));
      const Span box(buffer.data(), buffer.size());
      if (type == "moov") {
        if (have_moov) return make_error(fmt::format("视频 {} 有两个索引", name));
        have_moov = true;
        // True only when no mdat came before moov, so a player meets the index before the samples.
        index.index_first = !have_mdat;
        if (auto r = read_moov(box, reading); !r)
          return make_error(fmt::format("视频 {} 的索引无法读取: {}", name, r.error()));
      } else {
        if (!have_moov) return make_error(fmt::format("视频 {} 的分片在索引之前", name));
        if (auto r = read_moof(box, reading); !r)
          return make_error(fmt::format("视频 {} 的索引无法读取: {}", name, r.error()));
      }
    } else if (type == "mdat") {
      have_mdat = true;
      // Summed over all mdat boxes, since a fragmented file usually has one per fragment.
      index.media_bytes += payload;
    }
    pos += size;
  }
  if (!have_moov) return make_error(fmt::format("视频 {} 没有索引", name));
  index.fragmented = reading.fragmented;
  for (const auto& id : {reading.video, reading.sound}) {
    // A file without one of the two kinds is no error; that kind just adds nothing.
    if (!id) continue;
    const Track& track = reading.tracks[*id];
    index.sample_bytes += track.bytes;
    (track.kind == Kind::Video ? index.video_frames : index.sound_packets) = track.samples;
  }
  // Samples of 900 video and 200 sound bytes cannot come from 1000 bytes of mdat, so such a file
  // is refused. More mdat than samples is accepted, as other tracks may use the rest.
  if (index.sample_bytes > index.media_bytes)
    return make_error(fmt::format("视频 {} 不完整", name));
  return index;
}

}  // namespace vidlark::encoder
