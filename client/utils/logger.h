#pragma once
// The application logger `log`: six levels, all of which pass; each record is one line,
// the level then the message. Records go to the log file once the program has opened one
// (and to a sink that tests set to see what was logged).
#include <QString>

#include <atomic>
#include <functional>

namespace mirel {

class LogFile;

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
  // Records, and the diagnostic lines, also go to `file` (not owned; nullptr: no file).
  void setFile(LogFile* file) { file_.store(file); }
  // A diagnostic line that the program writes to its standard output: kept in the file too
  // (a Windows program's standard output reaches nobody). Not a record: the sink does not
  // see it.
  void diagnostic(const QString& line) const;

 private:
  Sink sink_;
  std::atomic<LogFile*> file_{nullptr};
};

// The process-wide logger (ready at static initialisation).
inline Logger log;

}  // namespace mirel
