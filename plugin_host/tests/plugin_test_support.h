#pragma once
// Shared by the plugin tests: a caller event loop (a task queue that the test pumps) and
// symbol lookup in a library the program has already loaded or can load from its folder.
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "plugin_host/host.h"

#if defined(_WIN32)
// Before <windows.h>, which would otherwise bring in the old winsock.h that the tests' socket
// code (winsock2.h) cannot sit beside.
#include <winsock2.h>
#include <windows.h>
#else
#include <dlfcn.h>
#include <limits.h>
#include <unistd.h>
#endif

namespace plugin_test {

// Stands in for the caller's event loop: replies are queued here and run when pumped.
class EventLoop {
 public:
  plugin_host::PluginHost::Post poster() {
    return [this](std::function<void()> task) {
      {
        std::lock_guard lock(mutex_);
        tasks_.push_back(std::move(task));
      }
      cv_.notify_all();
    };
  }

  // Runs queued tasks until `done` holds; false when it still does not after `limit` (a
  // safety net against a hang, not a measurement).
  bool runUntil(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
      std::function<void()> task;
      {
        std::unique_lock lock(mutex_);
        if (!cv_.wait_until(lock, deadline, [this] { return !tasks_.empty(); })) return done();
        task = std::move(tasks_.front());
        tasks_.pop_front();
      }
      task();
    }
    return true;
  }

  // Drops every queued task unrun, as a loop that has ended does.
  void discardAll() {
    std::deque<std::function<void()>> dropped;
    {
      std::lock_guard lock(mutex_);
      dropped.swap(tasks_);
    }
  }

  std::size_t queued() {
    std::lock_guard lock(mutex_);
    return tasks_.size();
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> tasks_;
};

// Invokes one method and pumps the loop until its single reply arrived.
inline std::optional<plugin_host::MethodReply> call(EventLoop& loop, plugin_host::MethodInvoker& channel,
                                                    const std::string& method,
                                                    plugin_host::Value args = plugin_host::Value()) {
  std::optional<plugin_host::MethodReply> reply;
  channel.invokeMethod(method, std::move(args), [&reply](plugin_host::MethodReply r) { reply = std::move(r); });
  loop.runUntil([&reply] { return reply.has_value(); });
  return reply;
}

inline std::string programDirectory() {
#if defined(_WIN32)
  wchar_t buf[MAX_PATH];
  const DWORD n = GetModuleFileNameW(nullptr, buf, MAX_PATH);
  std::wstring w(buf, n);
  w = w.substr(0, w.find_last_of(L"\\/"));
  const int len = WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), nullptr, 0, nullptr, nullptr);
  std::string s(static_cast<size_t>(len), '\0');
  WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), s.data(), len, nullptr, nullptr);
  return s;
#else
  char buf[PATH_MAX];
  const ssize_t n = readlink("/proc/self/exe", buf, sizeof(buf) - 1);
  std::string path(buf, n > 0 ? static_cast<size_t>(n) : 0);
  return path.substr(0, path.rfind('/'));
#endif
}

// The address of `symbol` in the library `baseName` from the program's folder (loading it if
// needed; the same instance that a plugin loaded by the same rule).
template <class Fn>
Fn librarySymbol(const std::string& baseName, const char* symbol) {
#if defined(_WIN32)
  const std::string file = programDirectory() + "\\" + baseName + ".dll";
  HMODULE module = LoadLibraryA(file.c_str());
  return module ? reinterpret_cast<Fn>(reinterpret_cast<void*>(GetProcAddress(module, symbol))) : nullptr;
#else
  const std::string file = programDirectory() + "/lib" + baseName + ".so";
  void* module = dlopen(file.c_str(), RTLD_NOW);
  return module ? reinterpret_cast<Fn>(dlsym(module, symbol)) : nullptr;
#endif
}

// The address of `symbol` in the stand-in redirection library, found as the plugin finds
// it, so the same instance that the plugin loaded: beside the program (the load-variant
// tests' own folders), else by the system's search by its bare name (the other tests put
// the stand-in's folder on the search path).
template <class Fn>
Fn standinSymbol(const char* symbol) {
#if defined(_WIN32)
  HMODULE module = LoadLibraryW(L"JSBProxy64.dll");  // the search begins beside the program
  return module ? reinterpret_cast<Fn>(reinterpret_cast<void*>(GetProcAddress(module, symbol))) : nullptr;
#else
  if (Fn beside = librarySymbol<Fn>("JSBProxy64", symbol)) return beside;
  void* module = dlopen("libJSBProxy64.so", RTLD_NOW);
  return module ? reinterpret_cast<Fn>(dlsym(module, symbol)) : nullptr;
#endif
}

}  // namespace plugin_test
