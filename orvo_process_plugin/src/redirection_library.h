#pragma once
// Finding the redirection library JSBProxy64 by its bare file name and its entry points by
// name. The library is never unloaded.
#include <optional>
#include <string>

namespace orvo_process_plugin {

// The address of an exported function, before it is given its real signature.
using EntryPoint = void (*)();

class RedirectionLibrary {
 public:
  // Windows: LoadLibraryW("JSBProxy64.dll"), the system's search order beginning with the
  // program's directory. Elsewhere the same order for "libJSBProxy64.so": the program's
  // directory first, then the dynamic loader's own search.
  [[nodiscard]] static std::optional<RedirectionLibrary> load();

  // Null when the library does not export `name`.
  [[nodiscard]] EntryPoint find(const char* name) const;

 private:
  explicit RedirectionLibrary(void* module) : module_(module) {}
  void* module_;  // the system's module handle
};

}  // namespace orvo_process_plugin
