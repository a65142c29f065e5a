#pragma once
// Reading a file whose path comes from outside (the stored program list, a dropped file):
// it may name a FIFO, a device, a link or something huge. Only a regular file is read,
// never through a link or reparse point in its last component, never waiting on the open
// (a FIFO without a writer), and never more than a cap.
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>

namespace mirel::platform {

// The whole content, or nothing when the path is missing, is not a regular file, is a
// link, is larger than `maxBytes` or cannot be read. Never throws.
[[nodiscard]] std::optional<std::string> readOutsideFile(const std::filesystem::path& path, std::size_t maxBytes);

// A path as UTF-8 text and back, on every system: on Windows the path's wide form is
// converted, never the ANSI code page (path::string() throws or mangles outside it).
[[nodiscard]] std::string pathToUtf8(const std::filesystem::path& path);
[[nodiscard]] std::filesystem::path pathFromUtf8(const std::string& utf8);

}  // namespace mirel::platform
