// What a record costs the thread that logs it: with the log file (scrubbed, stamped and
// queued for the writer thread) beside the same record formatted for a sink only, the
// logger's cost before there was a file. The disk is never waited for on the caller's side.
#include "utils/log_file.h"
#include "utils/logger.h"

#include <QTemporaryDir>

#include <benchmark/benchmark.h>

#include <chrono>

#include "mirel/platform/outside_file.h"

namespace {

const QString kRecord = QStringLiteral("connection start failed: the tunnel component answered: line unreachable: "
                                       "connection refused");

// Records are logged in bursts of this many, and only the burst is timed: the writer then
// catches up untimed, so that no record is left out for a full queue (which would cost less).
constexpr int kBurst = 1000;

void BM_RecordToSinkOnly(benchmark::State& state) {
  mirel::Logger logger;
  qsizetype bytes = 0;
  logger.setSink([&bytes](const QString& line) { bytes += line.size(); });
  for (auto _ : state) {
    for (int i = 0; i < kBurst; ++i) logger.error(kRecord);
  }
  benchmark::DoNotOptimize(bytes);
  state.SetItemsProcessed(state.iterations() * kBurst);
}

void BM_RecordToLogFile(benchmark::State& state) {
  QTemporaryDir dir;
  // Large files so that the run measures appending, with a rotation now and then.
  mirel::LogFile file(mirel::platform::pathFromUtf8(dir.path().toStdString()), {8u << 20, 2});
  mirel::Logger logger;
  logger.setFile(&file);
  for (auto _ : state) {
    const auto begin = std::chrono::steady_clock::now();
    for (int i = 0; i < kBurst; ++i) logger.error(kRecord);
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count());
    file.flush();
  }
  logger.setFile(nullptr);
  state.SetItemsProcessed(state.iterations() * kBurst);
}

}  // namespace

BENCHMARK(BM_RecordToSinkOnly);
BENCHMARK(BM_RecordToLogFile)->UseManualTime();
BENCHMARK_MAIN();
