#pragma once
// UTF-8 <-> UTF-16 the way every Windows helper converts channel strings and paths.
#include <string>

namespace orvo_process_plugin::helpers::win {

// MultiByteToWideChar(CP_UTF8, 0, whole NUL-terminated input); the terminating NUL is not
// kept in the returned string.
[[nodiscard]] std::wstring toWide(const std::string& utf8);

// WideCharToMultiByte(CP_UTF8, 0, no default character) into a zero-filled buffer of the
// size the sizing call reports; text up to the first NUL.
[[nodiscard]] std::string toUtf8(const wchar_t* utf16);

// Whether `path` names a regular file on a disk of at most `maxBytes`, itself and not
// through a reparse point (link, junction). Paths come from the client's stored list and
// dropped files: a pipe, a device or a folder is refused before the system is asked to
// read it on the host's platform thread. Opening does not wait: a pipe without a free
// instance fails at once.
[[nodiscard]] bool isPlainFile(const std::wstring& path, unsigned long long maxBytes);

// Shortcut resolution into a zero-filled 260-unit buffer; returns the result code
// (0 read, 1 target unreadable, 2 load failed, 3 no IPersistFile, 4 no shell link, 5 COM)
// and prints the code's line.
inline constexpr int kPathUnits = 260;
[[nodiscard]] int resolveShortcut(const std::wstring& link, wchar_t (&target)[kPathUnits]);

}  // namespace orvo_process_plugin::helpers::win
