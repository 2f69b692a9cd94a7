#pragma once
// A small file system of its own (tmpfs) for tests of a full disk: it runs out of space, or of
// files, as a real disk does, with ENOSPC. Mounting needs the right to mount (root here); tests
// skip themselves when it is not given.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "support/temp_dir.h"

namespace vidlark::test {

class SmallDisk {
 public:
  // `bytes`: its size; `files`: how many files and folders it can hold (none: no limit of its
  // own). The error says why it could not be mounted.
  static std::optional<SmallDisk> mount(uint64_t bytes, std::optional<uint64_t> files,
                                        std::string* error);
  ~SmallDisk();
  SmallDisk(SmallDisk&& other) noexcept;
  SmallDisk(const SmallDisk&) = delete;
  SmallDisk& operator=(const SmallDisk&) = delete;
  SmallDisk& operator=(SmallDisk&&) = delete;

  const std::filesystem::path& path() const { return dir_->path(); }
  // Mounted again read-only (every write fails with EROFS, also for root), or writable again.
  bool set_read_only(bool read_only);

 private:
  SmallDisk() = default;
  std::unique_ptr<TempDir> dir_;
  bool mounted_ = false;
};

}  // namespace vidlark::test
