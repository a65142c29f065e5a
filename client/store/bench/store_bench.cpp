// Cost of writes to a store of 100 keys.
//   UiThreadWriteAndFlush100Keys: what the UI thread spends on one write plus its flush
//     (the write, and the end of the turn that hands the flush on), with the file work
//     finished outside the timed part.
//   WriteAndFlushToDisk100Keys: one write until its flush is on disk (main file under its
//     lock, then the backup synced), wherever that work runs.
#include "store/key_value_store.h"

#include <nlohmann/json.hpp>
#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QTemporaryDir>

#include <string>

namespace {

mirel::KeyValueStore& openWith100Keys(const QTemporaryDir& dir) {
  auto& store = mirel::KeyValueStore::open(QStringLiteral("MirelStorage"), dir.path().toStdString());
  for (int i = 0; i < 100; ++i) {
    store.write("key" + std::to_string(i), "value of key " + std::to_string(i) + " with some length");
  }
  store.flushNow();
  return store;
}

// One write per iteration to a store of 100 keys; `afterWrite` is the rest of the timed work.
template <class AfterWrite>
void writeAndFlush(benchmark::State& state, AfterWrite afterWrite) {
  QTemporaryDir dir;
  auto& store = openWith100Keys(dir);
  bool ok = true;
  QObject::connect(&store, &mirel::KeyValueStore::flushed, [&](bool flushedOk) { ok = ok && flushedOk; });
  std::int64_t n = 0;
  for (auto _ : state) {
    store.write("key" + std::to_string(n % 100), n);
    afterWrite(store);
    ++n;
  }
  if (!ok) state.SkipWithError("a flush failed");
  mirel::KeyValueStore::closeForTests();
}

void UiThreadWriteAndFlush100Keys(benchmark::State& state) {
  writeAndFlush(state, [&state](mirel::KeyValueStore& store) {
    // The end of the turn: the queued flush request (and any earlier flush's signal).
    QCoreApplication::sendPostedEvents();
    state.PauseTiming();
    store.flushNow();  // the disk work, off the clock
    state.ResumeTiming();
  });
}
BENCHMARK(UiThreadWriteAndFlush100Keys)->Unit(benchmark::kMicrosecond);

void WriteAndFlushToDisk100Keys(benchmark::State& state) {
  writeAndFlush(state, [](mirel::KeyValueStore& store) { store.flushNow(); });
}
BENCHMARK(WriteAndFlushToDisk100Keys)->Unit(benchmark::kMicrosecond);

void Read100Keys(benchmark::State& state) {
  QTemporaryDir dir;
  auto& store = mirel::KeyValueStore::open(QStringLiteral("MirelStorage"), dir.path().toStdString());
  for (int i = 0; i < 100; ++i) store.write("key" + std::to_string(i), i);
  store.flushNow();
  const mirel::StoredValue<qint64> value("key42", 0);
  for (auto _ : state) benchmark::DoNotOptimize(value.get());
  mirel::KeyValueStore::closeForTests();
}
BENCHMARK(Read100Keys);

}  // namespace

int main(int argc, char** argv) {
  // Flush requests and results travel as queued calls on this thread's event queue.
  QCoreApplication app(argc, argv);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
