// The user session: token through the store, account check against the stand-in service,
// logout through the teardown interfaces, and the splash's account steps.
#include "services/user_service.h"

#include "binding/service_locator.h"
#include "http/http_client.h"
#include "http/net_interceptor.h"
#include "routes/navigator.h"
#include "services/device_service.h"
#include "services/splash_account_check.h"
#include "store/key_value_store.h"
#include "test_support.h"

#include <QPointer>
#include <QSignalSpy>

namespace mirel::testing {
namespace {

using nlohmann::json;
const QString kPhone = QStringLiteral("13900000001");

class UserServiceTest : public ServiceTest {
 protected:
  // Runs one account check to its end and returns the verdict. If no answer comes the result stays
  // false, the same as for a refused session; the failed wait is what tells the two apart.
  bool account(bool* answered = nullptr) {
    int calls = 0;
    bool result = false;
    // Declared after the locals that the callback captures, so it is destroyed before them.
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
  // Only emptiness counts: a single space is a token, with no trimming or check of its form.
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
  // Guards the get<std::string>() below against a missing value or one of another type.
  ASSERT_TRUE(raw && raw->is_string());
  EXPECT_EQ(raw->get<std::string>().find("secret-session-token"), std::string::npos) << "kept in the clear";
  // From here the token has to come from the store and be unprotected, so the way back is covered
  // too.
  restartClient();
  EXPECT_EQ(UserService::to().token(), QStringLiteral("secret-session-token"));
}

// The plain token is unprotected once and then served from memory: a value that changes
// in the store behind the service's back (not through setToken) is not read again.
TEST_F(UserServiceTest, TokenIsReadFromTheStoreOnceAndThenServedFromMemory) {
  struct Row {
    const char* name;
    bool restart;  // the first read comes from the file of an earlier run
  };
  for (const Row row : {Row{"SetInThisRun", false}, Row{"StoredByAnEarlierRun", true}}) {
    SCOPED_TRACE(row.name);
    UserService::to().setToken(QStringLiteral("tok-a"));
    if (row.restart) restartClient();
    EXPECT_EQ(UserService::to().token(), QStringLiteral("tok-a"));
    KeyValueStore::instance().write(keys::kToken, KeyValueStore::protect("tok-b"));
    EXPECT_EQ(UserService::to().token(), QStringLiteral("tok-a"));
    KeyValueStore::instance().write(keys::kToken, "");
    EXPECT_TRUE(UserService::to().gotToken());
    EXPECT_EQ(http::NetInterceptor::requestHeaders(http::HttpClient::instance().headerValues()).value(1).second, QByteArray("tok-a")) << "the token header";
  }
  // Logout drops it: memory and store agree on "".
  UserService::to().setToken(QStringLiteral("tok-c"));
  UserService::to().logout();
  EXPECT_EQ(UserService::to().token(), QString());
  EXPECT_EQ(KeyValueStore::instance().read(keys::kToken), json(""));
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
  // The body has a data object but no name in it. That still confirms the session, and the earlier
  // name is replaced by an empty one.
  service().fault(QStringLiteral("/customer/mirel/loginInfo"), json{{"kind", "raw"}, {"body", R"({"data":{}})"}});
  EXPECT_TRUE(account());
  EXPECT_EQ(UserService::to().username(), QString());
}

TEST_F(UserServiceTest, RefusedSessionAnswersFalseAndLeavesTheTokenToTheCaller) {
  UserService::to().setToken(QStringLiteral("stale"));
  EXPECT_FALSE(account());
  // getMyAccount() only reports the refusal. Clearing the token is left to callers such as the
  // splash check, whose tests below expect it gone.
  EXPECT_EQ(UserService::to().token(), QStringLiteral("stale"));
  ASSERT_EQ(presenter_.toasts.size(), 1u);
  EXPECT_EQ(presenter_.toasts[0].text, QStringLiteral("登录已失效，请重新登录"));
}

// Records what logout asks of the later subsystems, in order.
struct LogoutWitness : ConnectionTeardown, SelectedLineOwner, Navigator {
  std::vector<std::string> steps;
  std::function<void()> pendingDisconnect;
  bool isConnected() const override { return true; }
  // Keeps the completion instead of running it, so the test decides when the disconnect ends and
  // can look at the session in between.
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
  ServiceLocator::put<UserService>(
      std::make_unique<UserService>([&witness] { witness.replace(QStringLiteral("/login")); }));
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
  // This test registers no teardown interfaces and runs no event loop after the call, so logout
  // must have finished by the time it returned.
  EXPECT_EQ(finished, 1);
  EXPECT_FALSE(UserService::to().gotToken());
  EXPECT_EQ(KeyValueStore::instance().read(keys::kLastConnectedLine), json::object());
}

class SplashAccountCheckTest : public UserServiceTest {
 protected:
  // Checks the verdict inside the callback. ASSERT_TRUE leaves only this helper, and needs it to
  // return void, so after a timeout the calling test still goes on to its own checks.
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

// The device service belongs to the locator from the start: registered at once (nothing to
// leak if the loop never runs again), made once, and an instance already looked up (and
// perhaps held) stays the registered one.
TEST_F(SplashAccountCheckTest, DeviceServiceHasOneOwnerFromTheStart) {
  for (const bool lookedUpBefore : {false, true}) {
    SCOPED_TRACE(lookedUpBefore ? "looked up before" : "made by the check");
    ServiceLocator::remove<DeviceService>();
    QPointer<DeviceService> before = lookedUpBefore ? &DeviceService::to() : nullptr;
    int calls = 0;
    {
      QObject context;
      runSplashAccountCheck(&context, [&](bool) { ++calls; });
      QPointer<DeviceService> registered = ServiceLocator::find<DeviceService>();
      ASSERT_NE(registered, nullptr) << "registered before the loop runs";
      if (lookedUpBefore) {
        EXPECT_EQ(registered, before) << "the held instance is not replaced";
      }
      before = registered;
    }  // the caller is gone before init completes
    settle(50);
    EXPECT_EQ(calls, 0);
    ASSERT_NE(before, nullptr) << "the held instance is still alive";
    EXPECT_EQ(ServiceLocator::find<DeviceService>(), before.data());
    EXPECT_EQ(before->deviceType(), QStringLiteral("WINDOWS")) << "initialised";
    ServiceLocator::remove<DeviceService>();
    EXPECT_EQ(before, nullptr) << "the locator owned it";
  }
}

TEST_F(SplashAccountCheckTest, ConfirmedTokenIsKept) {
  const QString token = service().openSession(kPhone);
  UserService::to().setToken(token);
  runCheck(true);
  EXPECT_EQ(UserService::to().token(), token);
  EXPECT_EQ(UserService::to().username(), kPhone);
}

// Only the service's own refusal ends the session; a service that cannot be reached (a boot
// before the network is up) leaves it for the main page, which shows its load error.
TEST_F(SplashAccountCheckTest, OnlyARefusalClearsTheTokenNoAnswerKeepsIt) {
  struct Row {
    const char* name;
    json answer;  // the account endpoint's fault; null: nothing listens at the address
    bool cleared;
  };
  const Row rows[] = {
      {"refused session", json{{"kind", "raw"}, {"body", R"({"data":null,"message":"登录已失效"})"}}, true},
      {"status 401", json{{"kind", "raw"}, {"status", 401}, {"body", R"({"error":"unauthorized"})"}}, true},
      {"status 403", json{{"kind", "raw"}, {"status", 403}, {"body", "{}"}}, true},
      {"server error", json{{"kind", "raw"}, {"status", 500}, {"body", "{}"}}, false},
      {"gateway page", json{{"kind", "raw"}, {"status", 502}, {"body", "<html>bad gateway</html>"},
                            {"contentType", "text/html"}}, false},
      {"redirect", json{{"kind", "raw"}, {"status", 302}, {"body", ""},
                        {"headers", json::array({json::array({"Location", "http://portal.invalid/"})})}}, false},
      {"time-out", json{{"kind", "slow"}, {"delayMs", 1500}}, false},
      {"cut answer", json{{"kind", "cut"}, {"bytes", 4096}}, false},
      {"no network", nullptr, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    http::HttpSettings settings = testSettings(row.answer.is_null() ? unreachableBaseUrl() : service().baseUrl());
    settings.receiveTimeout = std::chrono::milliseconds(300);  // the slow answer times out
    http::applySettingsForTests(settings);
    service().reset();
    ServiceLocator::remove<DeviceService>();
    if (!row.answer.is_null()) service().fault(QStringLiteral("/customer/mirel/loginInfo"), row.answer);
    presenter_.toasts.clear();
    UserService::to().setToken(QStringLiteral("stored-token"));
    runCheck(false);
    EXPECT_EQ(UserService::to().token(), row.cleared ? QString() : QStringLiteral("stored-token"));
    EXPECT_EQ(presenter_.toasts.size(), 1u) << "one warning says what happened";
  }
}

TEST_F(UserServiceTest, ExpiredSessionEndsLikeALogoutAndKeepsTheNumberForTheNextLogin) {
  struct Row {
    const char* name;
    QString loginPhone;  // the number this run logged in with
    QString username;    // the account name the service gave
    QString kept;
  };
  const Row rows[] = {
      {"logged in this run", kPhone, QStringLiteral("张三"), kPhone},
      {"session of an earlier run", QString(), QStringLiteral("13900000002"), QStringLiteral("13900000002")},
      {"a name that is no number", QString(), QStringLiteral("张三"), QString()},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    LogoutWitness witness;
    ServiceLocator::putUnowned<ConnectionTeardown>(&witness);
    ServiceLocator::putUnowned<SelectedLineOwner>(&witness);
    ServiceLocator::put<UserService>(
        std::make_unique<UserService>([&witness] { witness.replace(QStringLiteral("/login")); }));
    UserService::to().setToken(QStringLiteral("tok"));
    UserService::to().setLoginPhone(row.loginPhone);
    UserService::to().setUsername(row.username);
    KeyValueStore::instance().write(keys::kLastConnectedLine, json{{"cbiId", 1}});
    UserService::to().endExpiredSession();
    ASSERT_TRUE(witness.pendingDisconnect) << "the connection ends first";
    witness.pendingDisconnect();
    EXPECT_EQ(witness.steps,
              (std::vector<std::string>{"disconnect", "clearCurrentLine", "replace /login", "clearLine"}));
    EXPECT_FALSE(UserService::to().gotToken());
    EXPECT_EQ(KeyValueStore::instance().read(keys::kLastConnectedLine), json::object());
    EXPECT_EQ(UserService::to().takeKeptPhone(), row.kept);
    EXPECT_EQ(UserService::to().takeKeptPhone(), QString()) << "offered once";
    ServiceLocator::remove<ConnectionTeardown>();
    ServiceLocator::remove<SelectedLineOwner>();
    ServiceLocator::remove<UserService>();
  }
}

}  // namespace
}  // namespace mirel::testing
