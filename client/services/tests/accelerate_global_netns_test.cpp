// The client's global mode end to end with the real tunnel: the acceleration service, the
// native host with the tunnel component, its privileged helper and engine, and the line's
// SOCKS5 server. It routes the network it runs in, so it runs only inside the network
// namespaces that global_mode_netns_test.sh creates (which passes the line and the web
// server it may reach only through the line); anywhere else it is skipped.
#include "accelerate_test_support.h"

#include <QProcess>

#include <cstdio>

namespace mirel::testing {
namespace {

struct Namespaces {
  QString host;
  int port = 0;
  QString user, password;
  QString web;  // an address that only the line reaches
};

std::optional<Namespaces> namespaces() {
  const QStringList line = QString::fromUtf8(qgetenv("MIREL_NETNS_LINE")).split(QLatin1Char(' '));
  const QString web = QString::fromUtf8(qgetenv("MIREL_NETNS_WEB"));
  if (line.size() != 4 || web.isEmpty()) return std::nullopt;
  return Namespaces{line[0], line[1].toInt(), line[2], line[3], web};
}

// The body fetched from `url`, or empty when nothing came (curl in its own process: the
// traffic takes the namespace's routes like any program's).
QByteArray fetch(const QString& url) {
  QProcess curl;
  curl.start(QStringLiteral("curl"), {QStringLiteral("-s"), QStringLiteral("-m"), QStringLiteral("3"), url});
  if (!curl.waitForFinished(6000) || curl.exitCode() != 0) return {};
  return curl.readAllStandardOutput();
}

// With MIREL_DEMO set (scripts/demo-global-mode.sh) each step is told on standard error.
void tell(const QString& what) {
  if (!qEnvironmentVariableIsEmpty("MIREL_DEMO")) std::fprintf(stderr, "demo: %s\n", what.toUtf8().constData());
}

class GlobalModeInNamespaces : public AccelerateTest {
 protected:
  void SetUp() override {
    setup_ = namespaces();
    if (!setup_) GTEST_SKIP() << "run by global_mode_netns_test.sh inside the namespaces it creates";
    AccelerateTest::SetUp();
    // The service's tunnel calls go to the real component through the native host.
    ServiceLocator::remove<AccelerateService>();
    AccelerateService::bind();
    QObject::connect(&AccelerateService::to(), &AccelerateService::connectStateChanged, &AccelerateService::to(),
                     [this](ConnectState s) { states_.push_back(s); });
  }
  void TearDown() override {
    if (setup_) AccelerateTest::TearDown();
  }
  LinePtr namespaceLine() const {
    return lineWith([this](nlohmann::json& j) {
      j["ip"] = setup_->host.toStdString();
      j["port"] = setup_->port;
      j["account"] = setup_->user.toStdString();
      j["password"] = setup_->password.toStdString();
    });
  }
  std::optional<Namespaces> setup_;
};

TEST_F(GlobalModeInNamespaces, ConnectRoutesThroughTheLineAndDisconnectEndsIt) {
  ASSERT_TRUE(fetch(setup_->web).isEmpty()) << "the web server is reachable without the line";
  tell(QStringLiteral("curl %1 before connecting: nothing (only the line reaches it)").arg(setup_->web));

  tell(QStringLiteral("connecting in global mode through the line %1:%2").arg(setup_->host).arg(setup_->port));
  service_().toggleConnection(namespaceLine());
  ASSERT_TRUE(waitFor(ConnectState::connected, 15000)) << logLines_.join(QLatin1Char('\n')).toStdString();
  EXPECT_TRUE(service_().tunnelStarted());
  EXPECT_TRUE(stdoutHas("result:OK"));
  const QByteArray body = fetch(setup_->web);
  EXPECT_EQ(body, QByteArray("small file\n"));
  tell(QStringLiteral("connected; curl %1 through the tunnel: %2").arg(setup_->web, QString::fromUtf8(body.trimmed())));

  service_().toggleConnection();
  ASSERT_TRUE(waitFor(ConnectState::disconnected, 10000));
  EXPECT_FALSE(service_().tunnelStarted());
  EXPECT_TRUE(fetch(setup_->web).isEmpty()) << "the line still carries traffic after the disconnect";
  tell(QStringLiteral("disconnected; curl %1: nothing again").arg(setup_->web));
}

TEST_F(GlobalModeInNamespaces, RefusedCredentialsLeaveTheConnectionDown) {
  auto line = lineWith([this](nlohmann::json& j) {
    j["ip"] = setup_->host.toStdString();
    j["port"] = setup_->port;
    j["account"] = setup_->user.toStdString();
    j["password"] = "not-the-password";
  });
  service_().toggleConnection(line);
  ASSERT_TRUE(waitUntil([&] { return std::count(states_.begin(), states_.end(), ConnectState::failed) == 1; }, 15000));
  ASSERT_TRUE(waitFor(ConnectState::disconnected));
  EXPECT_TRUE(stdoutHas("result:UNAUTHORIZED"));
  EXPECT_TRUE(fetch(setup_->web).isEmpty());
}

}  // namespace
}  // namespace mirel::testing
