// Cost of getting a large background's pixels at its own size: decoding its lossless WebP
// file, against unpacking the pixels the build packed for it.
#include <QFile>
#include <QGuiApplication>

#include <benchmark/benchmark.h>

#include "pages/widgets/picture_codec.h"

namespace {

// Gives an empty array when the resource cannot be opened, which the benchmarks notice through an
// empty picture size.
QByteArray resource(const char* file) {
  QFile in(QStringLiteral(":/images/") + QString::fromLatin1(file));
  return in.open(QIODevice::ReadOnly) ? in.readAll() : QByteArray();
}

// Reads the file before the timed loop, so only decoding is measured; asking for the file's own
// size keeps scaling out of the figure.
void decodeWebpFile(benchmark::State& state, const char* name) {
  const QByteArray webp = resource((std::string(name) + ".webp").c_str());
  const QSize size = mirel::webpSize(webp);
  // Execution continues after this call, but the loop below then runs no iterations.
  if (size.isEmpty()) state.SkipWithError("picture missing");
  for (auto _ : state) benchmark::DoNotOptimize(mirel::decodeWebp(webp, size));
}

void unpackPixelsFile(benchmark::State& state, const char* name) {
  const QByteArray packed = resource((std::string(name) + ".pixels").c_str());
  if (mirel::packedSize(packed).isEmpty()) state.SkipWithError("packed pixels missing");
  for (auto _ : state) benchmark::DoNotOptimize(mirel::unpackPixels(packed));
}

// Each picture is registered in both forms with the same unit, so neighbouring results compare
// directly.
BENCHMARK_CAPTURE(decodeWebpFile, splash_1280x820, "bg_splash")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(unpackPixelsFile, splash_1280x820, "bg_splash")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(decodeWebpFile, panel_530x820, "connect_state_background")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(unpackPixelsFile, panel_530x820, "connect_state_background")->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  // Must come before the application object, which picks its platform plugin on construction;
  // offscreen needs no display.
  qputenv("QT_QPA_PLATFORM", "offscreen");
  QGuiApplication app(argc, argv);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
