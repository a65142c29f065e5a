// The messages of a failed start as the user sees them: over the working main page, in the
// window's own toast, whole (no message of a failed start may lose its end to the ellipsis),
// with a screenshot of each for review. The start itself runs for real against the stand-in
// service; only the tunnel component is scripted.
#include "pages/connect_state/connect_state_route.h"
#include "pages/connect_state/connect_state_widget.h"
#include "pages/main/main_controller.h"
#include "pages/main/main_page.h"
#include "pages/main/main_route.h"
#include "pages/proxy_setting/proxy_setting_controller.h"
#include "pages/widgets/tap_detector.h"

#include "binding/service_locator.h"
#include "middleware/auth_gate.h"
#include "routes/route_host.h"
#include "routes/route_table.h"
#include "services/accelerate_service.h"
#include "services/start_failure.h"
#include "services/user_service.h"
#include "test_support.h"
#include "utils/overlay_layer.h"
#include "utils/toast_card.h"
#include "../../widgets/tests/test_window.h"

#include <QApplication>
#include <QTest>

#include <gtest/gtest.h>

namespace mirel {
namespace {

using testing::waitUntil;

const QString kPhone = QStringLiteral("13900000011");

nlohmann::json pageData() {
  nlohmann::json lines = nlohmann::json::array();
  for (int id = 1; id <= 3; ++id) {
    lines.push_back({{"cbiId", id}, {"ip", "127.0.0." + std::to_string(id)}, {"port", 1080 + id},
                     {"account", "u" + std::to_string(id)}, {"password", "p" + std::to_string(id)},
                     {"type", 5}, {"expiresInDays", 5 + id}, {"status", 1}, {"feature", "f-" + std::to_string(id)},
                     {"addressStr", "日本 东京"}});
  }
  return nlohmann::json{
      {"accounts",
       {{{"phone", kPhone.toStdString()}, {"password", "pw-123456"}, {"smsCode", "135790"},
         {"username", kPhone.toStdString()}, {"customerId", 7}, {"realName", true}, {"lines", lines}}}},
      {"publicIp", "198.51.100.7"},
      {"regions", {{"198.51.100.7", "美国 洛杉矶"}}},
      {"overseas", true},
      {"version", {{"version", "0.0.1"}, {"forceUpdate", false}, {"updateContent", ""}, {"updateUrl", ""}}}};
}

class StartFailureToast : public testing::ServiceTest {
 protected:
  static void SetUpTestSuite() {
    service_ = std::make_unique<testing::ServiceProcess>(pageData());
    QString why;
    if (!service_->start(&why)) {
      service_.reset();
      FAIL() << why.toStdString();
    }
  }

  void SetUp() override {
    ServiceTest::SetUp();
    QApplication::setQuitOnLastWindowClosed(false);
    Routes::clear();
    MainController::clearPageControllers();
    registerMainRoute();
    registerConnectStateRoute();
    AuthGate::setTokenCheck([] { return UserService::to().gotToken(); });
    // The tunnel component as a script that answers `reply_` to every start.
    accelerate = &ServiceLocator::put<AccelerateService>(std::make_unique<AccelerateService>(AccelerateService::Channels{
        [this](const std::string& method, plugin_host::Value, std::function<void(plugin_host::MethodReply)> onReply) {
          if (method == "startProxy") return onReply(plugin_host::MethodReply::success(plugin_host::Value(reply_)));
          if (method == "watchProxy") return;
          onReply(plugin_host::MethodReply::success(plugin_host::Value(true)));
        }}));
    host = new RouteHost;
    window = std::make_unique<testing::TestWindow>(host);
    host->registerAsNavigator();
    ASSERT_TRUE(window->show());
    UserService::to().setToken(service_->openSession(kPhone));
    host->replace(QStringLiteral("/main"));
    page = qobject_cast<MainPage*>(host->currentPage());
    ASSERT_NE(page, nullptr);
    main = MainController::find();
    ASSERT_NE(main, nullptr);
    ASSERT_TRUE(waitUntil([&] { return page->view() == MainPage::View::working && !main->ipRegion().isEmpty(); }, 8000));
  }
  void TearDown() override {
    window.reset();
    Routes::clear();
    MainController::clearPageControllers();
    ServiceTest::TearDown();
  }

  QList<ToastCard*> cards() const {
    QList<ToastCard*> out;
    for (QWidget* w : window->overlays->entries(OverlayLayer::kDefaultGroup))
      if (auto* t = qobject_cast<ToastCard*>(w); t && t->phase() != ToastCard::Phase::leaving) out.append(t);
    return out;
  }
  // The one toast on screen once it has slid in, or nullptr.
  ToastCard* shownCard() {
    if (!waitUntil([&] { return cards().size() == 1 && cards()[0]->phase() == ToastCard::Phase::shown; }, 3000))
      return nullptr;
    return cards()[0];
  }
  // The card holds the whole message, in at most two lines (the last one without an ellipsis).
  static void expectWhole(const ToastCard* card, const QString& text) {
    ASSERT_NE(card, nullptr);
    EXPECT_LE(card->lines().size(), 2);
    EXPECT_EQ(card->lines().join(QString()), text) << "cut: " << card->lines().join(QLatin1Char('|')).toStdString();
  }
  void clickAccelerate() {
    auto* button = page->connectPanel()->accelerateButton();
    QTest::mouseClick(button, Qt::LeftButton, {}, button->rect().center());
  }

  std::string reply_ = "OK";
  AccelerateService* accelerate = nullptr;
  RouteHost* host = nullptr;
  std::unique_ptr<testing::TestWindow> window;
  MainPage* page = nullptr;
  MainController* main = nullptr;
};

// From the click on 开启加速 to the one toast that says what happened, in both modes.
TEST_F(StartFailureToast, AFailedStartEndsWithOneToastOverThePage) {
  struct Case {
    const char* name;
    bool global;
    std::string reply;
    StartFailure expected;
  };
  const Case cases[] = {
      {"unauthorized", true, "UNAUTHORIZED", StartFailure::lineRefusedLogin},
      {"another_tunnel", true, "another tunnel is running (the device MirelManager is in use)",
       StartFailure::anotherTunnel},
      // No per-process plugin in this window: the redirection library is missing.
      {"redirection_missing", false, "OK", StartFailure::redirectionMissing},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    reply_ = c.reply;
    ProxySettingController::registered().setProxyType(c.global);
    main->setSelectedLine(main->lines().first());
    clickAccelerate();
    ASSERT_TRUE(waitUntil([&] { return accelerate->connectState() == ConnectState::failed; }, 8000));
    ToastCard* card = shownCard();
    expectWhole(card, startFailureMessage(c.expected).text);
    EXPECT_EQ(card->type(), ToastType::error);
    window->screenshot(QStringLiteral("start_failure_flow_%1").arg(QLatin1String(c.name)));
    ASSERT_TRUE(waitUntil([&] { return accelerate->isDisconnected(); }));
    // The passing states run as before, and nothing more is said.
    QTest::qWait(400);
    EXPECT_EQ(cards().size(), 1u);
    EXPECT_EQ(page->connectPanel()->accelerateFace()->label(), QStringLiteral("开启加速"));
    QTest::qWait(1500);  // the toast leaves before the next case
  }
}

// Every message the start can end with fits its toast whole.
TEST_F(StartFailureToast, EveryMessageFitsItsToast) {
  for (int i = 0; i <= static_cast<int>(StartFailure::unknown); ++i) {
    const StartFailureMessage m = startFailureMessage(static_cast<StartFailure>(i));
    SCOPED_TRACE(m.text.toStdString());
    ToastLoadingUtil::showToast(m.text, m.type);
    expectWhole(shownCard(), m.text);
    window->screenshot(QStringLiteral("start_failure_%1").arg(i, 2, 10, QLatin1Char('0')));
  }
  ToastLoadingUtil::showToast(noProgramsRedirectedMessage(), ToastType::info);
  expectWhole(shownCard(), noProgramsRedirectedMessage());
  window->screenshot(QStringLiteral("start_failure_no_programs_info"));
}

}  // namespace
}  // namespace mirel
