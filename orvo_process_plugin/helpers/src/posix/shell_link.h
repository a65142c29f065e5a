#pragma once
// Reading a Windows shortcut (Shell Link binary file) without Windows: the target path as
// the shell link object's raw GetPath would give it.
#include <cstdint>
#include <string>
#include <vector>

namespace orvo_process_plugin::helpers::posix {

struct ShellLinkTarget {
  int code = 2;            // 0 read, 1 no target, 2 not loadable (same codes as on Windows)
  std::u16string path;     // the target on code 0
};

inline constexpr std::size_t kPathUnits = 260;  // classic path limit, NUL included

// From the file's bytes: LinkInfo's local base path (its Unicode form when present) joined
// with the common path suffix, else the relative-path string as stored (not resolved
// against the shortcut's folder, as a raw GetPath leaves paths). Narrow texts are taken
// as Latin-1. A target that would not fit in 260 units is not cut short: it counts as
// unreadable (code 1). Network-share targets (no local base path) are not read.
[[nodiscard]] ShellLinkTarget parseShellLink(const std::vector<std::uint8_t>& bytes);

// A shortcut is a few kilobytes; a larger file is not read.
inline constexpr std::size_t kMaxShortcutBytes = 1u << 20;

// Reads the file (a regular file, not through a link, at most kMaxShortcutBytes), then
// parses it; an unreadable or refused file is code 2.
[[nodiscard]] ShellLinkTarget readShellLink(const std::string& path);

// readShellLink, printing the failure line of codes 1 and 2 on the standard output.
ShellLinkTarget resolveAndReport(const std::string& path);

[[nodiscard]] std::string utf16ToUtf8(const std::u16string& text);

}  // namespace orvo_process_plugin::helpers::posix
