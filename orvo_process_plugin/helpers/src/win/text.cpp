/*
 * Converts text between UTF-8 and UTF-16 in two passes, one that measures and one that fills a
 * buffer, and judges a path by opening it for its attributes alone. The functions share no state.
 * A failed sizing call gives an empty string, which isPlainFile turns down before any open.
 */
#include "text.h"

#include <windows.h>

#include <vector>

namespace orvo_process_plugin::helpers::win {

std::wstring toWide(const std::string& utf8) {
  // The length -1 makes the count include the terminating NUL, so empty text gives 1, not 0.
  const int units = MultiByteToWideChar(CP_UTF8, 0, utf8.c_str(), -1, nullptr, 0);
  if (units <= 0) return {};
  std::vector<wchar_t> buf(static_cast<std::size_t>(units), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, utf8.c_str(), -1, buf.data(), units);
  return std::wstring(buf.data());
}

std::string toUtf8(const wchar_t* utf16) {
  const int bytes = WideCharToMultiByte(CP_UTF8, 0, utf16, -1, nullptr, 0, nullptr, nullptr);
  if (bytes <= 0) return {};
  std::vector<char> buf(static_cast<std::size_t>(bytes), '\0');
  WideCharToMultiByte(CP_UTF8, 0, utf16, -1, buf.data(), bytes, nullptr, nullptr);
  return std::string(buf.data());
}

bool isPlainFile(const std::wstring& path, unsigned long long maxBytes) {
  if (path.empty()) return false;
  // Backup semantics let a folder open as well, so its attributes can refuse it below.
  HANDLE file = CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                            nullptr, OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (file == INVALID_HANDLE_VALUE) return false;
  BY_HANDLE_FILE_INFORMATION info{};
  const bool plain = GetFileType(file) == FILE_TYPE_DISK && GetFileInformationByHandle(file, &info) &&
                     (info.dwFileAttributes &
                      (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DEVICE)) == 0 &&
                     ((static_cast<unsigned long long>(info.nFileSizeHigh) << 32) | info.nFileSizeLow) <= maxBytes;
  CloseHandle(file);
  return plain;
}

}  // namespace orvo_process_plugin::helpers::win
