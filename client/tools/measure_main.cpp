// Main-page measurement: runs the client's own start-up with a session already stored,
// waits until the main page lists all lines of the account, and prints the peak resident
// memory; then connects and prints the CPU share of the connected client with the window
// shown and minimised, and how often the status ball painted meanwhile. Linux only.
//   measure_main <session token> <number of lines> [seconds per CPU sample]
#include <QTimer>

#include <cstdlib>
#include <functional>

#include "main/app_window.h"
#include "main/startup.h"
#include "pages/connect_state/connect_state_widget.h"
#include "pages/connect_state/connect_status_ball.h"
#include "pages/main/main_controller.h"
#include "pages/main/main_page.h"
#include "routes/route_host.h"
#include "services/accelerate_service.h"
#include "services/user_service.h"
#include "tools/startup_probe.h"

namespace {

using mirel::probe::print;

// Polls `ready` every 50 ms; runs `then` once it holds, or exits with `why` after `ms`.
void whenReady(std::function<bool()> ready, std::function<void()> then, const char* why, int ms = 30000) {
  auto* timer = new QTimer;
  auto waited = std::make_shared<int>(0);
  QObject::connect(timer, &QTimer::timeout, [=] {
    *waited += 50;
    if (ready()) {
      timer->deleteLater();
      then();
    } else if (*waited > ms) {
      std::fprintf(stderr, "measure_main: %s\n", why);
      std::exit(1);
    }
  });
  timer->start(50);
}

// Runs `then` after `ms` of the event loop.
void after(int ms, std::function<void()> then) { QTimer::singleShot(ms, std::move(then)); }

struct CpuSample {
  double cpu = 0;
  double wall = 0;
  int ballPaints = 0;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s <session token> <number of lines> [seconds per CPU sample]\n", argv[0]);
    return 2;
  }
  const QString token = QString::fromLocal8Bit(argv[1]);
  const int lineCount = std::atoi(argv[2]);
  const int sampleMs = (argc > 3 ? std::atoi(argv[3]) : 10) * 1000;

  mirel::AppWindow* window = nullptr;
  mirel::StartupObserver observer;
  observer.windowCreated = [&](mirel::AppWindow& w) {
    window = &w;
    // A session stored by an earlier login: the splash confirms it and opens "/main".
    mirel::UserService::to().setToken(token);
  };

  auto mainPage = [&]() -> mirel::MainPage* {
    return window ? qobject_cast<mirel::MainPage*>(window->routeHost()->currentPage()) : nullptr;
  };
  auto ball = [&]() -> mirel::ConnectStatusBall* {
    mirel::MainPage* page = mainPage();
    return page && page->connectPanel() ? page->connectPanel()->statusBall() : nullptr;
  };
  auto sampleCpu = [&](std::function<void(CpuSample)> done) {
    auto start = std::make_shared<CpuSample>();
    start->cpu = mirel::probe::cpuSeconds();
    start->wall = mirel::probe::nowSinceBoot();
    start->ballPaints = ball() ? ball()->paintCount() : 0;
    after(sampleMs, [=] {
      CpuSample s;
      s.cpu = mirel::probe::cpuSeconds() - start->cpu;
      s.wall = mirel::probe::nowSinceBoot() - start->wall;
      s.ballPaints = (ball() ? ball()->paintCount() : 0) - start->ballPaints;
      done(s);
    });
  };

  QTimer::singleShot(0, [&] {
    whenReady(
        [&] {
          mirel::MainPage* page = mainPage();
          mirel::MainController* main = mirel::MainController::find();
          return page && main && page->view() == mirel::MainPage::View::working && page->connectPanel() &&
                 main->lines().size() == lineCount;
        },
        [&] {
          print("main_page_ms", mirel::probe::sinceStartMs());
          // Let the lines and the panel paint, then read the peak.
          after(1500, [&] {
            print("main_rss_mb", mirel::probe::residentMb());
            print("main_peak_mb", mirel::probe::peakResidentMb());
            auto& service = mirel::AccelerateService::to();
            mirel::MainController* main = mirel::MainController::find();
            mirel::LinePtr line = main->selectedLine() ? main->selectedLine() : main->lines().value(0);
            service.toggleConnection(line);
            whenReady(
                [&] { return service.connectState() == mirel::ConnectState::connected; },
                [&] {
                  // Past the first frames of the animation and the duration's first tick.
                  after(2000, [&] {
                    sampleCpu([&](CpuSample shown) {
                      print("cpu_shown_pct", 100.0 * shown.cpu / shown.wall);
                      print("ball_paints_per_s_shown", shown.ballPaints / shown.wall);
                      window->showMinimized();
                      after(1000, [&] {
                        sampleCpu([&](CpuSample minimised) {
                          print("cpu_minimised_pct", 100.0 * minimised.cpu / minimised.wall);
                          print("ball_paints_minimised", minimised.ballPaints);
                          print("final_peak_mb", mirel::probe::peakResidentMb());
                          QCoreApplication::exit(0);
                        });
                      });
                    });
                  });
                },
                "the connection was not established (is the line's SOCKS5 server running?)", 20000);
          });
        },
        "the main page did not list the lines");
  });

  // The measuring program's own arguments are not the client's.
  int clientArgc = 1;
  return mirel::runMirelManager(clientArgc, argv, observer);
}
