// Page measurements of the client's own start-up (Linux only; one per process):
//   measure_pages login          without a session: the memory once the login page shows
//   measure_pages main <token>   with a stored session: how long the UI thread works to show
//                                the main page the first time, in CPU time of that thread and
//                                in wall time: from the route's opening to its first frame (the
//                                loading view), and from the answer with the lines to the first
//                                frame of the working layout (line page, panel, status ball)
// The login figures are taken 500 ms after the page's first frame, as the empty-window
// reference takes its own after its first frame (tools/startup_probe.h).
#include <QApplication>
#include <QPointer>
#include <QTimer>

#include <cstdio>
#include <cstring>
#include <memory>

#include <time.h>

#include "main/app_window.h"
#include "main/startup.h"
#include "pages/connect_state/connect_state_widget.h"
#include "pages/main/main_controller.h"
#include "pages/main/main_page.h"
#include "routes/route_host.h"
#include "routes/route_names.h"
#include "services/user_service.h"
#include "tools/startup_probe.h"

namespace {

using mirel::probe::print;

double threadCpuMs() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return double(ts.tv_sec) * 1000.0 + double(ts.tv_nsec) / 1e6;
}

double wallMs() { return mirel::probe::nowSinceBoot() * 1000.0; }

// Ends the run with an error when the page never came.
void giveUpAfter(int ms, const char* why) {
  QTimer::singleShot(ms, [why] {
    std::fprintf(stderr, "measure_pages: %s\n", why);
    std::fflush(stderr);
    std::_Exit(1);  // no static teardown under a running application
  });
}

}  // namespace

int main(int argc, char** argv) {
  const bool login = argc >= 2 && std::strcmp(argv[1], "login") == 0;
  const bool main = argc >= 3 && std::strcmp(argv[1], "main") == 0;
  if (!login && !main) {
    std::fprintf(stderr, "usage: %s login | main <session token>\n", argv[0]);
    return 2;
  }
  const QString token = main ? QString::fromLocal8Bit(argv[2]) : QString();

  // The UI thread's CPU clock and the wall clock, read by a timer that ticks whenever the
  // thread is free: the last reading before the main route opens is where its work begins.
  struct Tick {
    double cpu = 0;
    double wall = 0;
  };
  auto last = std::make_shared<Tick>();
  mirel::StartupObserver observer;
  observer.windowCreated = [&](mirel::AppWindow& window) {
    if (main) mirel::UserService::to().setToken(token);
    mirel::RouteHost* host = window.routeHost();
    QObject::connect(host, &mirel::RouteHost::routeChanged, host, [host, last, login, main](const QString& route) {
      if (login && route == mirel::routes::kLogin) {
        mirel::probe::FirstFrame* probe = new mirel::probe::FirstFrame([] {
          QTimer::singleShot(500, [] {
            print("login_rss_mb", mirel::probe::residentMb());
            print("login_private_mb", mirel::probe::privateMb());
            print("login_anonymous_mb", mirel::probe::anonymousMb());
            print("login_peak_mb", mirel::probe::peakResidentMb());
            mirel::probe::dumpMappings();
            QCoreApplication::exit(0);
          });
        });
        host->currentPage()->installEventFilter(probe);
      }
      if (main && route == mirel::routes::kMain) {
        const Tick start = *last;
        auto* page = qobject_cast<mirel::MainPage*>(host->currentPage());
        if (!page) return;
        QObject::connect(page, &mirel::MainPage::firstFrameDrawn, page, [start] {
          print("main_open_cpu_ms", threadCpuMs() - start.cpu);
          print("main_open_wall_ms", wallMs() - start.wall);
        });
        mirel::MainController* controller = mirel::MainController::find();
        if (!controller) return;
        // Connected after the page's own handler: the working layout exists when this runs.
        QObject::connect(controller, &mirel::MainController::linesLoadedChanged, page, [page, last](bool loaded) {
          if (!loaded || !page->connectPanel()) return;
          const Tick start = *last;
          auto* probe = new mirel::probe::FirstFrame([start] {
            print("main_working_cpu_ms", threadCpuMs() - start.cpu);
            print("main_working_wall_ms", wallMs() - start.wall);
            QCoreApplication::exit(0);
          });
          page->connectPanel()->installEventFilter(probe);
        });
      }
    });
  };

  QTimer::singleShot(0, [last] {
    auto* ticker = new QTimer;
    QObject::connect(ticker, &QTimer::timeout, [last] { *last = {threadCpuMs(), wallMs()}; });
    ticker->start(1);
    giveUpAfter(30000, "the page did not show");
  });

  int clientArgc = 1;
  return mirel::runMirelManager(clientArgc, argv, observer);
}
