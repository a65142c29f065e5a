/*
 * Writes a program's icon on POSIX systems by parsing the executable itself. The path, or its
 * shortcut target, is opened, the stored image nearest 128 pixels is picked, decoded, scaled and
 * wrapped as an icon file. Each step that yields nothing ends the call with -1.
 */
#include <cstdio>

#include "orvo_process_plugin/helpers.h"
#include "pe_icon.h"
#include "read_file.h"
#include "shell_link.h"

namespace orvo_process_plugin::helpers {
namespace {

// Lets the icon parser read from an open file. It only borrows the file, which must outlive it.
class FileSource : public posix::ByteSource {
 public:
  explicit FileSource(const posix::RegularFile& f) : f_(f) {}
  [[nodiscard]] std::uint64_t size() const override { return f_.size(); }
  [[nodiscard]] bool read(std::uint64_t at, std::size_t n, std::uint8_t* out) const override {
    return at <= f_.size() && n <= f_.size() - at && f_.readAt(at, n, out);
  }

 private:
  const posix::RegularFile& f_;
};

}  // namespace

std::int32_t saveWinIcon(const std::string& iconFilePath, const std::string& imgFilePath) {
  std::string source = iconFilePath;
  if (isShortcutPath(iconFilePath)) {
    // A failed resolution leaves an empty source, which has no icon.
    source = posix::utf16ToUtf8(posix::resolveAndReport(iconFilePath).path);
  }
  if (source.empty()) return -1;
  // Only the headers and the icon's resources are read, whatever the file's size.
  const auto pe = posix::RegularFile::open(source);
  if (!pe) return -1;
  const auto data = posix::findIconImage(FileSource(*pe), 128);
  if (!data) return -1;
  const auto image = posix::decodeIconImage(*data);
  if (!image) return -1;
  const auto bytes = posix::iconFileBytes(posix::scaleTo(*image, 128));

  // Opened only once the bytes are complete, so an earlier failure leaves an existing file
  // untouched.
  std::FILE* out = std::fopen(imgFilePath.c_str(), "wb");
  if (out == nullptr) return -1;
  std::fwrite(bytes.data(), 1, bytes.size(), out);
  std::fclose(out);
  return 0;
}

}  // namespace orvo_process_plugin::helpers
