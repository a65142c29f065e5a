// The splash route end to end: the real account steps against the stand-in service, the
// production wait, and the login gate deciding between "/main" and "/login".
#include "binding/service_locator.h"
#include "middleware/auth_gate.h"
#include "pages/splash/splash_controller.h"
#include "pages/splash/splash_route.h"
#include "routes/route_host.h"
#include "routes/route_names.h"
#include "routes/route_table.h"
#include "services/device_service.h"
#include "services/splash_account_check.h"
#include "services/user_service.h"
#include "test_support.h"

#include <QElapsedTimer>
#include <QTest>

namespace mirel::testing {
namespace {

using nlohmann::json;

class SplashAccountFlowTest : public ServiceTest {
 protected:
  void SetUp() override {
    ServiceTest::SetUp();
    Routes::clear();
    registerSplashRoute(runSplashAccountCheck);
    for (const QString& name : {routes::kLogin, routes::kMain})
      Routes::add(Route{name, {}, {}, name == routes::kMain});
  }
  void TearDown() override {
    Routes::clear();
    ServiceTest::TearDown();
  }

  // Opens the splash and waits until it has left; the time it stayed goes to *stayedMs.
  QString runSplash(qint64* stayedMs) {
    RouteHost host;
    host.setAuthGate(AuthGate([] { return UserService::to().gotToken(); }));
    host.resize(1280, 900);
    host.registerAsNavigator();
    QElapsedTimer clock;
    clock.start();
    host.replace(routes::kSplash);
    host.show();
    EXPECT_TRUE(QTest::qWaitForWindowExposed(&host));
    EXPECT_TRUE(QTest::qWaitFor([&] { return host.currentRoute() != routes::kSplash; }, 5000));
    *stayedMs = clock.elapsed();
    const QString route = host.currentRoute();
    ServiceLocator::remove<Navigator>();
    return route;
  }
};

TEST_F(SplashAccountFlowTest, FirstStartSendsNoRequestAndLandsOnLoginAfterTheWait) {
  qint64 stayed = 0;
  EXPECT_EQ(runSplash(&stayed), routes::kLogin);
  EXPECT_GE(stayed, 1500);
  EXPECT_TRUE(service().requests().empty());
  EXPECT_NE(ServiceLocator::find<DeviceService>(), nullptr);
  EXPECT_TRUE(presenter_.toasts.empty());
}

TEST_F(SplashAccountFlowTest, ConfirmedSessionLandsOnMainWithTheAccountName) {
  UserService::to().setToken(service().openSession(QStringLiteral("13900000001")));
  qint64 stayed = 0;
  EXPECT_EQ(runSplash(&stayed), routes::kMain);
  EXPECT_GE(stayed, 1500);
  EXPECT_EQ(UserService::to().username(), QStringLiteral("13900000001"));
  const json requests = service().requests();
  // Stops the test on a wrong count, because the next check reads requests[0].
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].at("path"), "/client/customer/mirel/loginInfo");
}

TEST_F(SplashAccountFlowTest, RefusedSessionIsClearedAndLandsOnLogin) {
  UserService::to().setToken(QStringLiteral("refused-token"));
  qint64 stayed = 0;
  EXPECT_EQ(runSplash(&stayed), routes::kLogin);
  EXPECT_FALSE(UserService::to().gotToken());
  ASSERT_EQ(presenter_.toasts.size(), 1u);
  EXPECT_EQ(presenter_.toasts[0].text, QStringLiteral("登录已失效，请重新登录"));
}

// A start before the network is up (start with the system) keeps the session: the main page
// opens and shows its load error there, instead of a login with an empty number.
TEST_F(SplashAccountFlowTest, SessionSurvivesAStartWithoutNetworkAndLandsOnMain) {
  const QString token = service().openSession(QStringLiteral("13900000001"));
  UserService::to().setToken(token);
  http::applySettingsForTests(testSettings(unreachableBaseUrl()));
  qint64 stayed = 0;
  EXPECT_EQ(runSplash(&stayed), routes::kMain);
  EXPECT_EQ(UserService::to().token(), token);
  ASSERT_EQ(presenter_.toasts.size(), 1u);
  EXPECT_EQ(presenter_.toasts[0].text, QStringLiteral("网络不给力，请稍后再试"));
}

}  // namespace
}  // namespace mirel::testing
