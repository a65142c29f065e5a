// The messages of a failed start as the user sees them: over the working main page, in the
// window's own toast, whole (no message of a failed start may lose its end to the ellipsis),
// with a screenshot of each for review. The start itself runs for real against the stand-in
// service; only the tunnel component is scripted.
#include "pages/connect_state/connect_state_route.h"
#include "pages/connect_state/connect_state_widget.h"
#include "pages/connect_state/connection_checks.h"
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
#include "utils/confirm_dialog.h"
#include "utils/overlay_layer.h"
#include "utils/toast_card.h"
#include "../../widgets/tests/test_window.h"

#include <QApplication>
#include <QLabel>
#include <QPushButton>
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
    registerMainRoute();
    registerConnectStateRoute();
    // The tunnel component as a script that answers `reply_` to every start.
    accelerate = &ServiceLocator::put<AccelerateService>(std::make_unique<AccelerateService>(AccelerateService::Channels{
        [this](const std::string& method, plugin_host::Value, std::function<void(plugin_host::MethodReply)> onReply) {
          if (method == "startProxy") return onReply(plugin_host::MethodReply::success(plugin_host::Value(reply_)));
          if (method == "installService") {
            ++installs_;
            reply_ = "OK";  // installed: the next start goes through
            return onReply(plugin_host::MethodReply::success(plugin_host::Value("OK")));
          }
          if (method == "watchProxy") return;
          onReply(plugin_host::MethodReply::success(plugin_host::Value(true)));
        }}));
    host = new RouteHost;
    host->setAuthGate(AuthGate([] { return UserService::to().gotToken(); }));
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

  QList<ConfirmDialog*> dialogs() const {
    QList<ConfirmDialog*> out;
    for (QWidget* w : window->overlays->entries(OverlayLayer::kDialogGroup))
      if (auto* d = qobject_cast<ConfirmDialog*>(w); d && d->isVisible()) out.append(d);
    return out;
  }

  std::string reply_ = "OK";
  int installs_ = 0;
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

// Windows: global mode without its system service asks in the confirm dialog instead of the
// toast; "安装" installs it and connects, "取消" ends the attempt without a word.
TEST_F(StartFailureToast, MissingSystemServiceAsksToInstallIt) {
  accelerate->setServicePrompt(showServiceInstallDialog);
  ProxySettingController::registered().setProxyType(true);
  main->setSelectedLine(main->lines().first());
  const std::string needsService = "global mode needs the system service installed";

  reply_ = needsService;
  clickAccelerate();
  ASSERT_TRUE(waitUntil([&] { return dialogs().size() == 1; }, 8000));
  ConfirmDialog* dialog = dialogs().first();
  // The card breaks the question into its lines itself.
  EXPECT_EQ(dialog->questionLabel()->text().remove(QLatin1Char('\n')),
            QStringLiteral("全局模式需要安装一次系统服务，安装时系统会请求管理员权限。是否现在安装？"));
  EXPECT_EQ(dialog->cancelButton()->text(), QStringLiteral("取消"));
  EXPECT_EQ(dialog->confirmButton()->text(), QStringLiteral("安装"));
  EXPECT_EQ(accelerate->connectState(), ConnectState::connecting);
  window->screenshot(QStringLiteral("service_install_dialog"));
  QTest::mouseClick(dialog->confirmButton(), Qt::LeftButton, {}, dialog->confirmButton()->rect().center());
  ASSERT_TRUE(waitUntil([&] { return accelerate->connectState() == ConnectState::connected; }, 8000));
  EXPECT_EQ(installs_, 1);
  EXPECT_TRUE(dialogs().isEmpty());
  QTest::qWait(300);
  EXPECT_TRUE(cards().isEmpty()) << "the dialog replaced the toast";

  accelerate->toggleConnection();
  ASSERT_TRUE(waitUntil([&] { return accelerate->isDisconnected(); }, 8000));
  reply_ = needsService;
  main->setSelectedLine(main->lines().first());
  clickAccelerate();
  ASSERT_TRUE(waitUntil([&] { return dialogs().size() == 1; }, 8000));
  dialog = dialogs().first();
  QTest::mouseClick(dialog->cancelButton(), Qt::LeftButton, {}, dialog->cancelButton()->rect().center());
  ASSERT_TRUE(waitUntil([&] { return accelerate->connectState() == ConnectState::failed; }, 8000));
  ASSERT_TRUE(waitUntil([&] { return accelerate->isDisconnected(); }));
  QTest::qWait(400);
  EXPECT_TRUE(dialogs().isEmpty());
  EXPECT_TRUE(cards().isEmpty());
  EXPECT_EQ(installs_, 1);
  EXPECT_EQ(page->connectPanel()->accelerateFace()->label(), QStringLiteral("开启加速"));
}

// Windows: a system service older than the program is asked about as an update in the same
// dialog; "更新" runs the install step and connects.
TEST_F(StartFailureToast, OlderSystemServiceAsksToUpdateIt) {
  accelerate->setServicePrompt(showServiceInstallDialog);
  ProxySettingController::registered().setProxyType(true);
  main->setSelectedLine(main->lines().first());
  reply_ = "global mode needs the system service updated";
  clickAccelerate();
  ASSERT_TRUE(waitUntil([&] { return dialogs().size() == 1; }, 8000));
  ConfirmDialog* dialog = dialogs().first();
  EXPECT_EQ(dialog->questionLabel()->text().remove(QLatin1Char('\n')),
            QStringLiteral("全局模式的系统服务需要更新一次，更新时系统会请求管理员权限。是否现在更新？"));
  EXPECT_EQ(dialog->cancelButton()->text(), QStringLiteral("取消"));
  EXPECT_EQ(dialog->confirmButton()->text(), QStringLiteral("更新"));
  window->screenshot(QStringLiteral("service_update_dialog"));
  QTest::mouseClick(dialog->confirmButton(), Qt::LeftButton, {}, dialog->confirmButton()->rect().center());
  ASSERT_TRUE(waitUntil([&] { return accelerate->connectState() == ConnectState::connected; }, 8000));
  EXPECT_EQ(installs_, 1);
  EXPECT_TRUE(dialogs().isEmpty());
  accelerate->toggleConnection();
  ASSERT_TRUE(waitUntil([&] { return accelerate->isDisconnected(); }, 8000));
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
