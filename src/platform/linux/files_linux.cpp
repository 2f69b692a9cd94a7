#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <system_error>

#include "platform/env.h"
#include "platform/files.h"

namespace vidlark::platform {

namespace {

// As many links as the kernel itself follows in one lookup.
constexpr int kMaxLinks = 40;
constexpr int kNameAttempts = 100;

Result<void> errno_error(int err) {
  return make_error(std::strerror(err));
}

// Writes all of `bytes`; 0, or the errno of the write that failed.
int write_all(int fd, std::string_view bytes) {
  const char* p = bytes.data();
  size_t left = bytes.size();
  while (left > 0) {
    const ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
  return 0;
}

// The file a chain of links in the last component ends at (the path itself when it is no link);
// it need not exist. Links in the folders above are left to the kernel: they do not change which
// folder the file lives in.
Result<std::filesystem::path> follow_links(std::filesystem::path path) {
  for (int hops = 0; hops <= kMaxLinks; ++hops) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return path;
    std::error_code ec;
    std::filesystem::path next = std::filesystem::read_symlink(path, ec);
    if (ec) return make_error(ec.message());
    path = next.is_absolute() ? next : path.parent_path() / next;
  }
  return make_error(std::strerror(ELOOP));
}

// A new file beside `target`, named after it. O_EXCL with our own names instead of mkstemp,
// whose fixed 0600 would hide the umask from a file that is new.
int create_temporary(const std::filesystem::path& target, mode_t mode, std::string& name) {
  static constexpr char kLetters[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  for (int attempt = 0; attempt < kNameAttempts; ++attempt) {
    unsigned char random[8];
    if (!random_bytes(random, sizeof random)) {
      errno = EIO;
      return -1;
    }
    name = target.string() + ".tmp-";
    for (unsigned char r : random) name.push_back(kLetters[r % (sizeof kLetters - 1)]);
    const int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (fd >= 0 || errno != EEXIST) return fd;
  }
  errno = EEXIST;
  return -1;
}

}  // namespace

Result<void> replace_file_contents(const std::filesystem::path& path, std::string_view bytes) {
  // The rename goes to the link's target, so that a link (a settings folder kept elsewhere)
  // stays a link and its target gets the new content.
  Result<std::filesystem::path> resolved = follow_links(path);
  if (!resolved) return make_error(resolved.error());
  const std::filesystem::path& target = *resolved;

  struct stat st {};
  const bool exists = ::stat(target.c_str(), &st) == 0;
  if (exists) {
    // The rename needs only the folder's permission, so the file's own protection is checked
    // here: whether this user may write it (a 0644 file of another user may not be replaced by
    // a file of ours), and whether anyone may at all, since root passes access() for any file.
    if (::access(target.c_str(), W_OK) != 0) return errno_error(errno);
    if ((st.st_mode & (S_IWUSR | S_IWGRP | S_IWOTH)) == 0) return errno_error(EACCES);
  }

  // A new file gets 0666 less the umask from the kernel; a replaced one keeps its mode below.
  std::string tmp;
  const int fd = create_temporary(target, exists ? S_IRUSR | S_IWUSR : 0666, tmp);
  if (fd < 0) return errno_error(errno);
  auto fail = [&](int err) -> Result<void> {
    ::close(fd);
    ::unlink(tmp.c_str());
    return errno_error(err);
  };
  if (const int err = write_all(fd, bytes)) return fail(err);
  if (exists) {
    // Where this user may (root, or a group it belongs to), the file keeps its owner; otherwise
    // it becomes this user's, as any rewrite by another program would.
    if (st.st_uid != ::geteuid() || st.st_gid != ::getegid()) {
      if (::fchown(fd, st.st_uid, st.st_gid) != 0)
        (void)::fchown(fd, static_cast<uid_t>(-1), st.st_gid);
    }
    if (::fchmod(fd, st.st_mode & 07777) != 0) return fail(errno);
  }
  if (::fsync(fd) != 0) return fail(errno);
  if (::close(fd) != 0) {
    const int err = errno;
    ::unlink(tmp.c_str());
    return errno_error(err);
  }
  if (::rename(tmp.c_str(), target.c_str()) != 0) {
    const int err = errno;
    ::unlink(tmp.c_str());
    return errno_error(err);
  }
  return {};
}

std::FILE* open_for_writing(const std::filesystem::path& path) {
  return std::fopen(path.c_str(), "wb");
}

bool is_out_of_space(int error_number) {
  return error_number == ENOSPC || error_number == EDQUOT;
}

Result<std::string> read_file_at(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return make_error(std::strerror(errno));
  std::string out;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int err = errno;
      ::close(fd);
      return make_error(std::strerror(err));
    }
    if (n == 0) break;
    out.append(buf, size_t(n));
  }
  ::close(fd);
  return out;
}

Result<void> write_file_at(const std::filesystem::path& path, std::string_view bytes) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) return errno_error(errno);
  if (const int err = write_all(fd, bytes)) {
    ::close(fd);
    return errno_error(err);
  }
  if (::close(fd) != 0) return errno_error(errno);
  return {};
}

void hide_file(const std::filesystem::path&, bool) {}

}  // namespace vidlark::platform
