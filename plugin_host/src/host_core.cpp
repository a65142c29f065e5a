// The host side of the plugin boundary: registrars, the messenger, the platform thread that
// runs every plugin call one at a time, and the plugin loader.
#include <condition_variable>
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

struct Handler {
  MirelMessageHandler fn = nullptr;
  void* user = nullptr;
  MirelReleaseFn release = nullptr;
  void releaseUser() const {
    if (release) release(user);
  }
};

struct Job {
  std::function<void()> run;   // on the platform thread
  std::function<void()> drop;  // when the host goes away before the job ran
};

struct DeliveryTask {
  MirelReplyFn fn = nullptr;
  void* user = nullptr;
  MirelReplyStatus status = MIREL_REPLY_OK;
  std::vector<std::uint8_t> data;
};

void runDelivery(void* p) {
  std::unique_ptr<DeliveryTask> t(static_cast<DeliveryTask*>(p));
  t->fn(t->user, t->status, t->data.empty() ? nullptr : t->data.data(), t->data.size());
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

struct MirelPendingReply {
  MirelHost* host = nullptr;
  MirelReplyFn fn = nullptr;
  void* user = nullptr;
};

struct MirelHost {
  MirelPostFn post = nullptr;
  void* postContext = nullptr;

  std::mutex mutex;
  std::condition_variable wake;
  std::deque<Job> queue;
  bool stopping = false;
  std::thread thread;

  // Touched only on the platform thread.
  MirelMessenger messenger;
  std::vector<std::unique_ptr<MirelPluginRegistrar>> registrars;
  std::set<MirelPendingReply*> pending;
  std::set<std::string> loadedPlugins;

  void deliver(MirelReplyFn fn, void* user, MirelReplyStatus status, const uint8_t* data, size_t size) {
    auto* task = new DeliveryTask{fn, user, status, {}};
    if (data && size) task->data.assign(data, data + size);
    post(postContext, &runDelivery, task);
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

  void dispatch(const std::string& channel, const std::vector<std::uint8_t>& message, MirelReplyFn fn, void* user) {
    const auto it = messenger.handlers.find(channel);
    if (it == messenger.handlers.end()) {
      deliver(fn, user, MIREL_REPLY_NO_HANDLER, nullptr, 0);
      return;
    }
    auto* reply = new MirelPendingReply{this, fn, user};
    pending.insert(reply);
    const Handler handler = it->second;
    handler.fn(message.empty() ? nullptr : message.data(), message.size(), reply, handler.user);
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
      job.run();
    }
    tearDown();
  }

  // On the platform thread, after the last call has finished.
  void tearDown() {
    std::deque<Job> dropped;
    {
      std::lock_guard lock(mutex);
      dropped.swap(queue);
    }
    for (auto& job : dropped) {
      if (job.drop) job.drop();
    }
    // Channels first, so that nothing reaches a plugin while it is being destroyed.
    auto handlers = std::move(messenger.handlers);
    messenger.handlers.clear();
    for (auto& [name, handler] : handlers) handler.releaseUser();
    for (auto it = registrars.rbegin(); it != registrars.rend(); ++it) {
      for (auto& [callback, user] : (*it)->destructionCallbacks) callback(user);
    }
    registrars.clear();
    // Whatever a plugin left unanswered is answered now, so that no caller waits forever.
    for (auto* reply : pending) {
      deliver(reply->fn, reply->user, MIREL_REPLY_HOST_GONE, nullptr, 0);
      delete reply;
    }
    pending.clear();
  }
};

extern "C" {

MirelMessengerRef MirelRegistrarGetMessenger(MirelPluginRegistrarRef registrar) {
  return &registrar->host->messenger;
}

void MirelRegistrarSetDestructionCallback(MirelPluginRegistrarRef registrar, MirelReleaseFn callback,
                                          void* user_data) {
  registrar->destructionCallbacks.emplace_back(callback, user_data);
}

void MirelMessengerSetHandler(MirelMessengerRef messenger, const char* channel, MirelMessageHandler handler,
                              void* user_data, MirelReleaseFn release) {
  const std::string name(channel ? channel : "");
  auto it = messenger->handlers.find(name);
  if (it != messenger->handlers.end()) {
    const Handler old = it->second;
    messenger->handlers.erase(it);
    old.releaseUser();
  }
  if (handler) {
    messenger->handlers[name] = Handler{handler, user_data, release};
  } else if (release) {
    release(user_data);
  }
}

void MirelPendingReplySend(MirelPendingReplyRef reply, const uint8_t* data, size_t size) {
  if (!reply) return;
  MirelHost* host = reply->host;
  if (host->pending.erase(reply) == 0) return;  // already answered
  host->deliver(reply->fn, reply->user, MIREL_REPLY_OK, data, size);
  delete reply;
}

MirelHostRef MirelHostCreate(MirelPostFn post, void* post_context) {
  auto* host = new MirelHost;
  host->post = post;
  host->postContext = post_context;
  host->messenger.host = host;
  host->thread = std::thread([host] { host->run(); });
  return host;
}

int MirelHostLoadPlugin(MirelHostRef host, const char* base_name, const char* register_symbol, char* error,
                        size_t error_size) {
  const std::string name(base_name ? base_name : "");
  const std::string symbol(register_symbol ? register_symbol : "");
  auto outcome = std::make_shared<std::promise<std::string>>();
  auto result = outcome->get_future();
  const bool queued = host->enqueue(Job{
      [host, name, symbol, outcome] {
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
        host->loadedPlugins.insert(name);
        auto registrar = std::make_unique<MirelPluginRegistrar>();
        registrar->host = host;
        MirelPluginRegistrar* handle = registrar.get();
        host->registrars.push_back(std::move(registrar));
        fn(handle);
        outcome->set_value({});
      },
      [outcome] { outcome->set_value("the host was torn down"); }});
  if (!queued) {
    copyError("the host was torn down", error, error_size);
    return 1;
  }
  const std::string why = result.get();
  copyError(why, error, error_size);
  return why.empty() ? 0 : 1;
}

void MirelHostSend(MirelHostRef host, const char* channel, const uint8_t* message, size_t size, MirelReplyFn reply,
                   void* user_data) {
  std::string name(channel ? channel : "");
  std::vector<std::uint8_t> bytes;
  if (message && size) bytes.assign(message, message + size);
  const bool queued = host->enqueue(Job{
      [host, name = std::move(name), bytes = std::move(bytes), reply, user_data] {
        host->dispatch(name, bytes, reply, user_data);
      },
      [host, reply, user_data] { host->deliver(reply, user_data, MIREL_REPLY_HOST_GONE, nullptr, 0); }});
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
