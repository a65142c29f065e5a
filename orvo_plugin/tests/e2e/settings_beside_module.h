#pragma once
// Settings of the Wine end-to-end test's stand-ins (the wintun double, the IP Helper recorder),
// read from a small file the test writes beside the module that holds them. Wine's service
// manager starts the tunnel service without the test's environment, so the module's own folder
// is the one place both sides know. Test builds only.
//   # a comment
//   key = value
// Every key the caller names must appear exactly once; anything else is refused. A refusal is
// also written to "<file>.refused" beside it (the engine sees only an error code), where the
// test reads why.
#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

namespace orvo_wine_e2e {

struct Settings {
  std::map<std::string, std::string> values;
  std::string error;  // empty when every key was read
};

// The folder of the module that contains `address`, with a trailing backslash; empty if unknown.
inline std::wstring moduleFolder(const void* address) {
  HMODULE module = nullptr;
  if (!GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                          static_cast<const wchar_t*>(address), &module)) {
    return {};
  }
  std::vector<wchar_t> path(32768);
  const DWORD n = GetModuleFileNameW(module, path.data(), static_cast<DWORD>(path.size()));
  if (n == 0 || n >= path.size()) return {};
  std::wstring folder(path.data(), n);
  const auto slash = folder.find_last_of(L"\\/");
  return slash == std::wstring::npos ? std::wstring() : folder.substr(0, slash + 1);
}

inline std::string narrowPath(const std::wstring& text) {
  const int size = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<std::size_t>(size > 0 ? size : 0), '\0');
  if (size > 0) WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), size, nullptr, nullptr);
  return out;
}

inline std::string trimmed(const std::string& text) {
  const auto first = text.find_first_not_of(" \t\r");
  if (first == std::string::npos) return {};
  return text.substr(first, text.find_last_not_of(" \t\r") - first + 1);
}

// Reads `name` beside the module holding `address`; `keys` are the ones it must give.
inline Settings readSettingsBeside(const void* address, const wchar_t* name, const std::vector<std::string>& keys) {
  Settings settings;
  const std::wstring folder = moduleFolder(address);
  const std::wstring path = folder + name;
  const std::string shown = narrowPath(path);
  auto refuse = [&](const std::string& why) {
    settings.values.clear();
    settings.error = shown + ": " + why;
    if (!folder.empty()) {
      if (FILE* f = _wfopen((path + L".refused").c_str(), L"wb")) {
        std::fprintf(f, "%s\n", settings.error.c_str());
        std::fclose(f);
      }
    }
    return settings;
  };
  if (folder.empty()) return refuse("the module's own folder is unknown");

  // A plain file of a few lines: never a device, a pipe or a folder, never huge.
  HANDLE file = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    const DWORD code = GetLastError();
    return refuse(code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND
                      ? std::string("missing (the test writes it beside the module)")
                      : "cannot be opened (error " + std::to_string(code) + ")");
  }
  constexpr DWORD kMaxSize = 4096;
  std::string text;
  const bool plain = GetFileType(file) == FILE_TYPE_DISK;
  LARGE_INTEGER size{};
  const bool sized = plain && GetFileSizeEx(file, &size) && size.QuadPart <= kMaxSize;
  if (sized) {
    text.resize(static_cast<std::size_t>(size.QuadPart));
    DWORD got = 0;
    if (!text.empty() && (!ReadFile(file, text.data(), static_cast<DWORD>(text.size()), &got, nullptr) || got != text.size())) {
      CloseHandle(file);
      return refuse("cannot be read");
    }
  }
  CloseHandle(file);
  if (!plain) return refuse("not a plain file");
  if (!sized) return refuse("larger than " + std::to_string(kMaxSize) + " bytes");

  std::size_t lineNumber = 0;
  for (std::size_t at = 0; at <= text.size();) {
    const auto end = std::min(text.find('\n', at), text.size());
    const std::string line = trimmed(text.substr(at, end - at));
    at = end + 1;
    ++lineNumber;
    if (line.empty() || line[0] == '#') continue;
    const auto equals = line.find('=');
    const std::string where = "line " + std::to_string(lineNumber) + ": ";
    if (equals == std::string::npos) return refuse(where + "not \"key = value\"");
    const std::string key = trimmed(line.substr(0, equals));
    const std::string value = trimmed(line.substr(equals + 1));
    bool known = false;
    for (const auto& k : keys) known = known || k == key;
    if (!known) return refuse(where + "unknown key \"" + key + "\"");
    if (value.empty()) return refuse(where + "\"" + key + "\" has no value");
    if (!settings.values.emplace(key, value).second) return refuse(where + "\"" + key + "\" given twice");
  }
  for (const auto& k : keys) {
    if (!settings.values.count(k)) return refuse("\"" + k + "\" is missing");
  }
  DeleteFileW((path + L".refused").c_str());
  return settings;
}

}  // namespace orvo_wine_e2e
