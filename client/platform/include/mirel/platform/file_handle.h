#pragma once
// An open read/write file with an exclusive lock that never waits.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace mirel::platform {

class FileHandle {
 public:
  FileHandle() = default;
  ~FileHandle();
  FileHandle(FileHandle&& other) noexcept;
  FileHandle& operator=(FileHandle&& other) noexcept;
  FileHandle(const FileHandle&) = delete;
  FileHandle& operator=(const FileHandle&) = delete;

  enum class OpenResult {
    opened,
    // The entry is no plain file of its own: a symbolic link, reparse point or hard link, a
    // folder, FIFO, socket or device. Nothing was opened through it.
    notRegularFile,
    failed,
  };

  // Opens `path` for reading and writing, creating it empty and readable by the user only
  // when missing; never truncates and never follows a link (the last part of the path). An
  // existing file that others may read is made private to the user.
  [[nodiscard]] OpenResult openRegular(const std::filesystem::path& path);
  // openRegular() == opened.
  [[nodiscard]] bool open(const std::filesystem::path& path);
  [[nodiscard]] bool isOpen() const;
  void close();

  // Takes an exclusive lock on the whole file without waiting. The lock belongs to this
  // handle: another handle on the same file, also in the same process, is refused.
  [[nodiscard]] bool tryLock();
  void unlock();

  [[nodiscard]] bool seekToStart();
  // Moves to the end, where the next write appends.
  [[nodiscard]] bool seekToEnd();
  // Writes all of `bytes` at the current position.
  [[nodiscard]] bool write(std::string_view bytes);
  // Cuts (or extends) the file to `size` bytes.
  [[nodiscard]] bool truncate(std::uint64_t size);
  // Pushes written data to the disk.
  [[nodiscard]] bool flush();
  [[nodiscard]] std::optional<std::uint64_t> size() const;
  // The whole content, read from position 0; leaves the position at the end.
  [[nodiscard]] std::optional<std::string> readAll();

 private:
#ifdef _WIN32
  void* handle_ = nullptr;
#else
  int fd_ = -1;
#endif
  bool locked_ = false;
};

// Renames the entry at `path` itself (a link is not followed) to "<name>.damaged", or
// "<name>.damaged-2" and on when that is taken, so that a fresh file can take its place and
// the old entry stays for a look. Gives the new path, or nullopt when it could not be moved.
[[nodiscard]] std::optional<std::filesystem::path> setAside(const std::filesystem::path& path);

}  // namespace mirel::platform
