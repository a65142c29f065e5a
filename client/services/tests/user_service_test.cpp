// The user session: token through the store, account check against the stand-in service,
// logout through the teardown interfaces, and the splash's account steps.
#include "services/user_service.h"

#include "binding/service_locator.h"
#include "routes/navigator.h"
#include "services/device_service.h"
#include "services/splash_account_check.h"
#include "store/key_value_store.h"
#include "test_support.h"

#include <QSignalSpy>

namespace mirel::testing {
namespace {

using nlohmann::json;
const QString kPhone = QStringLiteral("13900000001");

class UserServiceTest : public ServiceTest {
 protected:
  bool account(bool* answered = nullptr) {
    int calls = 0;
    bool result = false;
    QObject context;
    UserService::to().getMyAccount(&context, [&](bool ok) {
      ++calls;
      result = ok;
    });
    EXPECT_TRUE(waitUntil([&] { return calls > 0; }));
    settle(30);
    EXPECT_EQ(calls, 1);
    if (answered) *answered = calls == 1;
    return result;
  }
};

TEST_F(UserServiceTest, GotTokenIsTrueForAnyNonEmptyToken) {
  const std::pair<QString, bool> rows[] = {{QString(), false}, {QStringLiteral("x"), true}, {QStringLiteral(" "), true},
                                           {QStringLiteral("0123456789abcdef"), true}};
  for (const auto& [token, expected] : rows) {
    UserService::to().setToken(token);
    EXPECT_EQ(UserService::to().token(), token);
    EXPECT_EQ(UserService::to().gotToken(), expected) << token.toStdString();
  }
}

TEST_F(UserServiceTest, TokenIsStoredProtectedAndSurvivesARestart) {
  UserService::to().setToken(QStringLiteral("secret-session-token"));
  const auto raw = KeyValueStore::instance().read(keys::kToken);
  ASSERT_TRUE(raw && raw->is_string());
  EXPECT_EQ(raw->get<std::string>().find("secret-session-token"), std::string::npos) << "kept in the clear";
  restartClient();
  EXPECT_EQ(UserService::to().token(), QStringLiteral("secret-session-token"));
}

TEST_F(UserServiceTest, WithoutTokenTheAccountCheckSendsNothing) {
  EXPECT_FALSE(account());
  EXPECT_TRUE(service().requests().empty());
  EXPECT_TRUE(presenter_.toasts.empty());
}

TEST_F(UserServiceTest, ConfirmedSessionRefreshesTheName) {
  UserService::to().setToken(service().openSession(kPhone));
  QSignalSpy changed(&UserService::to(), &UserService::usernameChanged);
  EXPECT_TRUE(account());
  EXPECT_EQ(UserService::to().username(), kPhone);
  ASSERT_EQ(changed.count(), 1);
  EXPECT_EQ(changed[0][0].toString(), kPhone);
}

TEST_F(UserServiceTest, AnswerWithoutNameIsStillAConfirmedSession) {
  UserService::to().setUsername(QStringLiteral("before"));
  UserService::to().setToken(QStringLiteral("any"));
  service().fault(QStringLiteral("/customer/mirel/loginInfo"), json{{"kind", "raw"}, {"body", R"({"data":{}})"}});
  EXPECT_TRUE(account());
  EXPECT_EQ(UserService::to().username(), QString());
}

TEST_F(UserServiceTest, RefusedSessionAnswersFalseAndLeavesTheTokenToTheCaller) {
  UserService::to().setToken(QStringLiteral("stale"));
  EXPECT_FALSE(account());
  EXPECT_EQ(UserService::to().token(), QStringLiteral("stale"));
  ASSERT_EQ(presenter_.toasts.size(), 1u);
  EXPECT_EQ(presenter_.toasts[0].text, QStringLiteral("登录已失效，请重新登录"));
}

// Records what logout asks of the later subsystems, in order.
struct LogoutWitness : ConnectionTeardown, SelectedLineOwner, Navigator {
  std::vector<std::string> steps;
  std::function<void()> pendingDisconnect;
  bool isConnected() const override { return true; }
  void disconnectVpn(std::function<void()> done) override {
    steps.push_back("disconnect");
    pendingDisconnect = std::move(done);
  }
  void clearCurrentLine() override { steps.push_back("clearCurrentLine"); }
  LinePtr selectedLine() const override { return nullptr; }
  void clearLine() override { steps.push_back("clearLine"); }
  void replace(const QString& route) override { steps.push_back("replace " + route.toStdString()); }
  void back() override {}
  QString currentRoute() const override { return {}; }
};

TEST_F(UserServiceTest, LogoutWaitsForTheDisconnectThenEndsTheSessionInOrder) {
  LogoutWitness witness;
  ServiceLocator::putUnowned<ConnectionTeardown>(&witness);
  ServiceLocator::putUnowned<SelectedLineOwner>(&witness);
  ServiceLocator::putUnowned<Navigator>(&witness);
  UserService::to().setToken(QStringLiteral("tok"));
  UserService::to().setUsername(QStringLiteral("13900000001"));
  KeyValueStore::instance().write(keys::kLastConnectedLine, json{{"cbiId", 1}});

  int finished = 0;
  UserService::to().logout([&] { ++finished; });
  EXPECT_EQ(witness.steps, std::vector<std::string>{"disconnect"});
  EXPECT_EQ(UserService::to().token(), QStringLiteral("tok")) << "session ends only after the disconnect";

  witness.pendingDisconnect();
  witness.pendingDisconnect();  // a second report changes nothing
  EXPECT_EQ(witness.steps,
            (std::vector<std::string>{"disconnect", "clearCurrentLine", "replace /login", "clearLine"}));
  EXPECT_EQ(finished, 1);
  EXPECT_EQ(UserService::to().token(), QString());
  EXPECT_EQ(KeyValueStore::instance().read(keys::kLastConnectedLine), json::object());
  EXPECT_EQ(UserService::to().username(), QStringLiteral("13900000001")) << "the name is kept";
}

TEST_F(UserServiceTest, LogoutWithoutTheLaterSubsystemsStillEndsTheSession) {
  UserService::to().setToken(QStringLiteral("tok"));
  int finished = 0;
  UserService::to().logout([&] { ++finished; });
  EXPECT_EQ(finished, 1);
  EXPECT_FALSE(UserService::to().gotToken());
  EXPECT_EQ(KeyValueStore::instance().read(keys::kLastConnectedLine), json::object());
}

class SplashAccountCheckTest : public UserServiceTest {
 protected:
  void runCheck(bool expectConfirmed) {
    int calls = 0;
    QObject context;
    runSplashAccountCheck(&context, [&](bool confirmed) {
      ++calls;
      EXPECT_EQ(confirmed, expectConfirmed);
    });
    ASSERT_TRUE(waitUntil([&] { return calls > 0; }));
    settle(30);
    EXPECT_EQ(calls, 1);
    EXPECT_NE(ServiceLocator::find<DeviceService>(), nullptr) << "device service registered";
  }
};

TEST_F(SplashAccountCheckTest, NoTokenSendsNoRequest) {
  runCheck(false);
  EXPECT_TRUE(service().requests().empty());
  EXPECT_FALSE(UserService::to().gotToken());
}

TEST_F(SplashAccountCheckTest, ConfirmedTokenIsKept) {
  const QString token = service().openSession(kPhone);
  UserService::to().setToken(token);
  runCheck(true);
  EXPECT_EQ(UserService::to().token(), token);
  EXPECT_EQ(UserService::to().username(), kPhone);
}

TEST_F(SplashAccountCheckTest, RefusedOrUnansweredTokenIsCleared) {
  const json answers[] = {json{{"kind", "raw"}, {"body", R"({"data":null,"message":"登录已失效"})"}},
                          json{{"kind", "raw"}, {"status", 500}, {"body", "{}"}},
                          json{{"kind", "slow"}, {"delayMs", 1500}}};
  http::HttpSettings settings = testSettings(service().baseUrl());
  settings.receiveTimeout = std::chrono::milliseconds(300);  // the slow answer times out
  http::applySettingsForTests(settings);
  for (const json& answer : answers) {
    SCOPED_TRACE(answer.dump());
    ServiceLocator::remove<DeviceService>();
    service().fault(QStringLiteral("/customer/mirel/loginInfo"), answer);
    UserService::to().setToken(QStringLiteral("refused"));
    runCheck(false);
    EXPECT_EQ(UserService::to().token(), QString());
  }
}

}  // namespace
}  // namespace mirel::testing
