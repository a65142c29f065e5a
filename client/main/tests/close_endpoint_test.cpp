// The window through which the installer ends a running program: found by its class under
// HWND_MESSAGE as the installer finds it, WM_CLOSE ends the event loop, a connection first.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QTimer>

#include <windows.h>

#include <string>
#include <vector>

#include "binding/service_locator.h"
#include "main/close_endpoint_win.h"
#include "services/user_service.h"

namespace mirel {
namespace {

HWND installerFinds() { return FindWindowExW(HWND_MESSAGE, nullptr, CloseEndpoint::kClassName, nullptr); }

struct Teardown : ConnectionTeardown {
  bool connected = false;
  std::vector<std::string> calls;
  [[nodiscard]] bool isConnected() const override { return connected; }
  void disconnectVpn(std::function<void()> done) override {
    calls.push_back("disconnectVpn");
    // The tunnel takes a moment to go down; the loop must not end before.
    QTimer::singleShot(200, [this, done] {
      calls.push_back("down");
      done();
    });
  }
  void stopWithoutWaiting() override { calls.push_back("stopWithoutWaiting"); }
  void clearCurrentLine() override {}
};

// The event loop's end code after WM_CLOSE, or 99 when it went on running.
int closeAndRun() {
  QTimer::singleShot(0, [] {
    HWND window = installerFinds();
    if (window) SendMessageW(window, WM_CLOSE, 0, 0);
  });
  QTimer::singleShot(5000, [] { QCoreApplication::exit(99); });
  return QCoreApplication::exec();
}

struct EndCase {
  const char* name;
  bool connected;
  std::vector<std::string> calls;
};

class CloseEndpointEnd : public ::testing::TestWithParam<EndCase> {};

TEST_P(CloseEndpointEnd, WmCloseEndsTheProgramAfterItsConnection) {
  Teardown teardown;
  teardown.connected = GetParam().connected;
  ServiceLocator::putUnowned<ConnectionTeardown>(&teardown);
  {
    CloseEndpoint endpoint(endForInstaller);
    ASSERT_TRUE(endpoint.listening());
    ASSERT_NE(installerFinds(), nullptr);
    EXPECT_EQ(closeAndRun(), 0);
    EXPECT_EQ(teardown.calls, GetParam().calls);
  }
  // Gone with its owner: an installer then finds nothing to close.
  EXPECT_EQ(installerFinds(), nullptr);
  ServiceLocator::remove<ConnectionTeardown>();
}

INSTANTIATE_TEST_SUITE_P(States, CloseEndpointEnd,
                         ::testing::Values(EndCase{"connected", true, {"disconnectVpn", "down"}},
                                           EndCase{"notConnected", false, {"stopWithoutWaiting"}}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(CloseEndpointTest, OtherMessagesLeaveTheProgramRunning) {
  CloseEndpoint endpoint(endForInstaller);
  QTimer::singleShot(0, [] { SendMessageW(installerFinds(), WM_USER + 7, 0, 0); });
  QTimer::singleShot(300, [] { QCoreApplication::exit(99); });
  EXPECT_EQ(QCoreApplication::exec(), 99);
}

}  // namespace
}  // namespace mirel
