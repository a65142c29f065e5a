#pragma once
// The application logger `log`: six levels, all of which pass; each record is one line,
// the level then the message. No output is configured, so records go nowhere unless a
// sink is set (tests set one to see what was logged).
#include <QString>

#include <functional>

namespace mirel {

enum class LogLevel { trace, debug, info, warning, error, fatal };

[[nodiscard]] const char* logLevelName(LogLevel level);

class Logger {
 public:
  using Sink = std::function<void(const QString& line)>;

  void trace(const QString& message) const { write(LogLevel::trace, message); }
  void debug(const QString& message) const { write(LogLevel::debug, message); }
  void info(const QString& message) const { write(LogLevel::info, message); }
  void warning(const QString& message) const { write(LogLevel::warning, message); }
  void error(const QString& message) const { write(LogLevel::error, message); }
  void fatal(const QString& message) const { write(LogLevel::fatal, message); }

  void write(LogLevel level, const QString& message) const;
  // Replaces the output; an empty sink writes nowhere (the default).
  void setSink(Sink sink) { sink_ = std::move(sink); }

 private:
  Sink sink_;
};

// The process-wide logger (ready at static initialisation).
inline Logger log;

}  // namespace mirel
