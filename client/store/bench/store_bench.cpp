// Cost of one write plus its flush (main file under its lock, then the backup synced to
// disk) for a store of 100 keys.
#include "store/key_value_store.h"

#include <benchmark/benchmark.h>

#include <QTemporaryDir>

#include <string>

namespace {

void WriteAndFlush100Keys(benchmark::State& state) {
  QTemporaryDir dir;
  auto& store = mirel::KeyValueStore::open(QStringLiteral("MirelStorage"), dir.path().toStdString());
  for (int i = 0; i < 100; ++i) {
    store.write("key" + std::to_string(i), "value of key " + std::to_string(i) + " with some length");
  }
  store.flushNow();
  bool ok = true;
  QObject::connect(&store, &mirel::KeyValueStore::flushed, [&](bool flushedOk) { ok = ok && flushedOk; });
  std::int64_t n = 0;
  for (auto _ : state) {
    store.write("key" + std::to_string(n % 100), n);
    store.flushNow();
    ++n;
  }
  if (!ok) state.SkipWithError("a flush failed");
  mirel::KeyValueStore::closeForTests();
}
BENCHMARK(WriteAndFlush100Keys)->Unit(benchmark::kMicrosecond);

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

BENCHMARK_MAIN();
