/*
 * Wraps the system's library loader: load() returns an object only once the module is open, so
 * find() has a real handle to search. The Linux half searches the program's directory itself.
 */
#include "redirection_library.h"

#if defined(_WIN32)
#include <windows.h>
#else
#include <dlfcn.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace orvo_process_plugin {

#if defined(_WIN32)

std::optional<RedirectionLibrary> RedirectionLibrary::load() {
  HMODULE module = LoadLibraryW(L"JSBProxy64.dll");
  if (!module) return std::nullopt;
  return RedirectionLibrary(reinterpret_cast<void*>(module));
}

EntryPoint RedirectionLibrary::find(const char* name) const {
  return reinterpret_cast<EntryPoint>(GetProcAddress(static_cast<HMODULE>(module_), name));
}

#else

namespace {
constexpr const char* kFileName = "libJSBProxy64.so";

std::string programDirectory() {
  char buf[PATH_MAX];
  // readlink adds no terminating zero and returns the length, so the string is built from n.
  const ssize_t n = readlink("/proc/self/exe", buf, sizeof(buf) - 1);
  if (n <= 0) return {};
  std::string path(buf, static_cast<size_t>(n));
  const auto slash = path.rfind('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash);
}
}  // namespace

std::optional<RedirectionLibrary> RedirectionLibrary::load() {
  void* module = nullptr;
  const std::string dir = programDirectory();
  struct stat info {};
  if (!dir.empty()) {
    const std::string besideProgram = dir + "/" + kFileName;
    // Only a file that exists is tried by path, and if it fails to open, the bare name is tried
    // next. RTLD_NOW makes unresolved functions fail here, not at a later call.
    if (stat(besideProgram.c_str(), &info) == 0) module = dlopen(besideProgram.c_str(), RTLD_NOW | RTLD_LOCAL);
  }
  if (!module) module = dlopen(kFileName, RTLD_NOW | RTLD_LOCAL);
  if (!module) return std::nullopt;
  return RedirectionLibrary(module);
}

EntryPoint RedirectionLibrary::find(const char* name) const {
  return reinterpret_cast<EntryPoint>(dlsym(module_, name));
}

#endif

}  // namespace orvo_process_plugin
