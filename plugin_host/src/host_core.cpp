// The host side of the plugin boundary: registrars, the messenger, the platform thread that
// runs every plugin call one at a time, and the plugin loader.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <deque>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "plugin_host/c_api.h"

#if defined(_WIN32)
#include <windows.h>
#else
#include <dlfcn.h>
#include <limits.h>
#include <unistd.h>
#endif

namespace {

// Calls into plugin and caller code: whatever they throw stops here.
void callRelease(MirelReleaseFn release, void* user) noexcept {
  if (!release) return;
  try {
    release(user);
  } catch (...) {  // a release function that throws has nothing left to release
  }
}

struct Handler {
  MirelMessageHandler fn = nullptr;
  void* user = nullptr;
  MirelReleaseFn release = nullptr;
  void releaseUser() const noexcept { callRelease(release, user); }
};

struct Job {
  std::function<void()> run;   // on the platform thread; guards itself
  std::function<void()> drop;  // when the host goes away before the job ran
  bool runsAtTeardown = false;  // run (within the budget) instead of dropped at teardown
};

constexpr std::uint32_t kDefaultTeardownBudgetMs = 3000;

struct DeliveryTask {
  MirelReplyFn fn = nullptr;
  void* user = nullptr;
  MirelReplyStatus status = MIREL_REPLY_OK;
  std::vector<std::uint8_t> data;
};

void runDelivery(void* p, int run) noexcept {
  std::unique_ptr<DeliveryTask> t(static_cast<DeliveryTask*>(p));
  try {
    t->fn(t->user, run ? t->status : MIREL_REPLY_DISCARDED, t->data.empty() ? nullptr : t->data.data(),
          t->data.size());
  } catch (...) {  // the caller's own reply function threw: nobody is left to tell
  }
}

// Hands one reply to the caller's executor. Never throws: without memory for the delivery
// the caller's user data is released at once, so that nothing leaks.
void deliver(MirelPostFn post, void* context, MirelReplyFn fn, void* user, MirelReplyStatus status,
             const uint8_t* data, size_t size) noexcept {
  DeliveryTask* task = nullptr;
  try {
    task = new DeliveryTask{fn, user, status, {}};
    if (data && size) task->data.assign(data, data + size);
  } catch (...) {
    delete task;
    try {
      fn(user, MIREL_REPLY_DISCARDED, nullptr, 0);
    } catch (...) {
    }
    return;
  }
  try {
    post(context, &runDelivery, task);
  } catch (...) {  // the executor broke its promise not to throw; who owns the task is unknown
  }
}

void copyError(const std::string& message, char* error, size_t size) {
  if (!error || size == 0) return;
  const size_t n = std::min(message.size(), size - 1);
  std::memcpy(error, message.data(), n);
  error[n] = '\0';
}

using RegisterFn = void (*)(MirelPluginRegistrarRef);

#if defined(_WIN32)
std::wstring toWide(const std::string& s) {
  if (s.empty()) return {};
  const int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
  std::wstring w(static_cast<size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), w.data(), n);
  return w;
}

RegisterFn openPlugin(const std::string& baseName, const std::string& symbol, std::string& error) {
  // A bare name: the system's search order, which begins with the program's directory.
  HMODULE module = LoadLibraryW(toWide(baseName + ".dll").c_str());
  if (!module) {
    error = "cannot load " + baseName + ".dll (error " + std::to_string(GetLastError()) + ")";
    return nullptr;
  }
  auto fn = reinterpret_cast<RegisterFn>(reinterpret_cast<void*>(GetProcAddress(module, symbol.c_str())));
  if (!fn) error = baseName + ".dll does not export " + symbol;
  return fn;
}
#else
std::string programDirectory() {
  char buf[PATH_MAX];
  const ssize_t n = readlink("/proc/self/exe", buf, sizeof(buf) - 1);
  if (n <= 0) return ".";
  std::string path(buf, static_cast<size_t>(n));
  const auto slash = path.rfind('/');
  return slash == std::string::npos ? std::string(".") : path.substr(0, slash);
}

RegisterFn openPlugin(const std::string& baseName, const std::string& symbol, std::string& error) {
  // An absolute path beside the program, so that nothing else on the search path is picked up.
  const std::string path = programDirectory() + "/lib" + baseName + ".so";
  void* module = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!module) {
    const char* why = dlerror();
    error = "cannot load " + path + ": " + (why ? why : "unknown error");
    return nullptr;
  }
  auto fn = reinterpret_cast<RegisterFn>(dlsym(module, symbol.c_str()));
  if (!fn) error = path + " does not export " + symbol;
  return fn;
}
#endif

}  // namespace

struct MirelMessenger {
  MirelHost* host = nullptr;
  std::map<std::string, Handler> handlers;
};

struct MirelPluginRegistrar {
  MirelHost* host = nullptr;
  std::vector<std::pair<MirelReleaseFn, void*>> destructionCallbacks;
};

namespace {

// Messages waiting for their reply, by handle. A handle is a number that is never reused,
// not an address, so a second answer (or a stale handle) is looked up and refused without
// touching freed memory. One table for the process: a plugin may answer from any thread.
struct PendingEntry {
  MirelHost* host = nullptr;
  MirelReplyFn fn = nullptr;
  void* user = nullptr;
};
struct PendingTable {
  std::mutex mutex;
  std::unordered_map<std::uintptr_t, PendingEntry> entries;
  std::uintptr_t next = 1;
};
// Never destroyed: a host may be torn down while static objects are being destroyed.
PendingTable& pendingTable() {
  static auto* table = new PendingTable;
  return *table;
}

MirelPendingReplyRef toHandle(std::uintptr_t id) { return reinterpret_cast<MirelPendingReplyRef>(id); }
std::uintptr_t toId(MirelPendingReplyRef handle) { return reinterpret_cast<std::uintptr_t>(handle); }

std::uintptr_t addPending(MirelHost* host, MirelReplyFn fn, void* user) {
  auto& table = pendingTable();
  std::lock_guard lock(table.mutex);
  const std::uintptr_t id = table.next++;
  table.entries.emplace(id, PendingEntry{host, fn, user});
  return id;
}

bool answerPending(std::uintptr_t id, MirelReplyStatus status, const uint8_t* data, size_t size) noexcept;

}  // namespace

struct MirelHost {
  MirelPostFn post = nullptr;
  void* postContext = nullptr;

  std::mutex mutex;
  std::condition_variable wake;
  std::deque<Job> queue;
  bool stopping = false;
  std::thread thread;
  std::atomic<std::uint32_t> teardownBudgetMs{kDefaultTeardownBudgetMs};

  // Touched only on the platform thread.
  MirelMessenger messenger;
  std::vector<std::unique_ptr<MirelPluginRegistrar>> registrars;
  std::set<std::string> loadedPlugins;

  void deliver(MirelReplyFn fn, void* user, MirelReplyStatus status, const uint8_t* data, size_t size) noexcept {
    ::deliver(post, postContext, fn, user, status, data, size);
  }

  bool enqueue(Job job) {
    {
      std::lock_guard lock(mutex);
      if (stopping) return false;
      queue.push_back(std::move(job));
    }
    wake.notify_one();
    return true;
  }

  void dispatch(const std::string& channel, const std::vector<std::uint8_t>& message, MirelReplyFn fn,
                void* user) noexcept {
    const auto it = messenger.handlers.find(channel);
    if (it == messenger.handlers.end()) {
      deliver(fn, user, MIREL_REPLY_NO_HANDLER, nullptr, 0);
      return;
    }
    std::uintptr_t id = 0;
    try {
      id = addPending(this, fn, user);
    } catch (...) {
      deliver(fn, user, MIREL_REPLY_FAILED, nullptr, 0);
      return;
    }
    const Handler handler = it->second;
    try {
      handler.fn(message.empty() ? nullptr : message.data(), message.size(), toHandle(id), handler.user);
    } catch (...) {
      // A handler that lets an exception out has not answered properly; if it has not
      // answered at all, the caller learns that it failed.
      answerPending(id, MIREL_REPLY_FAILED, nullptr, 0);
    }
  }

  void run() {
    for (;;) {
      Job job;
      {
        std::unique_lock lock(mutex);
        wake.wait(lock, [this] { return stopping || !queue.empty(); });
        if (stopping) break;
        job = std::move(queue.front());
        queue.pop_front();
      }
      try {
        job.run();
      } catch (...) {  // jobs answer their own failures; nothing may end the platform thread
      }
    }
    tearDown();
  }

  void destroyRegistrar(MirelPluginRegistrar& registrar) noexcept {
    for (auto& [callback, user] : registrar.destructionCallbacks) callRelease(callback, user);
    registrar.destructionCallbacks.clear();
  }

  // Undoes a registration that threw: its channels and its registrar go again.
  void undoRegistration(MirelPluginRegistrar* handle, const std::map<std::string, Handler>& before) noexcept {
    for (auto it = messenger.handlers.begin(); it != messenger.handlers.end();) {
      const auto old = before.find(it->first);
      const bool installedNow = old == before.end() || old->second.fn != it->second.fn ||
                                old->second.user != it->second.user;
      if (!installedNow) {
        ++it;
        continue;
      }
      const Handler handler = it->second;
      it = messenger.handlers.erase(it);
      handler.releaseUser();
    }
    destroyRegistrar(*handle);
    std::erase_if(registrars, [handle](const auto& r) { return r.get() == handle; });
  }

  // On the platform thread, after the last call has finished.
  void tearDown() noexcept {
    std::deque<Job> queued;
    {
      std::lock_guard lock(mutex);
      queued.swap(queue);
    }
    // A queued stop still reaches its plugin, in order, while the plugins are all there: dropped,
    // it would leave redirected programs or a tunnel behind. The budget keeps the exit short.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(teardownBudgetMs.load());
    for (auto& job : queued) {
      try {
        if (job.runsAtTeardown && std::chrono::steady_clock::now() < deadline) {
          job.run();
        } else if (job.drop) {
          job.drop();
        }
      } catch (...) {
      }
    }
    // Channels first, so that nothing reaches a plugin while it is being destroyed.
    auto handlers = std::move(messenger.handlers);
    messenger.handlers.clear();
    for (auto& [name, handler] : handlers) handler.releaseUser();
    for (auto it = registrars.rbegin(); it != registrars.rend(); ++it) destroyRegistrar(**it);
    registrars.clear();
    // Whatever a plugin left unanswered is answered now, so that no caller waits forever.
    auto& table = pendingTable();
    std::lock_guard lock(table.mutex);
    for (auto it = table.entries.begin(); it != table.entries.end();) {
      if (it->second.host != this) {
        ++it;
        continue;
      }
      deliver(it->second.fn, it->second.user, MIREL_REPLY_HOST_GONE, nullptr, 0);
      it = table.entries.erase(it);
    }
  }
};

namespace {

bool answerPending(std::uintptr_t id, MirelReplyStatus status, const uint8_t* data, size_t size) noexcept {
  auto& table = pendingTable();
  std::lock_guard lock(table.mutex);
  const auto it = table.entries.find(id);
  if (it == table.entries.end()) return false;
  const PendingEntry entry = it->second;
  table.entries.erase(it);
  // Delivered under the lock: a host tearing down waits for it, so it cannot go away here.
  entry.host->deliver(entry.fn, entry.user, status, data, size);
  return true;
}

std::string describeException(const char* what) {
  return std::string("an exception (") + (what ? what : "of unknown type") + ")";
}

}  // namespace

extern "C" {

MirelMessengerRef MirelRegistrarGetMessenger(MirelPluginRegistrarRef registrar) {
  return registrar ? &registrar->host->messenger : nullptr;
}

int MirelRegistrarSetDestructionCallback(MirelPluginRegistrarRef registrar, MirelReleaseFn callback,
                                         void* user_data) {
  if (!registrar || !callback) return 1;
  try {
    registrar->destructionCallbacks.emplace_back(callback, user_data);
    return 0;
  } catch (...) {
    return 1;
  }
}

int MirelMessengerSetHandler(MirelMessengerRef messenger, const char* channel, MirelMessageHandler handler,
                             void* user_data, MirelReleaseFn release) {
  try {
    const std::string name(channel ? channel : "");
    auto it = messenger->handlers.find(name);
    if (it != messenger->handlers.end()) {
      const Handler old = it->second;
      messenger->handlers.erase(it);
      old.releaseUser();
    }
    if (handler) {
      messenger->handlers.emplace(name, Handler{handler, user_data, release});
    } else {
      callRelease(release, user_data);
    }
    return 0;
  } catch (...) {
    callRelease(release, user_data);
    return 1;
  }
}

int MirelPendingReplySend(MirelPendingReplyRef reply, const uint8_t* data, size_t size) {
  return answerPending(toId(reply), MIREL_REPLY_OK, data, size) ? 1 : 0;
}

MirelHostRef MirelHostCreate(MirelPostFn post, void* post_context) {
  if (!post) return nullptr;
  std::unique_ptr<MirelHost> host;
  try {
    host = std::make_unique<MirelHost>();
    host->post = post;
    host->postContext = post_context;
    host->messenger.host = host.get();
    MirelHost* raw = host.get();
    host->thread = std::thread([raw] { raw->run(); });
  } catch (...) {
    return nullptr;
  }
  return host.release();
}

int MirelHostLoadPlugin(MirelHostRef host, const char* base_name, const char* register_symbol, char* error,
                        size_t error_size) {
  try {
    const std::string name(base_name ? base_name : "");
    const std::string symbol(register_symbol ? register_symbol : "");
    auto outcome = std::make_shared<std::promise<std::string>>();
    auto result = outcome->get_future();
    const bool queued = host->enqueue(Job{
        [host, name, symbol, outcome] {
          try {
            if (host->loadedPlugins.count(name)) {
              outcome->set_value(name + " is already loaded");
              return;
            }
            std::string why;
            RegisterFn fn = openPlugin(name, symbol, why);
            if (!fn) {
              outcome->set_value(why);
              return;
            }
            auto registrar = std::make_unique<MirelPluginRegistrar>();
            registrar->host = host;
            MirelPluginRegistrar* handle = registrar.get();
            const auto before = host->messenger.handlers;
            host->registrars.push_back(std::move(registrar));
            std::string failure;
            try {
              fn(handle);
            } catch (const std::exception& e) {
              failure = describeException(e.what());
            } catch (...) {
              failure = describeException(nullptr);
            }
            if (!failure.empty()) {
              host->undoRegistration(handle, before);
              outcome->set_value("the registration of " + name + " ended with " + failure);
              return;
            }
            host->loadedPlugins.insert(name);
            outcome->set_value({});
          } catch (...) {
            outcome->set_value("loading " + name + " failed for lack of memory");
          }
        },
        [outcome] { outcome->set_value("the host was torn down"); }});
    if (!queued) {
      copyError("the host was torn down", error, error_size);
      return 1;
    }
    const std::string why = result.get();
    copyError(why, error, error_size);
    return why.empty() ? 0 : 1;
  } catch (...) {
    copyError("loading the plugin failed for lack of memory", error, error_size);
    return 1;
  }
}

void MirelHostSend(MirelHostRef host, const char* channel, const uint8_t* message, size_t size, MirelReplyFn reply,
                   void* user_data) {
  MirelHostSendWithFlags(host, channel, message, size, MIREL_SEND_DEFAULT, reply, user_data);
}

void MirelHostSetTeardownBudget(MirelHostRef host, uint32_t milliseconds) {
  if (host) host->teardownBudgetMs = milliseconds;
}

void MirelHostSendWithFlags(MirelHostRef host, const char* channel, const uint8_t* message, size_t size,
                            uint32_t flags, MirelReplyFn reply, void* user_data) {
  bool queued = false;
  try {
    std::string name(channel ? channel : "");
    std::vector<std::uint8_t> bytes;
    if (message && size) bytes.assign(message, message + size);
    queued = host->enqueue(Job{
        [host, name = std::move(name), bytes = std::move(bytes), reply, user_data] {
          host->dispatch(name, bytes, reply, user_data);
        },
        [host, reply, user_data] { host->deliver(reply, user_data, MIREL_REPLY_HOST_GONE, nullptr, 0); },
        (flags & MIREL_SEND_RUNS_AT_TEARDOWN) != 0});
  } catch (...) {
    host->deliver(reply, user_data, MIREL_REPLY_FAILED, nullptr, 0);
    return;
  }
  if (!queued) host->deliver(reply, user_data, MIREL_REPLY_HOST_GONE, nullptr, 0);
}

void MirelHostDestroy(MirelHostRef host) {
  if (!host) return;
  {
    std::lock_guard lock(host->mutex);
    host->stopping = true;
  }
  host->wake.notify_one();
  if (host->thread.joinable()) host->thread.join();
  delete host;
}

}  // extern "C"
