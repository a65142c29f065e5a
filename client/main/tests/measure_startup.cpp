// Start-up measurement: runs the client's own start-up and prints the time from process
// start (/proc/self/stat starttime) to the window's first painted frame, and the resident
// memory (VmRSS) while the splash is shown. Linux only; one run per process.
#include <QCoreApplication>
#include <QEvent>
#include <QTimer>

#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <fstream>
#include <sstream>
#include <string>

#include "main/app_window.h"
#include "main/startup.h"

namespace {

// Seconds since boot at which this process started.
double processStartSinceBoot() {
  std::ifstream in("/proc/self/stat");
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The command name may hold spaces: fields are counted after its closing parenthesis.
  const auto close = all.rfind(')');
  std::istringstream rest(all.substr(close + 2));
  std::string field;
  // Fields 3..22 follow; starttime is field 22.
  for (int i = 3; i <= 22 && rest >> field; ++i) {
    if (i == 22) return std::stod(field) / static_cast<double>(sysconf(_SC_CLK_TCK));
  }
  return 0.0;
}

double nowSinceBoot() {
  timespec ts{};
  clock_gettime(CLOCK_BOOTTIME, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

double sinceStartMs() { return (nowSinceBoot() - processStartSinceBoot()) * 1000.0; }

long residentKb() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

class FirstFrame : public QObject {
 public:
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (event->type() == QEvent::Paint && !seen_) {
      seen_ = true;
      // The paint event comes before drawing: take the time once this frame is done.
      QTimer::singleShot(0, this, [] {
        std::printf("startup_ms %.1f\n", sinceStartMs());
        std::fflush(stdout);
        // The splash shows for 1500 ms; measure memory while it is up.
        QTimer::singleShot(500, [] {
          std::printf("rss_mb %.1f\n", static_cast<double>(residentKb()) / 1024.0);
          std::fflush(stdout);
          QCoreApplication::exit(0);
        });
      });
    }
    return QObject::eventFilter(watched, event);
  }

 private:
  bool seen_ = false;
};

}  // namespace

int main(int argc, char** argv) {
  // Stages: loading and linking the program (until main), start-up until the window exists.
  std::printf("main_ms %.1f\n", sinceStartMs());
  FirstFrame probe;
  mirel::StartupObserver observer;
  observer.windowCreated = [&probe](mirel::AppWindow& window) {
    std::printf("window_ms %.1f\n", sinceStartMs());
    window.installEventFilter(&probe);
  };
  return mirel::runMirelManager(argc, argv, observer);
}
