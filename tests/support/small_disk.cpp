/*
 * Mounts a tmpfs of a chosen size over a fresh temporary folder and detaches it again on
 * destruction. The mounted_ flag is set once the kernel has accepted the mount, so an object that
 * failed halfway only removes its folder.
 */
#include "support/small_disk.h"

#include <sys/mount.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include <fmt/format.h>

namespace vidlark::test {

std::optional<SmallDisk> SmallDisk::mount(uint64_t bytes, std::optional<uint64_t> files,
                                          std::string* error) {
  SmallDisk disk;
  disk.dir_ = std::make_unique<TempDir>("vidlark-small-disk");
  std::string options = fmt::format("size={},mode=0755", bytes);
  if (files) options += fmt::format(",nr_inodes={}", *files);
  if (::mount("tmpfs", disk.dir_->path().c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) !=
      0) {
    if (error) *error = std::strerror(errno);
    return std::nullopt;
  }
  disk.mounted_ = true;
  return disk;
}

// The source gives up both the folder and the duty to unmount; its destructor then never touches
// the null dir_.
SmallDisk::SmallDisk(SmallDisk&& other) noexcept
    : dir_(std::move(other.dir_)), mounted_(std::exchange(other.mounted_, false)) {}

bool SmallDisk::set_read_only(bool read_only) {
  // A remount sets the flags anew, so nosuid and nodev are repeated here to keep them.
  const unsigned long flags = MS_REMOUNT | MS_NOSUID | MS_NODEV | (read_only ? MS_RDONLY : 0);
  return ::mount("tmpfs", dir_->path().c_str(), "tmpfs", flags, nullptr) == 0;
}

SmallDisk::~SmallDisk() {
  // Detached, so that a file still open somewhere cannot keep the mount; the folder beneath is
  // then removed by the TempDir.
  if (mounted_) ::umount2(dir_->path().c_str(), MNT_DETACH);
}

}  // namespace vidlark::test
