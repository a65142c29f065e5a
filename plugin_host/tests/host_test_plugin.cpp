// A plugin of the host tests: answers the channel "host_test" with methods that expose how
// the host runs calls (thread, overlap, teardown).
#include <atomic>
#include <chrono>
#include <cstdint>
#include <new>
#include <stdexcept>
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
std::atomic<int> rawSendResults{-1};  // first send * 10 + second send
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
    } else if (call.method == "sleep") {
      const auto* ms = call.arguments.get<std::int32_t>();
      std::this_thread::sleep_for(std::chrono::milliseconds(ms ? *ms : 0));
      result->success(call.arguments);
    } else if (call.method == "hold") {
      held_ = std::move(result);  // answered only when the plugin is destroyed
    } else if (call.method == "drop") {
      // result goes out of scope unanswered
    } else if (call.method == "twice") {
      result->success("first");
      secondReplyAccepted = result->error("second");
    } else if (call.method == "throwRuntimeError") {
      --active;
      throw std::runtime_error("the handler broke");
    } else if (call.method == "throwBadAlloc") {
      --active;
      throw std::bad_alloc();
    } else if (call.method == "throwInteger") {
      --active;
      throw 42;
    } else if (call.method == "answerThenThrow") {
      result->success("answered");
      --active;
      throw std::logic_error("after the answer");
    } else if (call.method == "holdThenThrow") {
      held_ = std::move(result);  // destroyed with the plugin, long after the boundary answered
      --active;
      throw std::runtime_error("held, then broke");
    } else if (call.method == "throwCaughtInside") {
      // The result dies while an exception unwinds, but the plugin catches it itself.
      try {
        auto doomed = std::move(result);
        throw std::runtime_error("inside");
      } catch (const std::runtime_error&) {
      }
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

// A plugin written against the C functions alone, without the C++ wrappers' guard: its
// handler lets exceptions out into the host, and it answers one message twice.
namespace {
void rawHandler(const uint8_t* message, size_t size, MirelPendingReplyRef reply, void*) {
  const std::string text(reinterpret_cast<const char*>(message), size);
  if (text == "throw") throw std::runtime_error("raw handler broke");
  if (text == "throw-int") throw 7;
  if (text == "twice") {
    const uint8_t first[] = {'1'};
    const uint8_t second[] = {'2', '2'};
    const int a = MirelPendingReplySend(reply, first, sizeof(first));
    const int b = MirelPendingReplySend(reply, second, sizeof(second));
    rawSendResults = a * 10 + b;
    return;
  }
  MirelPendingReplySend(reply, message, size);
}
}  // namespace

TEST_PLUGIN_EXPORT void HostTestPluginRegisterRaw(MirelPluginRegistrarRef handle) {
  MirelMessengerSetHandler(MirelRegistrarGetMessenger(handle), "host_test_raw", &rawHandler, nullptr, nullptr);
}

TEST_PLUGIN_EXPORT int HostTestPluginRawSendResults() { return rawSendResults.load(); }

// A registration that installs a channel and then throws before it has finished.
TEST_PLUGIN_EXPORT void HostTestPluginRegisterThrowing(MirelPluginRegistrarRef handle) {
  MirelMessengerSetHandler(MirelRegistrarGetMessenger(handle), "host_test_half", &rawHandler, nullptr, nullptr);
  throw std::runtime_error("registration broke");
}
