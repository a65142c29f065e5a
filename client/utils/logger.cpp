#include "utils/logger.h"

#include "utils/log_file.h"

namespace mirel {

const char* logLevelName(LogLevel level) {
  switch (level) {
    case LogLevel::trace: return "TRACE";
    case LogLevel::debug: return "DEBUG";
    case LogLevel::info: return "INFO";
    case LogLevel::warning: return "WARNING";
    case LogLevel::error: return "ERROR";
    case LogLevel::fatal: return "FATAL";
  }
  return "INFO";
}

void Logger::write(LogLevel level, const QString& message) const {
  LogFile* file = file_.load();
  if (!sink_ && !file) return;
  // One record is one line: a message's own line breaks must not start a fake record.
  QString flat = message;
  flat.replace(QLatin1Char('\n'), QLatin1Char(' ')).replace(QLatin1Char('\r'), QLatin1Char(' '));
  const QString line = QString::fromLatin1(logLevelName(level)) + QLatin1Char(' ') + flat;
  if (sink_) sink_(line);
  if (file) file->append(line);
}

void Logger::diagnostic(const QString& line) const {
  if (LogFile* file = file_.load()) file->append(QStringLiteral("STDOUT ") + line);
}

}  // namespace mirel
