#pragma once
// What the per-application list's tests share: a fresh store and application-support
// folder, the real per-process plugin loaded by the real native host (registered as the
// program registers it), the toasts and log lines of the run, and real files to drop:
// Windows programs with and without an icon resource and shortcuts to them.
#include <QDir>
#include <QFile>
#include <QImageReader>
#include <QStringList>
#include <QTemporaryDir>
#include <QTest>

#include <gtest/gtest.h>

#include <filesystem>

#include "binding/service_locator.h"
#include "lnk_writer.h"
#include "mirel/platform/folders.h"
#include "mirel/platform/outside_file.h"
#include "plugins/native_host.h"
#include "store/key_value_store.h"
#include "utils/file_manager.h"
#include "utils/logger.h"
#include "utils/pe_util.h"
#include "utils/toast_loading_util.h"

// Readable failure messages for texts and lists of texts.
inline void PrintTo(const QString& text, std::ostream* os) { *os << '"' << text.toStdString() << '"'; }
inline void PrintTo(const QStringList& list, std::ostream* os) {
  *os << '{';
  for (const QString& text : list) *os << " \"" << text.toStdString() << '"';
  *os << " }";
}

namespace mirel::testing {

class RecordingToasts : public OverlayPresenter {
 public:
  void showToast(const QString& message, ToastType type) override { toasts.append({message, type}); }
  void showLoading() override {}
  void closeLoadingGroup() override {}
  QList<QPair<QString, ToastType>> toasts;
};

class AppsFixture {
 public:
  AppsFixture() {
    EXPECT_TRUE(dir.isValid());
    // The icon folder lives in the application-support folder, made under the per-user data root.
    platform::setDataRootForTests(platform::pathFromUtf8(dir.filePath(QStringLiteral("data")).toStdString()));
    QDir().mkpath(dir.filePath(QStringLiteral("data")));
    QDir().mkpath(dir.filePath(QStringLiteral("files")));
    QDir().mkpath(dir.filePath(QStringLiteral("docs")));
    KeyValueStore::closeForTests();
    KeyValueStore::open(QStringLiteral("MirelStorage"), std::filesystem::path(dir.filePath(QStringLiteral("docs")).toStdString()));
    ServiceLocator::reset();
    auto& host = ServiceLocator::put(std::make_unique<NativePluginHost>());
    EXPECT_EQ(host.loadProcessPlugin(), QString());
    PEUtil::resetForTests();
    ToastLoadingUtil::setPresenter(&toasts);
    log.setSink([this](const QString& line) { logLines.append(line); });
  }
  ~AppsFixture() {
    platform::setDataRootForTests({});
    log.setSink({});
    ToastLoadingUtil::setPresenter(nullptr);
    PEUtil::resetForTests();
    ServiceLocator::reset();
    KeyValueStore::closeForTests();
  }

  [[nodiscard]] static QString savedText() { return StoredValue<QString>(keys::kQuelloApps, QString()).get(); }
  static void setSavedText(const QString& text) { StoredValue<QString>(keys::kQuelloApps, QString()).set(text); }
  [[nodiscard]] static QString iconFolder() { return FileManager::instance().getAppsIconDic(); }

  // A copy of one of the test programs (icon_full, icon_noicon, ...) under `name`.
  [[nodiscard]] QString program(const QString& name, const QString& from = QStringLiteral("icon_full")) const {
    const QString source = QStringLiteral(MIREL_TEST_PROGRAMS_DIR "/") + from + QStringLiteral(".exe");
    const QString target = filePath(name);
    QDir().mkpath(QFileInfo(target).absolutePath());
    QFile::remove(target);
    EXPECT_TRUE(QFile::copy(source, target)) << source.toStdString();
    return target;
  }
  // A Windows shortcut at `name` whose target is `target`.
  [[nodiscard]] QString shortcut(const QString& name, const QString& target) const {
    orvo_helpers_test::LnkSpec spec;
    spec.idList = true;
    spec.localBase = target.toStdString();
    const auto bytes = orvo_helpers_test::buildLnk(spec);
    const QString path = filePath(name);
    QFile file(path);
    EXPECT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(reinterpret_cast<const char*>(bytes.data()), static_cast<qint64>(bytes.size()));
    return path;
  }
  [[nodiscard]] QString filePath(const QString& name) const {
    return dir.filePath(QStringLiteral("files/") + name);
  }

  // Drops the paths and waits until the drop has been handled; its result.
  static bool drop(const QStringList& paths, int timeoutMs = 20000) {
    std::optional<bool> result;
    QObject context;
    PEUtil::dropApplication(paths, &context, [&](bool r) { result = r; });
    EXPECT_TRUE(QTest::qWaitFor([&] { return result.has_value(); }, timeoutMs));
    return result.value_or(false);
  }

  // True when the file's content is an icon image (whatever its name says).
  [[nodiscard]] static bool holdsIcon(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) return false;
    const QByteArray head = file.read(6);
    if (head != QByteArray("\0\0\1\0\1\0", 6)) return false;
    QImageReader reader(path);
    reader.setDecideFormatFromContent(true);
    return reader.format() == "ico" && !reader.read().isNull();
  }

  QTemporaryDir dir;
  RecordingToasts toasts;
  QStringList logLines;
};

}  // namespace mirel::testing
