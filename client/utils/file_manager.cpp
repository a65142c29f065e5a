/*
 * Locates the icon folder, creating it on demand, and builds icon file paths inside it.
 */
#include "utils/file_manager.h"

#include <QDir>

#include "mirel/platform/folders.h"
#include "plugins/orvo_process_plugin.h"

namespace mirel {

FileManager& FileManager::instance() {
  static FileManager shared;
  return shared;
}

QString FileManager::getAppsIconDic() const {
  const std::filesystem::path root = platform::applicationSupportFolder();
  if (root.empty()) return {};
  // The path travels as UTF-8, so names outside the local code page survive. The cast below is
  // needed because fromUtf8 is handed plain char data, not char8_t.
  const std::u8string utf8 = (root / "appsIconDic").u8string();
  const QString folder = QDir::toNativeSeparators(
      QString::fromUtf8(reinterpret_cast<const char*>(utf8.data()), static_cast<qsizetype>(utf8.size())));
  if (!QDir(folder).exists()) {
    writeStdoutLine(QStringLiteral("path:") + folder);
    QDir().mkpath(folder);
  }
  return folder;
}

QString FileManager::iconPathFor(const QString& folder, const QString& appName) {
  return folder + QDir::separator() + appName + QStringLiteral("_icon.png");
}

}  // namespace mirel
