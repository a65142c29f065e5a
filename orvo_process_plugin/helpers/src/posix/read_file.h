#pragma once
// Reading files named by a caller: paths come from the client's stored list and dropped
// files, so they may name a FIFO, a device, a link or a huge file. Each of these would
// hold the host's one platform thread (a FIFO blocks on open, /dev/zero never ends) or
// its memory; only regular files are read, never through a final link, and never more
// than a cap.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace orvo_process_plugin::helpers::posix {

// An open regular file read at chosen offsets. Moves only; closes on destruction.
class RegularFile {
 public:
  // Opens without waiting (O_NONBLOCK: a FIFO with no writer does not block) and without
  // following a link in the last component; nothing unless it is a regular file.
  [[nodiscard]] static std::optional<RegularFile> open(const std::string& path);

  RegularFile(RegularFile&& other) noexcept;
  RegularFile& operator=(RegularFile&& other) noexcept;
  RegularFile(const RegularFile&) = delete;
  RegularFile& operator=(const RegularFile&) = delete;
  ~RegularFile();

  [[nodiscard]] std::uint64_t size() const { return size_; }
  // Exactly `n` bytes from `offset` into `out`; false when the file has fewer or reading fails.
  [[nodiscard]] bool readAt(std::uint64_t offset, std::size_t n, std::uint8_t* out) const;
  // Up to `n` bytes from `offset`: how many were read, 0 at the end, -1 on an error.
  [[nodiscard]] long readSome(std::uint64_t offset, std::size_t n, std::uint8_t* out) const;

 private:
  RegularFile(int fd, std::uint64_t size) : fd_(fd), size_(size) {}
  int fd_ = -1;
  std::uint64_t size_ = 0;
};

// The whole content of a regular file of at most `maxBytes`, or nothing (missing, not a
// regular file, a link, larger than the cap, a read error). Files that report no size,
// as those of /proc do, are read up to the cap. Never throws.
[[nodiscard]] std::optional<std::vector<std::uint8_t>> readRegularFile(const std::string& path, std::size_t maxBytes);

}  // namespace orvo_process_plugin::helpers::posix
