/*
 * Opens a file once, confirms on the open descriptor that it is a regular file, and reads it by
 * absolute offset, so the descriptor's own position plays no part. Both readAt and readRegularFile
 * loop over readSome, which retries interrupted calls. A RegularFile owns its descriptor, and -1
 * marks one that has been moved from.
 */
#include "read_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

namespace orvo_process_plugin::helpers::posix {

std::optional<RegularFile> RegularFile::open(const std::string& path) {
  if (path.empty()) return std::nullopt;
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  struct stat info {};
  // Tested on the descriptor, not the path, so the file checked is the one read later even if the
  // path is replaced in between.
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) || info.st_size < 0) {
    ::close(fd);
    return std::nullopt;
  }
  return RegularFile(fd, static_cast<std::uint64_t>(info.st_size));
}

RegularFile::RegularFile(RegularFile&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), size_(std::exchange(other.size_, 0)) {}

RegularFile& RegularFile::operator=(RegularFile&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
    size_ = std::exchange(other.size_, 0);
  }
  return *this;
}

RegularFile::~RegularFile() {
  if (fd_ >= 0) ::close(fd_);
}

long RegularFile::readSome(std::uint64_t offset, std::size_t n, std::uint8_t* out) const {
  for (;;) {
    const ssize_t got = ::pread(fd_, out, n, static_cast<off_t>(offset));
    if (got < 0 && errno == EINTR) continue;
    return got < 0 ? -1 : static_cast<long>(got);
  }
}

bool RegularFile::readAt(std::uint64_t offset, std::size_t n, std::uint8_t* out) const {
  std::size_t done = 0;
  while (done < n) {
    const long got = readSome(offset + done, n - done, out + done);
    // pread may return less than asked, so the loop goes on; 0 means the file ended before n
    // bytes.
    if (got <= 0) return false;
    done += static_cast<std::size_t>(got);
  }
  return true;
}

std::optional<std::vector<std::uint8_t>> readRegularFile(const std::string& path, std::size_t maxBytes) {
  const auto file = RegularFile::open(path);
  if (!file || file->size() > maxBytes) return std::nullopt;
  // The reported size is not trusted: /proc reports 0, and a file may grow meanwhile.
  std::vector<std::uint8_t> bytes;
  std::uint8_t chunk[16384];
  std::uint64_t offset = 0;
  for (;;) {
    const long got = file->readSome(offset, sizeof(chunk), chunk);
    if (got < 0) return std::nullopt;
    if (got == 0) return bytes;
    // Checked before the append: with a cap of 20000, one full chunk of 16384 fits and a second is
    // refused.
    if (bytes.size() + static_cast<std::size_t>(got) > maxBytes) return std::nullopt;
    bytes.insert(bytes.end(), chunk, chunk + got);
    offset += static_cast<std::uint64_t>(got);
  }
}

}  // namespace orvo_process_plugin::helpers::posix
