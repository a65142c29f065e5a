#include "utils/logger.h"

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
  if (!sink_) return;
  // One record is one line: a message's own line breaks must not start a fake record.
  QString flat = message;
  flat.replace(QLatin1Char('\n'), QLatin1Char(' ')).replace(QLatin1Char('\r'), QLatin1Char(' '));
  sink_(QString::fromLatin1(logLevelName(level)) + QLatin1Char(' ') + flat);
}

}  // namespace mirel
