// Measures the acceleration service with the local stand-ins (stand-in service over TLS,
// microsocks as the line, the tunnel component and the per-process plugin with its
// stand-in library):
//   1. time from toggleConnection to connected, global mode, over several rounds;
//   2. CPU time of a connected, idle client over a window (default 30 s), beside the same
//      window with the client disconnected, in global and in per-application mode.
// Usage: accelerate_measure [seconds] [programs in the per-application list]
// The stand-in library is not beside the program: run with LD_LIBRARY_PATH=<build>/standin_lib.
#include <QCoreApplication>
#include <QDateTime>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QTemporaryDir>
#include <QTimer>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <unistd.h>

#include "binding/service_locator.h"
#include "http/http_client.h"
#include "plugins/native_host.h"
#include "services/accelerate_service.h"
#include "services/user_service.h"
#include "store/key_value_store.h"
#include "test_support.h"
#include "testing/microsocks_server.h"
#include "utils/application_model.h"
#include "utils/pe_util.h"

using namespace mirel;

namespace {

// User plus system CPU time of this process, in seconds.
double processCpuSeconds() {
  std::ifstream in("/proc/self/stat");
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Fields after the command name (which sits in parentheses and may hold blanks).
  std::istringstream rest(all.substr(all.rfind(')') + 2));
  std::vector<std::string> f;
  for (std::string s; rest >> s;) f.push_back(s);
  // utime and stime are fields 14 and 15 of the whole line, 12 and 13 after the name.
  const double ticks = std::stod(f.at(11)) + std::stod(f.at(12));
  return ticks / static_cast<double>(sysconf(_SC_CLK_TCK));
}

void runFor(int ms) {
  QEventLoop loop;
  QTimer::singleShot(ms, &loop, &QEventLoop::quit);
  loop.exec();
}

bool waitForState(AccelerateService& acc, ConnectState state, int ms) {
  if (acc.connectState() == state) return true;
  QEventLoop loop;
  QObject::connect(&acc, &AccelerateService::connectStateChanged, &loop, [&](ConnectState s) {
    if (s == state) loop.quit();
  });
  QTimer::singleShot(ms, &loop, &QEventLoop::quit);
  loop.exec();
  return acc.connectState() == state;
}

// Percent of one core used over `seconds` of idle event loop.
double idleCpuPercent(int seconds) {
  const double before = processCpuSeconds();
  runFor(seconds * 1000);
  return (processCpuSeconds() - before) / seconds * 100.0;
}

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  const int seconds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 30;
  const int programs = argc > 2 ? std::max(0, std::atoi(argv[2])) : 20;

  QTemporaryDir storeDir;
  QTemporaryDir dataHome;
  qputenv("XDG_DATA_HOME", dataHome.path().toUtf8());
  KeyValueStore::open(QStringLiteral("MirelStorage"), std::filesystem::path(storeDir.path().toStdString()));

  mirel::testing::ServiceProcess service(mirel::testing::testData());
  QString why;
  if (!service.start(&why)) {
    std::fprintf(stderr, "stand-in service did not start: %s\n", qPrintable(why));
    return 1;
  }
  http::HttpSettings settings = http::buildSettings();
  settings.baseUrl = service.baseUrl();
  http::applySettingsForTests(settings);

  const socks5::testing::MicrosocksServer socks(MICROSOCKS_PATH, "measure_user", "measure-Pa55");
  if (!socks.running()) {
    std::fprintf(stderr, "microsocks did not start\n");
    return 1;
  }
  auto& host = ServiceLocator::put(std::make_unique<NativePluginHost>());
  if (!host.loadTunnelPlugin().isEmpty() || !host.loadProcessPlugin().isEmpty()) {
    std::fprintf(stderr, "plugins not loaded\n");
    return 1;
  }
  UserService::to().setToken(service.openSession(QStringLiteral("13900000001")));

  // The per-application list: `programs` entries.
  ApplicationList apps;
  for (int i = 0; i < programs; ++i) {
    const QString name = QStringLiteral("prog%1.exe").arg(i);
    apps.push_back(ApplicationModel{name.chopped(4), QString(), QString(), QStringLiteral("C:\\Apps\\") + name});
  }
  PEUtil::setApplications(apps);

  auto& acc = AccelerateService::to();
  const LinePtr line = makeLine(nlohmann::json{{"cbiId", 1},
                                               {"ip", "127.0.0.1"},
                                               {"port", socks.port()},
                                               {"account", "measure_user"},
                                               {"password", "measure-Pa55"},
                                               {"endTime", QDateTime::currentMSecsSinceEpoch() + 86'400'000},
                                               {"feature", "feat-ok"}});
  runFor(300);  // loadLibrary of both plugins

  const StoredValue<bool> proxyType(keys::kProxyType, true);
  for (const bool global : {true, false}) {
    proxyType.set(global);
    const char* mode = global ? "global" : "per-application";
    std::vector<double> ms;
    for (int round = 0; round < 10; ++round) {
      QElapsedTimer timer;
      timer.start();
      acc.toggleConnection(line);
      if (!waitForState(acc, ConnectState::connected, 10000)) {
        std::fprintf(stderr, "%s: not connected in round %d\n", mode, round);
        return 1;
      }
      ms.push_back(static_cast<double>(timer.nsecsElapsed()) / 1e6);
      acc.toggleConnection();
      waitForState(acc, ConnectState::disconnected, 10000);
    }
    std::sort(ms.begin(), ms.end());
    std::printf("%s: toggleConnection -> connected over %zu rounds: min %.1f ms, median %.1f ms, max %.1f ms\n",
                mode, ms.size(), ms.front(), ms[ms.size() / 2], ms.back());
    std::fflush(stdout);
  }

  const double baseline = idleCpuPercent(seconds);
  std::printf("disconnected, idle %d s: %.2f %% of one core\n", seconds, baseline);
  for (const bool global : {true, false}) {
    proxyType.set(global);
    acc.toggleConnection(line);
    if (!waitForState(acc, ConnectState::connected, 10000)) return 1;
    runFor(1500);  // past the first tick
    const double connected = idleCpuPercent(seconds);
    std::printf("connected (%s%s), idle %d s: %.2f %% of one core (duration %lld s)\n",
                global ? "global" : "per-application, programs: ", global ? "" : qPrintable(QString::number(programs)),
                seconds, connected, static_cast<long long>(acc.connectedDuration()));
    std::fflush(stdout);
    acc.toggleConnection();
    waitForState(acc, ConnectState::disconnected, 10000);
  }
  ServiceLocator::reset();
  return 0;
}
