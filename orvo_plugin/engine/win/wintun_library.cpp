/*
 * Loads the wintun library at run time and turns Windows strings and error codes into the UTF-8
 * text that its failure messages carry. Loading builds a full path from the running program's
 * location, resolves the entry points into a local table, and publishes module and table together
 * once the last one is found. A failure therefore leaves the object as it was, and load() can be
 * called again.
 */
#include "win/wintun_library.h"

#include <utility>

namespace orvo_engine::win {

// The first call measures and the second fills. Because the length is passed explicitly, the size
// counts no terminator: one "é" gives size 2. Empty text returns early since the API treats a zero
// length as an error, and failed conversions also come back empty.
std::string toUtf8(const std::wstring& text) {
  if (text.empty()) return {};
  const int size = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<std::size_t>(size > 0 ? size : 0), '\0');
  if (size > 0) {
    WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), size, nullptr, nullptr);
  }
  return out;
}

std::wstring fromUtf8(const std::string& text) {
  if (text.empty()) return {};
  const int size = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring out(static_cast<std::size_t>(size > 0 ? size : 0), L'\0');
  if (size > 0) MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), size);
  return out;
}

// The system allocates the buffer, so it has to go back through LocalFree after the copy. Inserts
// are ignored because no arguments are supplied for placeholders in the message. A code without
// text, say 12345678, becomes "error 12345678".
std::string systemErrorText(DWORD code) {
  wchar_t* buffer = nullptr;
  const DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                                 nullptr, code, 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
  std::wstring text = n > 0 && buffer ? std::wstring(buffer, n) : std::wstring();
  if (buffer) LocalFree(buffer);
  while (!text.empty() && (text.back() == L'\r' || text.back() == L'\n' || text.back() == L' ')) text.pop_back();
  if (text.empty()) return "error " + std::to_string(code);
  return toUtf8(text) + " (error " + std::to_string(code) + ")";
}

// Pointers copied out of functions() dangle from here on, so whoever uses them must finish before
// this object goes.
WintunLibrary::~WintunLibrary() {
  if (module_) FreeLibrary(module_);
}

namespace {

template <typename F>
bool resolve(HMODULE module, const char* name, F& target) {
  target = reinterpret_cast<F>(reinterpret_cast<void*>(GetProcAddress(module, name)));
  return target != nullptr;
}

}  // namespace

std::string WintunLibrary::load(const std::wstring& fileName) {
  // A repeated call succeeds without looking at fileName; the first library stays in use.
  if (module_) return {};
  // From the program's own folder only, by its full path: a library of that name in the
  // current folder (a download folder, say) or anywhere on the search path must never be picked
  // up by a program that runs as administrator. Its own imports come from the system folder.
  std::wstring program(MAX_PATH, L'\0');
  DWORD length = 0;
  // A result equal to the buffer size means the path was cut off, so the buffer doubles (260, 520,
  // 1040) until it fits.
  while ((length = GetModuleFileNameW(nullptr, program.data(), static_cast<DWORD>(program.size()))) == program.size()) {
    program.resize(program.size() * 2);
  }
  program.resize(length);
  const std::size_t slash = program.find_last_of(L"\\/");
  const std::wstring path = (slash == std::wstring::npos ? std::wstring() : program.substr(0, slash + 1)) + fileName;
  HMODULE module = LoadLibraryExW(path.c_str(), nullptr, LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR | LOAD_LIBRARY_SEARCH_SYSTEM32);
  if (!module) return "global mode needs wintun.dll beside the program: " + systemErrorText(GetLastError());
  WintunFunctions f;
  // The chain stops at the first absent export, which is the one the message names.
  const char* missing = nullptr;
  if (!resolve(module, "WintunCreateAdapter", f.createAdapter)) missing = "WintunCreateAdapter";
  else if (!resolve(module, "WintunCloseAdapter", f.closeAdapter)) missing = "WintunCloseAdapter";
  else if (!resolve(module, "WintunGetAdapterLUID", f.getAdapterLuid)) missing = "WintunGetAdapterLUID";
  else if (!resolve(module, "WintunStartSession", f.startSession)) missing = "WintunStartSession";
  else if (!resolve(module, "WintunEndSession", f.endSession)) missing = "WintunEndSession";
  else if (!resolve(module, "WintunGetReadWaitEvent", f.getReadWaitEvent)) missing = "WintunGetReadWaitEvent";
  else if (!resolve(module, "WintunReceivePacket", f.receivePacket)) missing = "WintunReceivePacket";
  else if (!resolve(module, "WintunReleaseReceivePacket", f.releaseReceivePacket)) missing = "WintunReleaseReceivePacket";
  else if (!resolve(module, "WintunAllocateSendPacket", f.allocateSendPacket)) missing = "WintunAllocateSendPacket";
  else if (!resolve(module, "WintunSendPacket", f.sendPacket)) missing = "WintunSendPacket";
  if (missing) {
    FreeLibrary(module);
    return std::string("the wintun.dll beside the program is not usable: it lacks ") + missing;
  }
  module_ = module;
  functions_ = f;
  return {};
}

}  // namespace orvo_engine::win
