#pragma once
// What the process writes to its standard output while a capture lives: descriptor 1 is
// pointed at a temporary file meanwhile.
#include <QByteArray>
#include <QFile>
#include <QString>
#include <QTemporaryFile>

#include <cstdio>
#include <unistd.h>

namespace mirel::testing {

class StdoutCapture {
 public:
  StdoutCapture() {
    _file.open();
    std::fflush(stdout);
    _saved = dup(1);
    dup2(_file.handle(), 1);
  }
  ~StdoutCapture() { stop(); }
  StdoutCapture(const StdoutCapture&) = delete;
  StdoutCapture& operator=(const StdoutCapture&) = delete;

  // Everything written so far (the capture goes on).
  [[nodiscard]] QString text() {
    std::fflush(stdout);
    QFile reader(_file.fileName());
    if (!reader.open(QIODevice::ReadOnly)) return {};
    return QString::fromUtf8(reader.readAll());
  }

 private:
  void stop() {
    if (_saved < 0) return;
    std::fflush(stdout);
    dup2(_saved, 1);
    close(_saved);
    _saved = -1;
  }
  QTemporaryFile _file;
  int _saved = -1;
};

}  // namespace mirel::testing
