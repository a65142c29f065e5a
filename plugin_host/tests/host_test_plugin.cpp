// A plugin of the host tests: answers the channel "host_test" with methods that expose how
// the host runs calls (thread, overlap, teardown).
#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <sstream>
#include <thread>

#include "plugin_host/plugin_registrar.h"

#if defined(_WIN32)
#define TEST_PLUGIN_EXPORT extern "C" __declspec(dllexport)
#else
#define TEST_PLUGIN_EXPORT extern "C" __attribute__((visibility("default")))
#endif

namespace {

std::atomic<int> destroyedPlugins{0};
std::atomic<int> active{0};
std::atomic<int> maxActive{0};
std::atomic<bool> waiting{false};
std::atomic<bool> secondReplyAccepted{true};
std::mutex gateMutex;
std::condition_variable gateCv;
bool gateOpen = false;

std::string threadName() {
  std::ostringstream s;
  s << std::this_thread::get_id();
  return s.str();
}

class HostTestPlugin : public plugin_host::Plugin {
 public:
  ~HostTestPlugin() override { ++destroyedPlugins; }

  void handle(const plugin_host::MethodCall& call, std::unique_ptr<plugin_host::MethodResult> result) {
    const int now = ++active;
    int seen = maxActive.load();
    while (now > seen && !maxActive.compare_exchange_weak(seen, now)) {
    }
    if (call.method == "echo") {
      result->success(call.arguments);
    } else if (call.method == "thread") {
      result->success(threadName());
    } else if (call.method == "wait") {
      waiting = true;
      std::unique_lock lock(gateMutex);
      gateCv.wait(lock, [] { return gateOpen; });
      waiting = false;
      result->success("released");
    } else if (call.method == "hold") {
      held_ = std::move(result);  // answered only when the plugin is destroyed
    } else if (call.method == "drop") {
      // result goes out of scope unanswered
    } else if (call.method == "twice") {
      result->success("first");
      secondReplyAccepted = result->error("second");
    } else {
      result->notImplemented();
    }
    --active;
  }

 private:
  std::unique_ptr<plugin_host::MethodResult> held_;
};

}  // namespace

TEST_PLUGIN_EXPORT void HostTestPluginRegister(MirelPluginRegistrarRef handle) {
  auto& registrar = plugin_host::registrarFor(handle);
  plugin_host::MethodChannel channel(registrar.messenger(), "host_test");
  auto plugin = std::make_unique<HostTestPlugin>();
  channel.setMethodCallHandler([p = plugin.get()](const plugin_host::MethodCall& call,
                                                  std::unique_ptr<plugin_host::MethodResult> result) {
    p->handle(call, std::move(result));
  });
  registrar.addPlugin(std::move(plugin));
}

TEST_PLUGIN_EXPORT int HostTestPluginDestroyed() { return destroyedPlugins.load(); }
TEST_PLUGIN_EXPORT int HostTestPluginMaxActive() { return maxActive.load(); }
TEST_PLUGIN_EXPORT int HostTestPluginWaiting() { return waiting.load() ? 1 : 0; }
TEST_PLUGIN_EXPORT int HostTestPluginSecondReplyAccepted() { return secondReplyAccepted.load() ? 1 : 0; }
TEST_PLUGIN_EXPORT void HostTestPluginSetGate(int open) {
  {
    std::lock_guard lock(gateMutex);
    gateOpen = open != 0;
  }
  gateCv.notify_all();
}
