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

  // Opens `path` for reading and writing, creating it empty when missing; never truncates.
  [[nodiscard]] bool open(const std::filesystem::path& path);
  [[nodiscard]] bool isOpen() const;
  void close();

  // Takes an exclusive lock on the whole file without waiting. The lock belongs to this
  // handle: another handle on the same file, also in the same process, is refused.
  [[nodiscard]] bool tryLock();
  void unlock();

  [[nodiscard]] bool seekToStart();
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

}  // namespace mirel::platform
