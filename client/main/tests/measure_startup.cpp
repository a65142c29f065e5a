// Start-up measurement: runs the client's own start-up and prints the time from process
// start (/proc/self/stat starttime) to the window's first painted frame, and the resident
// memory while the splash is shown. Linux only; one run per process. The empty-window
// reference (client/tools) measures with the same probe.
#include "main/app_window.h"
#include "main/startup.h"
#include "tools/startup_probe.h"

int main(int argc, char** argv) {
  // Stages: loading and linking the program (until main), start-up until the window exists.
  mirel::probe::print("main_ms", mirel::probe::sinceStartMs());
  mirel::probe::FirstFrame probe(mirel::probe::reportStartupAndExit);
  mirel::StartupObserver observer;
  observer.windowCreated = [&probe](mirel::AppWindow& window) {
    mirel::probe::print("window_ms", mirel::probe::sinceStartMs());
    window.installEventFilter(&probe);
  };
  return mirel::runMirelManager(argc, argv, observer);
}
