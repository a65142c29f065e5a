/*
 * Walks the sections of a shell link in file order to find its target, then turns the UTF-16
 * result into UTF-8. The header flags tell which sections are there and each gives its own length,
 * so parseShellLink must step over even those it does not use to find the next. getRealPath
 * reaches that parser through resolveAndReport and readShellLink. A result starts at code 2 and
 * becomes 1 or 0 only at the end, so an early return means the file is not loadable.
 */
#include "shell_link.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <optional>

#include "orvo_process_plugin/helpers.h"
#include "read_file.h"

namespace orvo_process_plugin::helpers {
namespace posix {
namespace {

constexpr std::uint32_t kHeaderSize = 0x4C;
// {00021401-0000-0000-C000-000000000046} as stored on disk.
constexpr std::array<std::uint8_t, 16> kLinkClsid = {0x01, 0x14, 0x02, 0x00, 0x00, 0x00, 0x00, 0x00,
                                                     0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46};
constexpr std::uint32_t kHasLinkTargetIdList = 0x01;
constexpr std::uint32_t kHasLinkInfo = 0x02;
constexpr std::uint32_t kHasName = 0x04;
constexpr std::uint32_t kHasRelativePath = 0x08;
constexpr std::uint32_t kIsUnicode = 0x80;
constexpr std::uint32_t kForceNoLinkInfo = 0x100;
constexpr std::uint32_t kVolumeIdAndLocalBasePath = 0x01;

// Bounds-checked little-endian reads over the file's bytes.
class Reader {
 public:
  explicit Reader(const std::vector<std::uint8_t>& b) : bytes_(b) {}
  // The subtraction cannot wrap, where at + n could for a huge n. With 100 bytes, at 98 and n 4,
  // the test is 4 <= 2 and fails.
  [[nodiscard]] bool has(std::size_t at, std::size_t n) const { return at <= bytes_.size() && n <= bytes_.size() - at; }
  [[nodiscard]] std::optional<std::uint32_t> u16(std::size_t at) const {
    if (!has(at, 2)) return std::nullopt;
    return static_cast<std::uint32_t>(bytes_[at] | (bytes_[at + 1] << 8));
  }
  [[nodiscard]] std::optional<std::uint32_t> u32(std::size_t at) const {
    if (!has(at, 4)) return std::nullopt;
    return static_cast<std::uint32_t>(bytes_[at]) | (static_cast<std::uint32_t>(bytes_[at + 1]) << 8) |
           (static_cast<std::uint32_t>(bytes_[at + 2]) << 16) | (static_cast<std::uint32_t>(bytes_[at + 3]) << 24);
  }
  // NUL-terminated narrow text within [at, limit); code page bytes taken as Latin-1.
  [[nodiscard]] std::optional<std::u16string> narrowZ(std::size_t at, std::size_t limit) const {
    std::u16string out;
    for (std::size_t i = at; i < limit && i < bytes_.size(); ++i) {
      if (bytes_[i] == 0) return out;
      out.push_back(static_cast<char16_t>(bytes_[i]));
    }
    // Text that reaches the limit without a NUL is an error, not a shortened path; an empty text
    // is a valid result.
    return std::nullopt;
  }
  [[nodiscard]] std::optional<std::u16string> wideZ(std::size_t at, std::size_t limit) const {
    std::u16string out;
    for (std::size_t i = at; i + 1 < limit && i + 1 < bytes_.size(); i += 2) {
      const auto c = static_cast<char16_t>(bytes_[i] | (bytes_[i + 1] << 8));
      if (c == 0) return out;
      out.push_back(c);
    }
    return std::nullopt;
  }
  [[nodiscard]] std::size_t size() const { return bytes_.size(); }

 private:
  const std::vector<std::uint8_t>& bytes_;
};

// The path from a LinkInfo structure at `at`; nullopt when the structure is corrupt,
// an empty text when it carries no local path.
std::optional<std::u16string> linkInfoPath(const Reader& r, std::size_t at, std::size_t infoSize) {
  // Offsets in the structure count from its start, and end keeps a text from running on into the
  // next section.
  const std::size_t end = at + infoSize;
  const auto headerSize = r.u32(at + 4);
  const auto flags = r.u32(at + 8);
  const auto baseOffset = r.u32(at + 16);
  const auto suffixOffset = r.u32(at + 24);
  if (!headerSize || !flags || !baseOffset || !suffixOffset) return std::nullopt;
  if ((*flags & kVolumeIdAndLocalBasePath) == 0) return std::u16string{};
  std::optional<std::u16string> base;
  std::optional<std::u16string> suffix;
  // A header of 0x24 bytes has room for the two Unicode offsets at 28 and 32; a shorter one has
  // only the narrow texts.
  if (*headerSize >= 0x24) {
    const auto baseUnicode = r.u32(at + 28);
    const auto suffixUnicode = r.u32(at + 32);
    if (!baseUnicode || !suffixUnicode) return std::nullopt;
    if (*baseUnicode != 0) base = r.wideZ(at + *baseUnicode, end);
    if (*suffixUnicode != 0) suffix = r.wideZ(at + *suffixUnicode, end);
    if ((*baseUnicode != 0 && !base) || (*suffixUnicode != 0 && !suffix)) return std::nullopt;
  }
  // Base and suffix fall back to narrow text separately, so a Unicode base may be joined with a
  // narrow suffix. No separator is added between them.
  if (!base) base = r.narrowZ(at + *baseOffset, end);
  if (!suffix && *suffixOffset != 0) suffix = r.narrowZ(at + *suffixOffset, end);
  if (!base) return std::nullopt;
  return *base + suffix.value_or(u"");
}

}  // namespace

ShellLinkTarget parseShellLink(const std::vector<std::uint8_t>& bytes) {
  const Reader r(bytes);
  ShellLinkTarget result;  // code 2 until the file proves to be a shell link
  const auto headerSize = r.u32(0);
  // Once the whole header is known to be there, the class id at offset 4 and the flags at offset
  // 20 can be read without further tests.
  if (!headerSize || *headerSize != kHeaderSize || !r.has(0, kHeaderSize)) return result;
  if (!std::equal(kLinkClsid.begin(), kLinkClsid.end(), bytes.begin() + 4)) return result;
  const std::uint32_t flags = *r.u32(20);

  std::size_t at = kHeaderSize;
  if (flags & kHasLinkTargetIdList) {
    const auto idListSize = r.u16(at);
    if (!idListSize || !r.has(at + 2, *idListSize)) return result;
    // The stored size leaves out its own two bytes: a size of 20 moves at from 76 to 98.
    at += 2 + *idListSize;
  }
  std::u16string path;
  if (flags & kHasLinkInfo) {
    const auto infoSize = r.u32(at);
    // 0x1C bytes reach just past the suffix offset at 24, the last field linkInfoPath reads from
    // every structure.
    if (!infoSize || *infoSize < 0x1C || !r.has(at, *infoSize)) return result;
    // The flag only keeps the path from being used; the structure is still in the file and is
    // skipped below.
    if ((flags & kForceNoLinkInfo) == 0) {
      const auto fromInfo = linkInfoPath(r, at, *infoSize);
      if (!fromInfo) return result;
      path = *fromInfo;
    }
    at += *infoSize;
  }
  // Also reached when LinkInfo was read but holds no local base path, so the relative path can
  // still serve.
  if (path.empty()) {
    // String data: NAME_STRING comes first, then RELATIVE_PATH; each a count and the text.
    const std::size_t unit = (flags & kIsUnicode) ? 2 : 1;
    for (const std::uint32_t bit : {kHasName, kHasRelativePath}) {
      if ((flags & bit) == 0) continue;
      const auto count = r.u16(at);
      // The count is in characters, not bytes: 10 take 20 bytes when Unicode and 10 otherwise. The
      // name is measured only to get past it.
      if (!count || !r.has(at + 2, *count * unit)) return result;
      if (bit == kHasRelativePath) {
        for (std::uint32_t i = 0; i < *count; ++i) {
          const std::size_t p = at + 2 + i * unit;
          path.push_back(unit == 2 ? static_cast<char16_t>(bytes[p] | (bytes[p + 1] << 8))
                                   : static_cast<char16_t>(bytes[p]));
        }
      }
      at += 2 + *count * unit;
    }
  }
  // The 260 units include a NUL that path does not hold, so the longest path accepted has 259.
  if (path.empty() || path.size() >= kPathUnits) {
    result.code = 1;
    return result;
  }
  result.code = 0;
  result.path = std::move(path);
  return result;
}

ShellLinkTarget readShellLink(const std::string& path) {
  const auto bytes = readRegularFile(path, kMaxShortcutBytes);
  if (!bytes) return {};
  return parseShellLink(*bytes);
}

std::string utf16ToUtf8(const std::u16string& text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char32_t c = text[i];
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF) {
      // Each surrogate carries 10 bits: D83D DE00 gives 0x10000 + 0xF400 + 0x200 = 0x1F600. The
      // extra step skips the second half.
      c = 0x10000 + ((c - 0xD800) << 10) + (text[i + 1] - 0xDC00);
      ++i;
    } else if (c >= 0xD800 && c <= 0xDFFF) {
      c = 0xFFFD;  // a lone surrogate, as the system converter replaces it
    }
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
      // The lead byte shows the length and each later byte carries 6 bits: U+00E9 becomes C3 A9.
      out.push_back(static_cast<char>(0xC0 | (c >> 6)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
      out.push_back(static_cast<char>(0xE0 | (c >> 12)));
      out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xF0 | (c >> 18)));
      out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
  }
  return out;
}

// The printed lines match the Windows helper; both go to the one (narrow, UTF-8) standard
// output here, as glibc cannot mix narrow and wide output on one stream.
ShellLinkTarget resolveAndReport(const std::string& path) {
  auto target = readShellLink(path);
  if (target.code == 1) std::fputs("Get Link to failed\n", stdout);
  if (target.code == 2) std::fputs("Open file failed\n", stdout);
  std::fflush(stdout);
  return target;
}

}  // namespace posix

// A path that is not a shortcut comes back unchanged with nothing printed. A shortcut that fails
// gives an empty text, since path is set only with code 0.
std::string getRealPath(const std::string& linkFilePath) {
  if (!isShortcutPath(linkFilePath)) return linkFilePath;
  const auto target = posix::resolveAndReport(linkFilePath);
  const std::string utf8 = posix::utf16ToUtf8(target.path);
  if (target.code == 0) {
    std::printf("success DEF_PATH:%s\n", utf8.c_str());
  } else {
    std::printf("fail code:%d\n", target.code);
  }
  std::fflush(stdout);
  return utf8;
}

}  // namespace orvo_process_plugin::helpers
