/*
 * Converts paths to UTF-8 text and back through std::u8string, whose type marks the bytes as UTF-8
 * for std::filesystem.
 */
#include "mirel/platform/outside_file.h"

namespace mirel::platform {

std::string pathToUtf8(const std::filesystem::path& path) {
  const std::u8string text = path.u8string();
  return std::string(text.begin(), text.end());
}

std::filesystem::path pathFromUtf8(const std::string& utf8) {
  return std::filesystem::path(std::u8string(utf8.begin(), utf8.end()));
}

}  // namespace mirel::platform
