/*
 * Reads a regular file whole, or gives nullopt; a partial result is not returned. Type and size
 * come from the open descriptor, so a path replaced after the open cannot change what was checked.
 */
#include "mirel/platform/outside_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace mirel::platform {

std::optional<std::string> readOutsideFile(const std::filesystem::path& path, std::size_t maxBytes) {
  int fd = -1;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return std::nullopt;
  std::optional<std::string> result;
  struct stat info {};
  if (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && info.st_size >= 0 &&
      static_cast<std::uint64_t>(info.st_size) <= maxBytes) {
    // Read until the end, but never past the cap: the file may grow meanwhile.
    std::string bytes;
    char chunk[16384];
    for (;;) {
      const ssize_t got = ::read(fd, chunk, sizeof(chunk));
      if (got < 0 && errno == EINTR) continue;
      // With 4096 bytes held and a cap of 4096, one more byte leaves result empty, while a read of
      // 0 accepts it.
      if (got < 0 || bytes.size() + static_cast<std::size_t>(got) > maxBytes) break;
      if (got == 0) {
        result = std::move(bytes);
        break;
      }
      bytes.append(chunk, static_cast<std::size_t>(got));
    }
  }
  ::close(fd);
  return result;
}

}  // namespace mirel::platform
