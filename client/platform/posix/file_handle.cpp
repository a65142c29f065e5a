#include "mirel/platform/file_handle.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>
#include <utility>

namespace mirel::platform {

FileHandle::~FileHandle() { close(); }

FileHandle::FileHandle(FileHandle&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), locked_(std::exchange(other.locked_, false)) {}

FileHandle& FileHandle::operator=(FileHandle&& other) noexcept {
  if (this != &other) {
    close();
    fd_ = std::exchange(other.fd_, -1);
    locked_ = std::exchange(other.locked_, false);
  }
  return *this;
}

FileHandle::OpenResult FileHandle::openRegular(const std::filesystem::path& path) {
  close();
  int fd;
  // O_NOFOLLOW: a symbolic link (also a dangling one) is refused, never opened or created
  // through. O_NONBLOCK: opening a FIFO or device cannot hang; cleared again below.
  do {
    fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    return (errno == ELOOP || errno == EISDIR || errno == ENXIO || errno == ENODEV) ? OpenResult::notRegularFile
                                                                                      : OpenResult::failed;
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    ::close(fd);
    return OpenResult::failed;
  }
  // A second name of the file (a hard link) may be another program's file: not ours to write.
  if (!S_ISREG(st.st_mode) || st.st_nlink != 1) {
    ::close(fd);
    return OpenResult::notRegularFile;
  }
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0 ||
      ((st.st_mode & 077) != 0 && ::fchmod(fd, st.st_mode & 0700) != 0)) {
    ::close(fd);
    return OpenResult::failed;
  }
  fd_ = fd;
  return OpenResult::opened;
}

bool FileHandle::open(const std::filesystem::path& path) { return openRegular(path) == OpenResult::opened; }

std::optional<std::filesystem::path> setAside(const std::filesystem::path& path) {
  for (int n = 1; n <= 100; ++n) {
    std::filesystem::path target = path;
    target += n == 1 ? std::string(".damaged") : ".damaged-" + std::to_string(n);
    // rename() moves the entry itself, never what a link points to; never replace an
    // entry set aside earlier.
    if (::renameat2(AT_FDCWD, path.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0) return target;
    if (errno == EEXIST) continue;
    if (errno != EINVAL && errno != ENOSYS) return std::nullopt;
    // A file system without RENAME_NOREPLACE: look first.
    struct stat st {};
    if (::lstat(target.c_str(), &st) == 0) continue;
    if (::rename(path.c_str(), target.c_str()) == 0) return target;
    return std::nullopt;
  }
  return std::nullopt;
}

bool FileHandle::isOpen() const { return fd_ >= 0; }

void FileHandle::close() {
  if (fd_ < 0) return;
  unlock();
  ::close(fd_);
  fd_ = -1;
}

// Open-file-description locks belong to this handle, not to the process, so two handles
// in one process exclude each other as two processes do.
bool FileHandle::tryLock() {
  if (fd_ < 0) return false;
  if (locked_) return true;
  struct flock fl {};
  fl.l_type = F_WRLCK;
  fl.l_whence = SEEK_SET;
  fl.l_start = 0;
  fl.l_len = 0;
  if (::fcntl(fd_, F_OFD_SETLK, &fl) != 0) return false;
  locked_ = true;
  return true;
}

void FileHandle::unlock() {
  if (fd_ < 0 || !locked_) return;
  struct flock fl {};
  fl.l_type = F_UNLCK;
  fl.l_whence = SEEK_SET;
  ::fcntl(fd_, F_OFD_SETLK, &fl);
  locked_ = false;
}

bool FileHandle::seekToStart() { return fd_ >= 0 && ::lseek(fd_, 0, SEEK_SET) == 0; }

bool FileHandle::seekToEnd() { return fd_ >= 0 && ::lseek(fd_, 0, SEEK_END) >= 0; }

bool FileHandle::write(std::string_view bytes) {
  if (fd_ < 0) return false;
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd_, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

bool FileHandle::truncate(std::uint64_t size) {
  if (fd_ < 0) return false;
  int rc;
  do {
    rc = ::ftruncate(fd_, static_cast<off_t>(size));
  } while (rc != 0 && errno == EINTR);
  return rc == 0;
}

bool FileHandle::flush() { return fd_ >= 0 && ::fsync(fd_) == 0; }

std::optional<std::uint64_t> FileHandle::size() const {
  struct stat st {};
  if (fd_ < 0 || ::fstat(fd_, &st) != 0) return std::nullopt;
  return static_cast<std::uint64_t>(st.st_size);
}

std::optional<std::string> FileHandle::readAll() {
  if (!seekToStart()) return std::nullopt;
  std::string out;
  char buf[16384];
  for (;;) {
    const ssize_t n = ::read(fd_, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

}  // namespace mirel::platform
