#pragma once
// Whole-process figures for the measuring programs (Linux only): time since the process
// started, resident and peak resident memory, and CPU time. The client's measurement and
// the empty-window reference measure with this same code.
#include <QCoreApplication>
#include <QEvent>
#include <QObject>
#include <QTimer>

#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <functional>
#include <initializer_list>
#include <sstream>
#include <string>

namespace mirel::probe {

// Seconds since boot at which this process started.
inline double processStartSinceBoot() {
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

inline double nowSinceBoot() {
  timespec ts{};
  clock_gettime(CLOCK_BOOTTIME, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

inline double sinceStartMs() { return (nowSinceBoot() - processStartSinceBoot()) * 1000.0; }

// A field of /proc/self/status in kB ("VmRSS", "VmHWM"); -1 when missing.
inline long statusKb(const char* field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  const std::string key = std::string(field) + ":";
  while (std::getline(in, line)) {
    if (line.rfind(key, 0) == 0) return std::stol(line.substr(key.size()));
  }
  return -1;
}
inline double residentMb() { return static_cast<double>(statusKb("VmRSS")) / 1024.0; }
inline double peakResidentMb() { return static_cast<double>(statusKb("VmHWM")) / 1024.0; }

// Fields of /proc/self/smaps_rollup added up, in MB.
inline double rollupMb(std::initializer_list<const char*> fields) {
  std::ifstream in("/proc/self/smaps_rollup");
  std::string line;
  long kb = 0;
  while (std::getline(in, line)) {
    for (const char* field : fields)
      if (line.rfind(std::string(field) + ":", 0) == 0) kb += std::stol(line.substr(line.find(':') + 1));
  }
  return static_cast<double>(kb) / 1024.0;
}
// Pages mapped by this process alone (private clean and dirty). Clean pages of a file count
// here only while no other process maps that file: a library's pages move between private and
// shared with whatever else runs on the machine.
inline double privateMb() { return rollupMb({"Private_Clean", "Private_Dirty"}); }
// Anonymous memory: what this process wrote (heap, decoded pictures, relocated data), whatever
// else runs; file pages it only read (code, fonts) are not in it.
inline double anonymousMb() { return rollupMb({"Anonymous"}); }

// User plus system CPU time of the whole process (all threads), in seconds.
inline double cpuSeconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// When MIREL_MEASURE_SMAPS names a folder, copies /proc/self/smaps there as
// <program>.smaps, so the two programs' mappings can be compared page by page.
inline void dumpMappings() {
  const char* folder = std::getenv("MIREL_MEASURE_SMAPS");
  if (!folder || !*folder) return;
  std::ifstream in("/proc/self/smaps");
  std::ofstream out(std::string(folder) + "/" + program_invocation_short_name + ".smaps");
  out << in.rdbuf();
}

inline void print(const char* name, double value) {
  std::printf("%s %.1f\n", name, value);
  std::fflush(stdout);
}

// Calls `then` once the watched window's first frame has been drawn (the paint event comes
// before drawing: the time is taken on the next turn of the event loop).
class FirstFrame : public QObject {
 public:
  explicit FirstFrame(std::function<void()> then) : _then(std::move(then)) {}
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (event->type() == QEvent::Paint && !_seen) {
      _seen = true;
      QTimer::singleShot(0, this, [this] { _then(); });
    }
    return QObject::eventFilter(watched, event);
  }

 private:
  std::function<void()> _then;
  bool _seen = false;
};

// The start-up figures both programs print: first frame, then resident memory 500 ms later
// (the splash shows for 1500 ms), then exit.
inline void reportStartupAndExit() {
  print("startup_ms", sinceStartMs());
  QTimer::singleShot(500, [] {
    print("rss_mb", residentMb());
    print("peak_mb", peakResidentMb());
    print("private_mb", privateMb());
    print("anonymous_mb", anonymousMb());
    dumpMappings();
    QCoreApplication::exit(0);
  });
}

}  // namespace mirel::probe
