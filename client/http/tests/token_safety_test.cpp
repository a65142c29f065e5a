// A session token is a header value: one with a control character could end the header, or the
// request, and smuggle headers or requests of its own. Such a token is refused where it enters
// (the login answer, the store) and no request ever carries a header value with one.
#include "http/api.h"
#include "http/http_client.h"
#include "http/net_interceptor.h"
#include "pages/login/login_controller.h"
#include "services/device_service.h"
#include "services/user_service.h"
#include "store/key_value_store.h"
#include "test_support.h"

namespace mirel::testing {
namespace {

using nlohmann::json;
const QString kNetText = QString::fromUtf8(http::kNetworkFailureText);

// Tokens a hostile or broken service could answer.
const std::string kHostileTokens[] = {
    "tok\r\nX-Evil: 1",
    "tok\r\n\r\nGET /client/local/check-ip HTTP/1.1\r\nHost: x\r\n\r\n",
    "tok\nX-Evil: 2",
    "tok\rX-Evil: 3",
    std::string("tok\0X", 5),
    "tok\tX",
    "tok\x7f",
    "tok\xc2\x85X",  // NEL
};

class TokenSafety : public ServiceTest {
 protected:
  // GET /local/check-ip; true when it completed.
  bool sendOne() {
    int calls = 0;
    http::HttpClient::instance().get(nullptr, QStringLiteral("/local/check-ip"), {},
                                     [&](const ApiResponse&) { ++calls; });
    const bool done = waitUntil([&] { return calls > 0; }, 8000);
    settle(150);
    return done;
  }
  // Whatever the service received: exactly one request, with no header we did not mean to send.
  void expectOneCleanRequest() {
    const json requests = service().requests();
    ASSERT_EQ(requests.size(), 1u) << requests.dump();
    const json& headers = requests[0].at("headers");
    for (const auto& [name, value] : headers.items()) {
      EXPECT_EQ(name.rfind("X-Evil", 0), std::string::npos) << name;
      EXPECT_EQ(value.get<std::string>().find_first_of(std::string("\r\n\t\0", 4)), std::string::npos) << name;
    }
  }
};

TEST_F(TokenSafety, LoginAnsweringATokenWithAControlCharacterFailsAndStoresNothing) {
  for (const std::string& token : kHostileTokens) {
    SCOPED_TRACE(json(token).dump());
    const std::string body = json{{"data", {{"token", token}, {"username", "13900000001"}}}}.dump();
    service().fault(QStringLiteral("/customer/mirel/loginC"), {{"kind", "raw"}, {"body", body}});
    service().fault(QStringLiteral("/customer/mirel/loginC-code"), {{"kind", "raw"}, {"body", body}});

    LoginController controller(LoginBackend::live());
    controller.phoneInput = QStringLiteral("13900000001");
    controller.passwordInput = QStringLiteral("pw-123456");
    controller.smsCodeInput = QStringLiteral("135790");
    controller.setAgreementAccepted(true);
    for (const bool bySms : {false, true}) {
      presenter_.toasts.clear();
      std::optional<bool> result;
      if (bySms) {
        controller.loginBySms([&](bool ok) { result = ok; });
      } else {
        controller.loginByPassword([&](bool ok) { result = ok; });
      }
      ASSERT_TRUE(waitUntil([&] { return result.has_value(); }, 8000));
      EXPECT_FALSE(*result);
      ASSERT_EQ(presenter_.toasts.size(), 1u);
      EXPECT_EQ(presenter_.toasts[0].text, kNetText);
      EXPECT_EQ(presenter_.toasts[0].type, ToastType::warn);
      EXPECT_FALSE(UserService::to().gotToken());
      KeyValueStore::instance().flushNow();
      EXPECT_EQ(KeyValueStore::instance().read(keys::kToken), std::nullopt);
    }
    service().reset();
  }
}

TEST_F(TokenSafety, StoredTokenWithAControlCharacterIsNoSessionAndIsNeverSent) {
  for (const std::string& token : kHostileTokens) {
    SCOPED_TRACE(json(token).dump());
    // As a planted or damaged store file holds it (a plain value, as an earlier version wrote).
    KeyValueStore::instance().write(keys::kToken, token);
    restartClient();
    service().reset();
    EXPECT_FALSE(UserService::to().gotToken());
    ASSERT_TRUE(sendOne());
    expectOneCleanRequest();
    const json headers = service().requests().at(0).at("headers");
    EXPECT_FALSE(headers.contains("token"));
    EXPECT_FALSE(headers.contains("Cookie"));
  }
}

TEST_F(TokenSafety, NoHeaderValueWithAControlCharacterIsEverSent) {
  // The device identifier is the other header value the store gives.
  for (const std::string& id : kHostileTokens) {
    SCOPED_TRACE(json(id).dump());
    KeyValueStore::instance().write(keys::kDeviceId, id);
    restartClient();
    UserService::to().setToken(QStringLiteral("tok-ok"));
    service().reset();
    ASSERT_TRUE(sendOne());
    expectOneCleanRequest();
    // The good session headers still go; the unusable identifier is replaced by a new one.
    const json headers = service().requests().at(0).at("headers");
    EXPECT_EQ(headers.at("token"), "tok-ok");
    ASSERT_TRUE(headers.contains("deviceId"));
    EXPECT_EQ(headers.at("deviceId").get<std::string>().size(), 36u);
    EXPECT_EQ(KeyValueStore::instance().read(keys::kDeviceId), headers.at("deviceId"));
  }
  // A value no check upstream cleans (the version read from the program file) is left out.
  DeviceService::setProductVersionSource([] { return std::string("1.4.2\r\nX-Evil: 9"); });
  restartClient();
  service().reset();
  ASSERT_TRUE(sendOne());
  expectOneCleanRequest();
  EXPECT_FALSE(service().requests().at(0).at("headers").contains("AppVersion"));
  for (const auto& [name, value] : http::NetInterceptor::requestHeaders(http::HttpClient::instance().headerValues()))
    for (const char c : value) EXPECT_FALSE(static_cast<unsigned char>(c) < 0x20 || c == 0x7f) << name.constData();
}

TEST_F(TokenSafety, SettingATokenWithAControlCharacterStoresNothing) {
  UserService::to().setToken(QStringLiteral("good"));
  UserService::to().setToken(QStringLiteral("bad\r\nX-Evil: 1"));
  EXPECT_EQ(UserService::to().token(), QStringLiteral("good"));
  restartClient();
  EXPECT_EQ(UserService::to().token(), QStringLiteral("good"));
}

}  // namespace
}  // namespace mirel::testing
