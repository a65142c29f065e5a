// Prints "watching", then "online" or "offline" at each change the program's network watch
// reports, for scripts/windows-client-test.sh, which changes the adapters of its network
// namespace under Wine.
//   reachability_probe <program folder>
#include <QCoreApplication>

#include <cstdio>

#include "http/transport.h"

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  if (argc != 2) {
    std::fprintf(stderr, "usage: reachability_probe <program folder>\n");
    return 2;
  }
  mirel::http::setTransportFolder(QString::fromLocal8Bit(argv[1]));
  QString why;
  auto watch = mirel::http::watchReachability(
      [](bool online) {
        std::printf("%s\n", online ? "online" : "offline");
        std::fflush(stdout);
      },
      &why);
  if (!watch) {
    std::fprintf(stderr, "network changes are not watched: %s\n", qUtf8Printable(why));
    return 1;
  }
  std::printf("watching\n");
  std::fflush(stdout);
  return app.exec();
}
