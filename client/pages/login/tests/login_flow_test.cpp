// The login route end to end: the real page, controller, HTTP client and session against
// the stand-in service over TLS on loopback, inside the route host with the login gate.
#include "pages/login/login_page.h"
#include "pages/login/login_route.h"
#include "pages/main/main_page.h"
#include "pages/main/main_route.h"
#include "pages/widgets/common_caption_bar.h"
#include "pages/widgets/picture.h"
#include "pages/widgets/tap_detector.h"

#include "middleware/auth_gate.h"
#include "routes/route_host.h"
#include "routes/route_table.h"
#include "services/user_service.h"
#include "store/key_value_store.h"
#include "test_support.h"
#include "utils/display_text.h"

#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>

#include <gtest/gtest.h>

namespace mirel {
namespace {

using testing::waitUntil;

const QString kPhone = QStringLiteral("13900000001");

class LoginFlow : public testing::ServiceTest {
 protected:
  void SetUp() override {
    ServiceTest::SetUp();
    QApplication::setQuitOnLastWindowClosed(false);
    Routes::clear();
    registerLoginRoute();
    registerMainRoute();
    host = std::make_unique<RouteHost>();
    host->setAuthGate(AuthGate([] { return UserService::to().gotToken(); }));
    host->registerAsNavigator();
    host->resize(1280, 900);
    host->replace(QStringLiteral("/main"));  // no session: the gate opens the login page
    host->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(host.get()));
    ASSERT_EQ(host->currentRoute(), QStringLiteral("/login"));
    page = qobject_cast<LoginPage*>(host->currentPage());
    ASSERT_NE(page, nullptr);
  }
  void TearDown() override {
    host.reset();
    Routes::clear();
    ServiceTest::TearDown();
  }
  void click(QWidget* w) { QTest::mouseClick(w, Qt::LeftButton, {}, w->rect().center()); }
  bool reachedMain() {
    return waitUntil([this] { return host->currentRoute() == QStringLiteral("/main"); }, 8000);
  }
  // The login page stays: no route change after the answer, and the session is empty.
  void expectStayed() {
    testing::settle(200);
    EXPECT_EQ(host->currentRoute(), QStringLiteral("/login"));
    EXPECT_EQ(host->currentPage(), page);
    EXPECT_FALSE(UserService::to().gotToken());
  }

  std::unique_ptr<RouteHost> host;
  // Borrowed from the host, so it is not used after a test has reached main.
  LoginPage* page = nullptr;
};

TEST_F(LoginFlow, PasswordLoginLandsOnMainWithTheNameInTheCaptionBar) {
  QTest::keyClicks(page->phoneEdit(LoginMethod::password), kPhone);
  QTest::keyClicks(page->passwordEdit(), QStringLiteral("pw-123456"));
  click(page->loginButton());
  ASSERT_TRUE(reachedMain());
  EXPECT_TRUE(UserService::to().gotToken());
  EXPECT_EQ(UserService::to().username(), kPhone);
  auto* main = qobject_cast<MainPage*>(host->currentPage());
  ASSERT_NE(main, nullptr);
  EXPECT_EQ(main->captionBar()->usernameLabel()->text(), display::isolated(kPhone));
}

TEST_F(LoginFlow, SmsLoginAfterRequestingACodeLandsOnMain) {
  click(page->methodTab(LoginMethod::sms));
  QTest::keyClicks(page->phoneEdit(LoginMethod::sms), kPhone);
  click(page->sendButton());
  // The count starts once the code request is answered, so this wait also shows that the service
  // accepted it.
  ASSERT_TRUE(waitUntil([this] { return page->controller().countdown() > 0; }));
  EXPECT_EQ(page->sendButton()->text(), QStringLiteral("60 s"));
  QTest::keyClicks(page->codeEdit(), QStringLiteral("135790"));
  click(page->agreementCheck());
  click(page->loginButton());
  ASSERT_TRUE(reachedMain());
  EXPECT_EQ(UserService::to().username(), kPhone);
  const nlohmann::json requests = service().requests();
  bool sawCode = false;
  // Searches the whole recorded request as text, so the check does not depend on which field holds
  // the path.
  for (const auto& r : requests)
    if (r.dump().find("loginC-code") != std::string::npos) sawCode = true;
  EXPECT_TRUE(sawCode) << requests.dump();
}

TEST_F(LoginFlow, RefusedPasswordStaysWithTheServiceWarning) {
  QTest::keyClicks(page->phoneEdit(LoginMethod::password), kPhone);
  QTest::keyClicks(page->passwordEdit(), QStringLiteral("wrong"));
  click(page->loginButton());
  ASSERT_TRUE(waitUntil([this] { return !presenter_.toasts.empty(); }));
  EXPECT_EQ(presenter_.toasts.back().type, ToastType::warn);
  expectStayed();
}

TEST_F(LoginFlow, AnswerWithATokenButNoUserNameStoresNothing) {
  // The status is 200 and the message says success, so what makes this answer unusable is the
  // missing user name.
  service().fault(QStringLiteral("/customer/mirel/loginC"),
                  {{"kind", "raw"}, {"status", 200}, {"body", R"({"data":{"token":"tok-half"},"message":"success"})"}});
  QTest::keyClicks(page->phoneEdit(LoginMethod::password), kPhone);
  QTest::keyClicks(page->passwordEdit(), QStringLiteral("pw-123456"));
  click(page->loginButton());
  // No toast will appear to wait for, so the arrival of the request is the signal; expectStayed
  // then leaves time for the answer.
  ASSERT_TRUE(waitUntil([this] {
    for (const auto& r : service().requests())
      if (r.dump().find("loginC") != std::string::npos) return true;
    return false;
  }));
  expectStayed();
  EXPECT_TRUE(presenter_.toasts.empty()) << "no toast for an unusable answer";
}

}  // namespace
}  // namespace mirel
