// Measures a large drop on the window: N program files (hard links to one test program
// with an icon), N shortcuts, and N files that are not programs, each dropped at once on a
// window that shows the proxy settings page, through the real per-process plugin.
// Prints, per kind: the time until the list holds the result, and the longest time the
// event loop went without running a 5 ms timer (how long the window could not repaint),
// beside the same figure for an idle empty Qt window in the same run.
//   drop_measure [count]   (default 1000)
#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QMimeData>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <QUrl>

#include <cstdio>
#include <unistd.h>

#include "binding/service_locator.h"
#include "lnk_writer.h"
#include "pages/proxy_setting/file_drop_catcher.h"
#include "pages/proxy_setting/proxy_setting_page.h"
#include "plugins/native_host.h"
#include "store/key_value_store.h"
#include "utils/overlay_layer.h"
#include "utils/pe_util.h"
#include "utils/toast_loading_util.h"

namespace {

using namespace mirel;

// The longest gap between ticks of a 5 ms timer while `until` is false.
struct Stall {
  qint64 elapsedMs = 0;
  qint64 longestGapMs = 0;
};

Stall measure(const std::function<void()>& start, const std::function<bool()>& until, int timeoutMs) {
  QElapsedTimer clock;
  QElapsedTimer sinceTick;
  qint64 longest = 0;
  QTimer tick;
  tick.setInterval(5);
  QObject::connect(&tick, &QTimer::timeout, [&] {
    longest = std::max(longest, sinceTick.restart());
  });
  clock.start();
  sinceTick.start();
  tick.start();
  start();
  const bool done = QTest::qWaitFor(until, timeoutMs);
  longest = std::max(longest, sinceTick.elapsed());
  tick.stop();
  if (!done) std::printf("  (did not finish within %d ms)\n", timeoutMs);
  return {clock.elapsed(), longest};
}

void dropOn(QWidget* target, const QStringList& paths) {
  QMimeData mime;
  QList<QUrl> urls;
  for (const QString& p : paths) urls << QUrl::fromLocalFile(p);
  mime.setUrls(urls);
  // As the platform does: the drag enters (choosing the target), then the files are let go.
  QDragEnterEvent enter(target->rect().center(), Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
  QApplication::sendEvent(target, &enter);
  QDropEvent drop(QPointF(target->rect().center()), Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
  QApplication::sendEvent(target, &drop);
}

class CountingToasts : public OverlayPresenter {
 public:
  void showToast(const QString&, ToastType) override { ++count; }
  void showLoading() override {}
  void closeLoadingGroup() override {}
  int count = 0;
};

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);
  const int count = argc > 1 ? std::atoi(argv[1]) : 1000;

  QTemporaryDir dir;
  qputenv("XDG_DATA_HOME", dir.filePath(QStringLiteral("data")).toUtf8());
  QDir().mkpath(dir.filePath(QStringLiteral("data")));
  QDir().mkpath(dir.filePath(QStringLiteral("docs")));
  QDir().mkpath(dir.filePath(QStringLiteral("files")));
  KeyValueStore::open(QStringLiteral("MirelStorage"), std::filesystem::path(dir.filePath(QStringLiteral("docs")).toStdString()));
  auto& host = ServiceLocator::put(std::make_unique<NativePluginHost>());
  if (!host.loadProcessPlugin().isEmpty()) {
    std::printf("per-process plugin not loaded\n");
    return 1;
  }
  CountingToasts toasts;
  ToastLoadingUtil::setPresenter(&toasts);

  const QString source = QStringLiteral(MIREL_TEST_PROGRAMS_DIR "/icon_full.exe");
  QStringList programs, shortcuts, others;
  for (int i = 0; i < count; ++i) {
    const QString program = dir.filePath(QStringLiteral("files/program%1.exe").arg(i, 4, 10, QLatin1Char('0')));
    if (::link(source.toLocal8Bit().constData(), program.toLocal8Bit().constData()) != 0) QFile::copy(source, program);
    programs << program;
    const QString target = dir.filePath(QStringLiteral("files/target%1.exe").arg(i, 4, 10, QLatin1Char('0')));
    if (::link(source.toLocal8Bit().constData(), target.toLocal8Bit().constData()) != 0) QFile::copy(source, target);
    orvo_helpers_test::LnkSpec spec;
    spec.idList = true;
    spec.localBase = target.toStdString();
    const auto bytes = orvo_helpers_test::buildLnk(spec);
    QFile link(dir.filePath(QStringLiteral("files/link%1.lnk").arg(i, 4, 10, QLatin1Char('0'))));
    link.open(QIODevice::WriteOnly);
    link.write(reinterpret_cast<const char*>(bytes.data()), static_cast<qint64>(bytes.size()));
    shortcuts << link.fileName();
    others << dir.filePath(QStringLiteral("files/readme%1.txt").arg(i));
  }

  // The baseline: an idle empty window.
  QWidget empty;
  empty.resize(1280, 900);
  empty.show();
  if (!QTest::qWaitForWindowExposed(&empty)) {
    std::fprintf(stderr, "the empty window was never shown\n");
    return 1;
  }
  QElapsedTimer idle;
  idle.start();
  const Stall baseline = measure([] {}, [&] { return idle.elapsed() >= 2000; }, 5000);
  empty.hide();

  QWidget window;
  window.resize(1280, 900);
  auto* controller = new ProxySettingController(&window);
  controller->onInit();
  controller->setProxyType(false);
  auto* page = new ProxySettingPage(controller, &window);
  page->setGeometry(0, 0, 1000, 900);
  new FileDropCatcher(&window);
  window.show();
  if (!QTest::qWaitForWindowExposed(&window)) {
    std::fprintf(stderr, "the page's window was never shown\n");
    return 1;
  }

  std::printf("drop of %d files each, offscreen, real plugin\n", count);
  std::printf("%-22s %12s %22s\n", "kind", "total ms", "longest stall ms");
  std::printf("%-22s %12s %22lld\n", "idle empty window", "-", static_cast<long long>(baseline.longestGapMs));

  const Stall p = measure([&] { dropOn(page, programs); },
                          [&] { return controller->apps().size() == count; }, 600000);
  std::printf("%-22s %12lld %22lld\n", "program files", static_cast<long long>(p.elapsedMs),
              static_cast<long long>(p.longestGapMs));

  const Stall s = measure([&] { dropOn(page, shortcuts); },
                          [&] { return controller->apps().size() == 2 * count; }, 600000);
  std::printf("%-22s %12lld %22lld\n", "shortcuts", static_cast<long long>(s.elapsedMs),
              static_cast<long long>(s.longestGapMs));

  // The toasts go to the window's real overlay layer for this one.
  auto* overlays = new OverlayLayer(&window);
  overlays->install();
  bool othersDone = false;
  QObject::connect(controller, &ProxySettingController::appsChanged, [&] { othersDone = true; });
  const Stall o = measure([&] { dropOn(page, others); }, [&] { return othersDone; }, 600000);
  std::printf("%-22s %12lld %22lld\n", "not programs", static_cast<long long>(o.elapsedMs),
              static_cast<long long>(o.longestGapMs));
  std::printf("list: %lld entries, saved text %lld bytes\n", static_cast<long long>(controller->apps().size()),
              static_cast<long long>(StoredValue<QString>(keys::kQuelloApps, QString()).get().size()));

  ToastLoadingUtil::setPresenter(nullptr);
  // The host and its platform thread go before the application object, as in the program.
  ServiceLocator::reset();
  return 0;
}
