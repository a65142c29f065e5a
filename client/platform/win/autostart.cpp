#include "mirel/platform/autostart.h"

#include <windows.h>

#include <string>

namespace mirel::platform {
namespace {

namespace fs = std::filesystem;

constexpr wchar_t kRunKey[] = L"Software\\Microsoft\\Windows\\CurrentVersion\\Run";
// Longer values are not one this client wrote.
constexpr DWORD kMaxValueBytes = 64 * 1024;

// Accepts printable ASCII without a backslash. An empty name is refused because the registry would
// take it as the key's default value.
bool validName(const std::string& name) {
  if (name.empty()) return false;
  for (const char c : name) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u >= 0x7f || c == '\\') return false;
  }
  return true;
}

// Widens byte by byte, which is right only for ASCII; callers run validName first.
std::wstring wide(const std::string& ascii) { return std::wstring(ascii.begin(), ascii.end()); }

// The Run value for `program`: its path in double quotes, so that blanks stay in it.
std::wstring runValue(const fs::path& program) { return L"\"" + program.wstring() + L"\""; }

// The comparison is ordinal, so the user's locale has no say. Nothing is normalised: C:/a.exe and
// C:\a.exe count as different.
bool sameText(const std::wstring& a, const std::wstring& b) {
  // Paths on Windows compare without case.
  return CompareStringOrdinal(a.c_str(), static_cast<int>(a.size()), b.c_str(), static_cast<int>(b.size()),
                              TRUE) == CSTR_EQUAL;
}

// `foreign` is a value that exists but is not a string or is too long; `failed` is a registry
// error. A missing key and a missing value are both `missing`.
enum class Read { missing, value, foreign, failed };

// `out` is set only when the result is Read::value.
Read readValue(const std::wstring& name, std::wstring& out) {
  HKEY key = nullptr;
  const LSTATUS opened = RegOpenKeyExW(HKEY_CURRENT_USER, kRunKey, 0, KEY_QUERY_VALUE, &key);
  if (opened == ERROR_FILE_NOT_FOUND) return Read::missing;
  if (opened != ERROR_SUCCESS) return Read::failed;
  DWORD type = 0;
  DWORD size = 0;
  // With no buffer, this call only reports the type and the size in bytes.
  LSTATUS status = RegQueryValueExW(key, name.c_str(), nullptr, &type, nullptr, &size);
  Read result = Read::failed;
  if (status == ERROR_FILE_NOT_FOUND) {
    result = Read::missing;
  } else if (status != ERROR_SUCCESS || (type != REG_SZ && type != REG_EXPAND_SZ) || size > kMaxValueBytes) {
    result = status == ERROR_SUCCESS ? Read::foreign : Read::failed;
  } else {
    // The size is in bytes and may be odd, so one extra character covers the rounding: 22 bytes
    // give 11 + 1 characters.
    std::wstring buf(size / sizeof(wchar_t) + 1, L'\0');
    DWORD got = static_cast<DWORD>(buf.size() * sizeof(wchar_t));
    status = RegQueryValueExW(key, name.c_str(), nullptr, &type, reinterpret_cast<BYTE*>(buf.data()), &got);
    if (status == ERROR_SUCCESS) {
      // A registry string may be stored with or without its closing null, so nulls at the end are
      // cut before comparing. "C:\a.exe" with its quotes arrives as 22 bytes, 11 characters, and
      // is left with 10.
      buf.resize(got / sizeof(wchar_t));
      while (!buf.empty() && buf.back() == L'\0') buf.pop_back();
      out = std::move(buf);
      result = Read::value;
    }
  }
  RegCloseKey(key);
  return result;
}

}  // namespace

std::string desktopExecValue(const fs::path&) { return {}; }

// A value that could not be read counts as foreign, not off, so that enableAutostart does not
// write over something it has not seen.
AutostartState autostartState(const std::string& name, const fs::path& program) {
  if (!validName(name)) return AutostartState::off;
  std::wstring value;
  switch (readValue(wide(name), value)) {
    case Read::missing: return AutostartState::off;
    case Read::foreign:
    case Read::failed: return AutostartState::foreign;
    case Read::value: break;
  }
  return sameText(value, runValue(program)) ? AutostartState::on : AutostartState::foreign;
}

AutostartResult enableAutostart(const std::string& name, const fs::path& program) {
  if (!validName(name) || !program.is_absolute()) return AutostartResult::failed;
  if (autostartState(name, program) == AutostartState::on) return AutostartResult::done;
  // A value under our name that starts something else is an older installation's (or a
  // moved program's): the user asks for this program to start, so ours replaces it.
  const std::wstring value = runValue(program);
  HKEY key = nullptr;
  if (RegCreateKeyExW(HKEY_CURRENT_USER, kRunKey, 0, nullptr, 0, KEY_SET_VALUE, nullptr, &key, nullptr) !=
      ERROR_SUCCESS) {
    return AutostartResult::failed;
  }
  const LSTATUS status =
      RegSetValueExW(key, wide(name).c_str(), 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                     static_cast<DWORD>((value.size() + 1) * sizeof(wchar_t)));
  RegCloseKey(key);
  return status == ERROR_SUCCESS ? AutostartResult::done : AutostartResult::failed;
}

AutostartResult disableAutostart(const std::string& name, const fs::path& program) {
  if (!validName(name)) return AutostartResult::failed;
  switch (autostartState(name, program)) {
    case AutostartState::off: return AutostartResult::done;
    case AutostartState::foreign: return AutostartResult::foreign;
    case AutostartState::on: break;
  }
  HKEY key = nullptr;
  if (RegOpenKeyExW(HKEY_CURRENT_USER, kRunKey, 0, KEY_SET_VALUE, &key) != ERROR_SUCCESS) {
    return AutostartResult::failed;
  }
  const LSTATUS status = RegDeleteValueW(key, wide(name).c_str());
  RegCloseKey(key);
  // A value that vanished after the state was read is gone all the same, so that counts as done.
  return status == ERROR_SUCCESS || status == ERROR_FILE_NOT_FOUND ? AutostartResult::done
                                                                    : AutostartResult::failed;
}

}  // namespace mirel::platform
