// Writes to the store in a loop until killed: every flush stores one generation `n`, a
// protected token, values derived from `n` and a padding whose length changes, so that a
// file cut short or left with an old tail is seen. Prints each generation once its flush
// has completed. The padding runs to hundreds of kilobytes so that a kill can land inside
// a write. Usage: store_crash_writer <folder>
#include "store/key_value_store.h"

#include <nlohmann/json.hpp>

#include <QCoreApplication>

#include <cstdio>
#include <string>

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  if (argc < 2) return 2;
  auto& store = mirel::KeyValueStore::open(QStringLiteral("MirelStorage"), std::filesystem::path(argv[1]));
  const mirel::StoredValue<qint64> generation("n", -1);
  const mirel::StoredValue<QString> token(mirel::keys::kToken, QString(), mirel::Protection::perUser);
  bool lastOk = false;
  QObject::connect(&store, &mirel::KeyValueStore::flushed, [&](bool ok) { lastOk = ok; });
  for (qint64 n = generation.get() + 1;; ++n) {
    generation.set(n);
    token.set(QStringLiteral("tok-%1").arg(n));
    for (int j = 0; j < 20; ++j) store.write("v" + std::to_string(j), n * 1000 + j);
    store.write("pad", std::string(static_cast<std::size_t>((n * 7919) % 400000), 'p'));
    store.flushNow();
    if (lastOk) {
      std::printf("%lld\n", static_cast<long long>(n));
      std::fflush(stdout);
    }
  }
}
