/*
 * Reads the ProductVersion string from the version resource of a file, or of the running program.
 * The language tables the resource itself lists are tried in order, then two fixed ones, and the
 * first non-empty text wins. Every failure ends as an empty string.
 */
#include "mirel/platform/product_version.h"

#include <windows.h>

#include <cwchar>
#include <vector>

namespace mirel::platform {
namespace {

// The first call measures, the second converts. The length is passed explicitly, so no closing
// null ends up in the result.
std::string toUtf8(const wchar_t* text, int length) {
  if (length <= 0) return {};
  const int size = WideCharToMultiByte(CP_UTF8, 0, text, length, nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<std::size_t>(size > 0 ? size : 0), '\0');
  if (size > 0) WideCharToMultiByte(CP_UTF8, 0, text, length, out.data(), size, nullptr, nullptr);
  return out;
}

// String tables are named by language and code page as four hex digits each: 0x0409 with 1200
// gives \StringFileInfo\040904b0\ProductVersion. The text found points into `info`, so it is
// converted before returning.
std::string productVersionIn(const std::vector<unsigned char>& info, WORD language, WORD codePage) {
  wchar_t query[64];
  std::swprintf(query, 64, L"\\StringFileInfo\\%04x%04x\\ProductVersion", language, codePage);
  void* value = nullptr;
  UINT length = 0;
  if (!VerQueryValueW(info.data(), query, &value, &length) || !value || length == 0) return {};
  const auto* text = static_cast<const wchar_t*>(value);
  // The reported length can include the closing null, so counting stops at the first one.
  int chars = 0;
  while (chars < static_cast<int>(length) && text[chars] != L'\0') ++chars;
  return toUtf8(text, chars);
}

}  // namespace

std::string productVersionOfFile(const std::filesystem::path& file) {
  DWORD ignored = 0;
  const DWORD size = GetFileVersionInfoSizeW(file.c_str(), &ignored);
  if (size == 0) return {};
  std::vector<unsigned char> info(size);
  if (!GetFileVersionInfoW(file.c_str(), 0, size, info.data())) return {};

  // Mirrors the resource's layout of paired 16-bit numbers, 4 bytes an entry; a length of 8 means
  // two translations.
  struct Translation {
    WORD language;
    WORD codePage;
  };
  void* value = nullptr;
  UINT length = 0;
  if (VerQueryValueW(info.data(), L"\\VarFileInfo\\Translation", &value, &length) && value) {
    const auto* translations = static_cast<const Translation*>(value);
    for (UINT i = 0; i < length / sizeof(Translation); ++i) {
      auto version = productVersionIn(info, translations[i].language, translations[i].codePage);
      if (!version.empty()) return version;
    }
  }
  // Resources without a translation table: the usual US-English tables.
  for (WORD codePage : {WORD{1200}, WORD{1252}}) {
    auto version = productVersionIn(info, 0x0409, codePage);
    if (!version.empty()) return version;
  }
  return {};
}

std::string programProductVersion() {
  std::vector<wchar_t> path(MAX_PATH);
  for (;;) {
    const DWORD n = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
    if (n == 0) return {};
    // A path that does not fit is cut and n equals the buffer size, so only a smaller n means the
    // path is whole. The buffer doubles from 260 to 520 and on, and the search gives up once a
    // buffer of at least 32768 was too small.
    if (n < path.size()) return productVersionOfFile(std::filesystem::path(path.data()));
    if (path.size() >= 32768) return {};
    path.resize(path.size() * 2);
  }
}

}  // namespace mirel::platform
