/*
 * Reads and switches the program's autostart entry through the platform layer. The calls pass the
 * entry name together with the running program's path, so that an entry of another program under
 * the same name can be recognised; setOn() logs that case as a warning and returns the result to
 * the caller.
 */
#include "services/start_with_system.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>

#include "utils/logger.h"

namespace mirel::start_with_system {
namespace {

std::filesystem::path program() {
  const QString path = QCoreApplication::applicationFilePath();
#ifdef Q_OS_WIN
  // Passed on as wide characters, so a path outside the ANSI code page survives.
  return std::filesystem::path(QDir::toNativeSeparators(path).toStdWString());
#else
  return std::filesystem::path(QFile::encodeName(path).toStdString());
#endif
}

}  // namespace

bool isOn() { return platform::isAutostartOn(kEntryName, program()); }

bool isHeldByOther() {
  return platform::autostartState(kEntryName, program()) == platform::AutostartState::foreign;
}

platform::AutostartResult setOn(bool on) {
  const auto result = on ? platform::enableAutostart(kEntryName, program())
                         : platform::disableAutostart(kEntryName, program());
  if (result == platform::AutostartResult::foreign) {
    log.warning(QStringLiteral("start with the system: another program's entry holds the name; left as it is"));
  } else if (result == platform::AutostartResult::failed) {
    log.error(QStringLiteral("start with the system: the entry could not be %1").arg(on ? "added" : "removed"));
  }
  return result;
}

}  // namespace mirel::start_with_system
