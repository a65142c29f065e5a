// Figures for the channel: codec cost of the two largest messages the client exchanges,
// and a whole round trip through the host's platform thread.
#include <benchmark/benchmark.h>

#include <condition_variable>
#include <mutex>

#include "plugin_host/host.h"

using plugin_host::List;
using plugin_host::Map;
using plugin_host::MethodCall;
using plugin_host::MethodReply;
using plugin_host::StandardMethodCodec;
using plugin_host::Value;

namespace {

// Serves both as input of the codec benchmark and, through its arguments, as the payload of the
// round trip; a change here moves both figures. The explicit std::int32_t fixes the integer type
// that gets encoded.
MethodCall setProxyInfoCall() {
  return MethodCall{"setProxyInfo",
                    Value(Map{{Value("proMode"), Value(std::int32_t{1})},
                              {Value("dnsProxyMode"), Value(std::int32_t{0})},
                              {Value("dnsIp"), Value("")},
                              {Value("dnsPort"), Value(std::int32_t{0})},
                              {Value("pNames"), Value("chrome.exe,telegram.exe,steam.exe,discord.exe")},
                              {Value("pid"), Value(std::int32_t{0})},
                              {Value("host"), Value("203.0.113.17")},
                              {Value("port"), Value(std::int32_t{20811})},
                              {Value("user"), Value("u8842113")},
                              {Value("pwd"), Value("p4ssw0rd-9921")}})};
}

// Builds one entry per name, each with two numbers: i = 7 gives "program_7.exe" with {1007,
// 20007}.
MethodReply pidsReply(int names) {
  Map m;
  for (int i = 0; i < names; ++i) {
    m.set(Value("program_" + std::to_string(i) + ".exe"), Value(std::vector<std::int32_t>{1000 + i, 20000 + i}));
  }
  return MethodReply::success(Value(std::move(m)));
}

void BM_SetProxyInfoCallEncodeDecode(benchmark::State& state) {
  // Built outside the loop so that its cost stays out of the timing.
  const MethodCall call = setProxyInfoCall();
  for (auto _ : state) {
    auto bytes = StandardMethodCodec::encodeMethodCall(call);
    auto decoded = StandardMethodCodec::decodeMethodCall(bytes);
    benchmark::DoNotOptimize(decoded);
  }
}
BENCHMARK(BM_SetProxyInfoCallEncodeDecode);

void BM_GetPidsByNamesReplyEncodeDecode(benchmark::State& state) {
  const MethodReply reply = pidsReply(static_cast<int>(state.range(0)));
  std::size_t size = 0;
  for (auto _ : state) {
    auto bytes = StandardMethodCodec::encodeReply(reply);
    size = bytes.size();
    auto decoded = StandardMethodCodec::decodeReply(bytes);
    benchmark::DoNotOptimize(decoded);
  }
  // Every pass encodes the same reply, so the size of the last one holds for all. It is reported
  // after the loop, outside the timed part.
  state.counters["bytes"] = static_cast<double>(size);
}
// The argument arrives as state.range(0), here 500 names.
BENCHMARK(BM_GetPidsByNamesReplyEncodeDecode)->Arg(500);

// Caller → platform thread → test plugin "echo" → reply posted back → caller.
void BM_RoundTripThroughPlatformThread(benchmark::State& state) {
  std::mutex m;
  std::condition_variable cv;
  // One slot is enough because the loop below has a single call in flight. The mutex, condition
  // variable and slot are declared before the host, so they outlive it and its thread can still
  // post during teardown.
  std::function<void()> pending;
  plugin_host::PluginHost host([&](std::function<void()> task) {
    {
      std::lock_guard lock(m);
      pending = std::move(task);
    }
    cv.notify_one();
  });
  if (!host.loadPlugin("host_test_plugin", "HostTestPluginRegister").empty()) {
    state.SkipWithError("host_test_plugin not loadable");
    return;
  }
  plugin_host::MethodInvoker channel(host, "host_test");
  const Value args = setProxyInfoCall().arguments;
  for (auto _ : state) {
    // Needs no lock: the reply callback runs inside task(), on this same thread.
    bool done = false;
    channel.invokeMethod("echo", args, [&done](MethodReply r) {
      benchmark::DoNotOptimize(r);
      done = true;
    });
    while (!done) {
      std::function<void()> task;
      {
        std::unique_lock lock(m);
        // The predicate also covers a task posted before the wait began, whose notification would
        // otherwise be missed.
        cv.wait(lock, [&] { return static_cast<bool>(pending); });
        task = std::move(pending);
        // A moved-from std::function has an unspecified state, so it is emptied explicitly;
        // otherwise the next wait could take it for a new task.
        pending = nullptr;
      }
      // Runs after the lock is released, so the platform thread can post without waiting for the
      // callback.
      task();
    }
  }
}
// This thread sleeps while the platform thread works, so its own CPU time would leave out much of
// the trip; wall-clock time includes it.
BENCHMARK(BM_RoundTripThroughPlatformThread)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
