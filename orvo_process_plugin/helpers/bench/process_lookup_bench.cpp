// Process lookup on this machine: one name (a full pass over /proc), and the
// "getPidsByNames" shape with several names, of which one matches; 2,000 names is a long
// program list sent in one call.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <string>
#include <vector>

#include "orvo_process_plugin/helpers.h"

namespace {

// The benchmark's own executable name, so that the lookup finds at least one process.
std::string ownName() { return std::filesystem::read_symlink("/proc/self/exe").filename().string(); }

void BM_FindProcessIdsOneName(benchmark::State& state) {
  const std::string name = ownName();
  std::size_t found = 0;
  for (auto _ : state) {
    auto ids = orvo_process_plugin::helpers::findProcessIds(name);
    found = ids.size();
    benchmark::DoNotOptimize(ids);
  }
  state.counters["found"] = static_cast<double>(found);
}
BENCHMARK(BM_FindProcessIdsOneName)->Unit(benchmark::kMicrosecond);

void BM_GetPidsByNames(benchmark::State& state) {
  std::vector<std::string> names;
  for (int i = 0; i < state.range(0) - 1; ++i) names.push_back("noSuchProgram" + std::to_string(i) + ".exe");
  names.push_back(ownName());
  for (auto _ : state) {
    auto reply = orvo_process_plugin::helpers::getPidsByNames(names);
    benchmark::DoNotOptimize(reply);
  }
  state.counters["names"] = static_cast<double>(names.size());
}
BENCHMARK(BM_GetPidsByNames)->Arg(1)->Arg(10)->Arg(2000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
