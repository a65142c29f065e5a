#include "text.h"

#include <windows.h>

#include <vector>

namespace orvo_process_plugin::helpers::win {

std::wstring toWide(const std::string& utf8) {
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

}  // namespace orvo_process_plugin::helpers::win
