#pragma once
// The log for support: the application logger's records and the diagnostic lines of the
// standard output, in a file of the application-support folder, so that a Windows program
// without a console still leaves a trace of why something failed. Bounded: the file is
// rotated at a size limit and only a few old files are kept. Scrubbed: credentials never
// reach it. Written on a thread of its own; the caller only queues the line.
#include <QString>

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>

#include "mirel/platform/file_handle.h"

namespace mirel {

// Values and patterns that never reach the log file. Any thread.
class LogScrubber {
 public:
  // `secret` (a token, a password, a code) is replaced wherever it occurs from now on. Very
  // short values are left to the patterns: replacing them everywhere would blank out digits
  // of ordinary text.
  static void hide(const QString& secret);
  // The line with every hidden value and every value of a credential key ("password = x",
  // "\"token\":\"x\"", "code=x", an Authorization or Cookie header) replaced by "***".
  [[nodiscard]] static QString scrub(const QString& line);
};

class LogFile {
 public:
  static constexpr const char* kFileName = "mirel_manager.log";

  struct Limits {
    std::uint64_t fileBytes = 1024 * 1024;  // a file is rotated before it grows past this
    int files = 3;                          // the current file and the rotated ones, at most
  };

  // Appends to `folder`/mirel_manager.log (made on the first line); the older files are
  // mirel_manager.log.1 (the newest) up to mirel_manager.log.<files - 1>.
  explicit LogFile(std::filesystem::path folder, Limits limits);
  explicit LogFile(std::filesystem::path folder) : LogFile(std::move(folder), Limits{}) {}
  // Writes what is queued, then closes.
  ~LogFile();
  LogFile(const LogFile&) = delete;
  LogFile& operator=(const LogFile&) = delete;

  // Queues the line with the time of the call; the writer thread scrubs and writes it. Never
  // waits for the disk.
  void append(const QString& line);
  // Returns once every line queued before the call has been written (or given up on).
  void flush();

  [[nodiscard]] std::filesystem::path path() const { return folder_ / kFileName; }

  // Opens the program's log file in its application-support folder and hands it to `log`.
  // It is never closed (a record may still come from anywhere while the process ends);
  // flush it before the end. nullptr when there is no such folder.
  static LogFile* openForApplication();

 private:
  void run();
  void writeOut(const std::string& bytes);
  void rotate();
  [[nodiscard]] bool openFile();

  const std::filesystem::path folder_;
  const Limits limits_;

  std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable drained_;
  struct Pending {
    qint64 msSinceEpoch;
    QString text;
  };
  std::deque<Pending> queue_;
  std::uint64_t queued_ = 0;   // lines queued so far
  std::uint64_t written_ = 0;  // lines the writer is done with
  std::uint64_t dropped_ = 0;  // lines left out because the writer fell far behind
  bool stop_ = false;
  std::thread writer_;

  // Writer thread only.
  platform::FileHandle file_;
  std::uint64_t size_ = 0;
};

}  // namespace mirel
