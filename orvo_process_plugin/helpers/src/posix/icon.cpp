#include <cstdio>

#include "orvo_process_plugin/helpers.h"
#include "pe_icon.h"
#include "read_file.h"
#include "shell_link.h"

namespace orvo_process_plugin::helpers {

std::int32_t saveWinIcon(const std::string& iconFilePath, const std::string& imgFilePath) {
  std::string source = iconFilePath;
  if (isShortcutPath(iconFilePath)) {
    // A failed resolution leaves an empty source, which has no icon.
    source = posix::utf16ToUtf8(posix::resolveAndReport(iconFilePath).path);
  }
  if (source.empty()) return -1;
  const auto pe = posix::readWholeFile(source);
  if (!pe) return -1;
  const auto data = posix::findIconImage(*pe, 128);
  if (!data) return -1;
  const auto image = posix::decodeIconImage(*data);
  if (!image) return -1;
  const auto bytes = posix::iconFileBytes(posix::scaleTo(*image, 128));

  std::FILE* out = std::fopen(imgFilePath.c_str(), "wb");
  if (out == nullptr) return -1;
  std::fwrite(bytes.data(), 1, bytes.size(), out);
  std::fclose(out);
  return 0;
}

}  // namespace orvo_process_plugin::helpers
