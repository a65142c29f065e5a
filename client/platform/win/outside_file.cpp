/*
 * Reads a whole file of limited size into memory, or returns nullopt; a partial read is never
 * handed out. Links, folders, pipes and devices are refused after opening, judged by the handle
 * itself, so the path cannot be swapped between check and read.
 */
#include "mirel/platform/outside_file.h"

#include <windows.h>

namespace mirel::platform {

std::optional<std::string> readOutsideFile(const std::filesystem::path& path, std::size_t maxBytes) {
  // The reparse point itself, not what it points to; a pipe or device opens without
  // waiting and is told apart by its type.
  HANDLE file = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                            OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
  if (file == INVALID_HANDLE_VALUE) return std::nullopt;
  std::optional<std::string> result;
  BY_HANDLE_FILE_INFORMATION info{};
  const bool regular = GetFileType(file) == FILE_TYPE_DISK && GetFileInformationByHandle(file, &info) &&
                       (info.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT |
                                                 FILE_ATTRIBUTE_DEVICE)) == 0;
  const std::uint64_t size = (std::uint64_t{info.nFileSizeHigh} << 32) | info.nFileSizeLow;
  if (regular && size <= maxBytes) {
    std::string bytes;
    char chunk[16384];
    for (;;) {
      DWORD got = 0;
      // The file may grow after the size check, so the limit is tested again for each chunk. With
      // maxBytes 20000, a first chunk of 16384 fits, and a second of 4000 would make 20384 and
      // ends the read without a result.
      if (!ReadFile(file, chunk, sizeof(chunk), &got, nullptr) || bytes.size() + got > maxBytes) break;
      // Only reaching the end of the file sets the result, so an empty file gives an empty string,
      // not nullopt.
      if (got == 0) {
        result = std::move(bytes);
        break;
      }
      bytes.append(chunk, got);
    }
  }
  CloseHandle(file);
  return result;
}

}  // namespace mirel::platform
