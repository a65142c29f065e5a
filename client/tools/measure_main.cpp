// Main-page measurement: runs the client's own start-up with a session already stored,
// waits until the main page lists all lines of the account, and prints the peak resident
// memory; then connects and prints the CPU share of the connected client with the window
// shown and minimised, and how often the status ball painted meanwhile. Linux only.
//   measure_main <session token> <number of lines> [seconds per CPU sample]
#include <QApplication>
#include <QDir>
#include <QFile>
#include <QMap>
#include <QPaintEvent>
#include <QTimer>

#include <algorithm>
#include <cstdlib>

#include <malloc.h>
#include <time.h>
#include <unistd.h>
#include <functional>
#include <vector>

#include "main/app_window.h"
#include "main/startup.h"
#include "pages/connect_state/connect_state_widget.h"
#include "pages/connect_state/connect_status_ball.h"
#include "pages/main/main_controller.h"
#include "pages/main/main_page.h"
#include "pages/proxy_setting/proxy_setting_controller.h"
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
      std::fflush(stderr);
      std::_Exit(1);  // no static teardown under a running application
    }
  });
  timer->start(50);
}

// Runs `then` after `ms` of the event loop.
void after(int ms, std::function<void()> then) { QTimer::singleShot(ms, std::move(then)); }

// Counts paint events per widget class and the pixels they covered, to show what repaints
// while the client is meant to be still but for the status ball.
class PaintCensus : public QObject {
 public:
  struct Entry {
    int events = 0;
    qint64 pixels = 0;
  };
  QMap<QByteArray, Entry> entries;
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (event->type() == QEvent::Paint && watched->isWidgetType()) {
      Entry& e = entries[watched->metaObject()->className()];
      ++e.events;
      for (const QRect& r : static_cast<QPaintEvent*>(event)->region()) e.pixels += qint64(r.width()) * r.height();
    }
    return false;
  }
  void print(double seconds) const {
    for (auto it = entries.begin(); it != entries.end(); ++it)
      std::printf("paints_per_s %s %.1f %.0f\n", it.key().constData(), it->events / seconds, it->pixels / seconds);
  }
};

// CPU seconds per thread name (from /proc/self/task), to tell the GUI thread from helpers.
QMap<QByteArray, double> threadCpu() {
  QMap<QByteArray, double> out;
  const double tick = double(sysconf(_SC_CLK_TCK));
  for (const QString& task : QDir(QStringLiteral("/proc/self/task")).entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
    QFile comm(QStringLiteral("/proc/self/task/%1/comm").arg(task));
    QFile stat(QStringLiteral("/proc/self/task/%1/stat").arg(task));
    if (!comm.open(QIODevice::ReadOnly) || !stat.open(QIODevice::ReadOnly)) continue;
    const QByteArray name = comm.readAll().trimmed().replace(' ', '_');
    const QByteArray line = stat.readAll();
    const QList<QByteArray> fields = line.mid(line.lastIndexOf(')') + 2).split(' ');
    if (fields.size() > 12) out[name] += (fields[11].toDouble() + fields[12].toDouble()) / tick;
  }
  return out;
}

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
    auto threads = std::make_shared<QMap<QByteArray, double>>(threadCpu());
    auto start = std::make_shared<CpuSample>();
    start->cpu = mirel::probe::cpuSeconds();
    start->wall = mirel::probe::nowSinceBoot();
    start->ballPaints = ball() ? ball()->paintCount() : 0;
    after(sampleMs, [=] {
      CpuSample s;
      s.cpu = mirel::probe::cpuSeconds() - start->cpu;
      s.wall = mirel::probe::nowSinceBoot() - start->wall;
      s.ballPaints = (ball() ? ball()->paintCount() : 0) - start->ballPaints;
      const QMap<QByteArray, double> now = threadCpu();
      for (auto it = now.begin(); it != now.end(); ++it)
        if (it.value() - threads->value(it.key()) > 0)
          std::printf("thread_cpu_pct %s %.2f\n", it.key().constData(), 100.0 * (it.value() - threads->value(it.key())) / s.wall);
      done(s);
    });
  };

  // The UI thread's responsiveness while the line list is fetched, decoded and shown: the
  // longest gap between ticks of a 5 ms timer, from the main page's appearance until the lines
  // have been listed and painted.
  struct Heartbeat {
    double last = 0;
    double longest = 0;
    int over50 = 0;
    bool recording = false;
    double lastCpu = 0;
    // Each stall over 50 ms: when it ended (s since boot), its length and how much of it the UI
    // thread spent running (ms); the rest it waited for a core.
    struct Stall {
      double end, ms, cpuMs;
    };
    std::vector<Stall> stalls;
  };
  auto uiThreadCpuMs = [] {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return double(ts.tv_sec) * 1000.0 + double(ts.tv_nsec) / 1e6;
  };
  auto heartbeat = std::make_shared<Heartbeat>();
  QTimer* ticker = nullptr;
  // Made once the application runs: a timer made before it never ticks.
  auto startTicker = [&] {
    ticker = new QTimer;
    QObject::connect(ticker, &QTimer::timeout, [heartbeat, &mainPage, uiThreadCpuMs] {
      const double now = mirel::probe::nowSinceBoot() * 1000.0;
      const double cpu = uiThreadCpuMs();
      if (!heartbeat->recording && mainPage()) heartbeat->recording = true;
      else if (heartbeat->recording && heartbeat->last > 0) {
        const double gap = now - heartbeat->last;
        heartbeat->longest = std::max(heartbeat->longest, gap);
        if (gap > 50) {
          ++heartbeat->over50;
          heartbeat->stalls.push_back({now / 1000.0, gap, cpu - heartbeat->lastCpu});
        }
      }
      heartbeat->last = now;
      heartbeat->lastCpu = cpu;
    });
    ticker->start(5);
  };

  QTimer::singleShot(0, [&] {
    startTicker();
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
          after(1500, [&, heartbeat] {
            ticker->stop();
            print("ui_longest_stall_ms", heartbeat->longest);
            print("ui_stalls_over_50ms", heartbeat->over50);
            // When each stall ended (ms since the start, beside main_page_ms), how long it was and
            // how much of it the UI thread ran: to find what the UI thread did meanwhile.
            for (const auto& stall : heartbeat->stalls)
              std::printf("ui_stall_at %.1f %.1f %.1f\n", (stall.end - mirel::probe::processStartSinceBoot()) * 1000.0,
                          stall.ms, stall.cpuMs);
            print("main_rss_mb", mirel::probe::residentMb());
            print("main_peak_mb", mirel::probe::peakResidentMb());
            mirel::probe::dumpMappings();
            // The heap: what is in use, and what is free but still resident (holes).
            const struct mallinfo2 heap = mallinfo2();
            print("main_heap_used_mb", double(heap.uordblks) / (1024.0 * 1024.0));
            print("main_heap_free_mb", double(heap.fordblks) / (1024.0 * 1024.0));
            auto& service = mirel::AccelerateService::to();
            mirel::MainController* main = mirel::MainController::find();
            mirel::LinePtr line = main->selectedLine() ? main->selectedLine() : main->lines().value(0);
            // Global mode refuses a line on this machine; per-application mode (with the stand-in
            // redirection library the script puts on the library path) connects to it for real.
            mirel::ProxySettingController::registered().setProxyType(false);
            service.toggleConnection(line);
            whenReady(
                [&] { return service.connectState() == mirel::ConnectState::connected; },
                [&] {
                  // Past the first frames of the animation and the duration's first tick.
                  after(2000, [&] {
                    auto* census = new PaintCensus;
                    qApp->installEventFilter(census);
                    sampleCpu([&, census](CpuSample shown) {
                      qApp->removeEventFilter(census);
                      census->print(shown.wall);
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
        // A hundred thousand lines take a while to generate, send and decode on a busy machine.
        "the main page did not list the lines", 180000);
  });

  // The measuring program's own arguments are not the client's.
  int clientArgc = 1;
  return mirel::runMirelManager(clientArgc, argv, observer);
}
