// Reading and comparing version texts of growing length: the time per character should
// stay flat (linear work), also for texts a broken or hostile answer could carry.
#include "utils/version_checker_semver.h"

#include <benchmark/benchmark.h>

#include <string>

namespace {

// "1.0.0-" followed by identifiers "a1." ... up to about `length` characters.
std::string longPreRelease(size_t length) {
  std::string text = "1.0.0-";
  while (text.size() < length) text += "a1.";
  text += "z";
  return text;
}

std::string longNumber(size_t length) { return std::string(length, '9') + ".0.0"; }

// A text that fails only at its last character.
std::string failingAtEnd(size_t length) { return std::string(length, '1') + "."; }

void BM_ParseLongPreRelease(benchmark::State& state) {
  const std::string text = longPreRelease(static_cast<size_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(mirel::SemanticVersion::parse(std::string_view(text)));
  state.SetComplexityN(state.range(0));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

void BM_ParseLongNumber(benchmark::State& state) {
  const std::string text = longNumber(static_cast<size_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(mirel::SemanticVersion::parse(std::string_view(text)));
  state.SetComplexityN(state.range(0));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

void BM_RejectAtTheEnd(benchmark::State& state) {
  const std::string text = failingAtEnd(static_cast<size_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(mirel::SemanticVersion::parse(std::string_view(text)));
  state.SetComplexityN(state.range(0));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

void BM_CompareLongPreReleases(benchmark::State& state) {
  // Equal up to the last identifier: the comparison walks all of both.
  const std::string base = longPreRelease(static_cast<size_t>(state.range(0)));
  const auto a = mirel::SemanticVersion::parse(std::string_view(base));
  const auto b = mirel::SemanticVersion::parse(std::string_view(base.substr(0, base.size() - 1) + "y"));
  for (auto _ : state) benchmark::DoNotOptimize(*a < *b);
  state.SetComplexityN(state.range(0));
}

}  // namespace

BENCHMARK(BM_ParseLongPreRelease)->RangeMultiplier(10)->Range(100, 1'000'000)->Complexity(benchmark::oN);
BENCHMARK(BM_ParseLongNumber)->RangeMultiplier(10)->Range(100, 1'000'000)->Complexity(benchmark::oN);
BENCHMARK(BM_RejectAtTheEnd)->RangeMultiplier(10)->Range(100, 1'000'000)->Complexity(benchmark::oN);
BENCHMARK(BM_CompareLongPreReleases)->RangeMultiplier(10)->Range(100, 1'000'000)->Complexity(benchmark::oN);

BENCHMARK_MAIN();
