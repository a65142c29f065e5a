// The settings route in the route host: its bar and back arrow, the seven rows as they look
// and what pressing each one does, the proxy mode read from the store, and the update row
// against the stand-in service.
#include "pages/settings/settings_page.h"
#include "pages/widgets/common_caption_bar.h"
#include "utils/confirm_dialog.h"
#include <QPushButton>
#include "pages/settings/settings_route.h"

#include "pages/widgets/common_app_bar.h"
#include "pages/widgets/picture.h"
#include "pages/widgets/tap_detector.h"
#include "routes/route_host.h"
#include "routes/route_table.h"
#include "middleware/auth_gate.h"
#include "services/user_service.h"
#include "store/key_value_store.h"
#include "utils/overlay_layer.h"
#include "utils/toast_card.h"
#include "pages/widgets/version_checker_dialogs.h"
#include "webview/tests/url_recorder.h"
#include "test_support.h"

#include "build_config.h"

#include <QApplication>
#include <QClipboard>
#include <QDir>
#include <QLabel>
#include <QTest>

namespace mirel::testing {
namespace {

using nlohmann::json;

const QString kMain = QStringLiteral("/main");
const QString kSettings = QStringLiteral("/settings");

class SettingsPageTest : public ServiceTest {
 protected:
  void SetUp() override {
    ServiceTest::SetUp();
    QApplication::setQuitOnLastWindowClosed(false);
    Routes::clear();
    // A stand-in main page to come back to.
    Routes::add(Route{kMain, {}, [](QObject*) -> QWidget* {
                        auto* page = new QWidget;
                        page->setObjectName(QStringLiteral("stubMain"));
                        return page;
                      },
                      true});
    registerSettingsRoute();
    UserService::to().setToken(QStringLiteral("a-session"));
    window = std::make_unique<QWidget>();
    window->resize(1280, 900);
    routes = new RouteHost(window.get());
    routes->setAuthGate(AuthGate([] { return UserService::to().gotToken(); }));
    routes->setGeometry(window->rect());
    routes->registerAsNavigator();
    layer = new OverlayLayer(window.get());
    layer->install();
    ToastLoadingUtil::setPresenter(&presenter_);
    UpdateDialogs::install();
    window->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window.get()));
  }
  void TearDown() override {
    VersionCheckerUtil::setPrompts(nullptr);
    ToastLoadingUtil::setPresenter(nullptr);
    window.reset();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    Routes::clear();
    ServiceTest::TearDown();
  }

  // Starts from the main page and pushes settings on top of it. Each call runs the route's
  // factories again, so a second call gives a new page with a new controller that reads the store
  // afresh; pointers to the earlier page should not be used after it. The result is null when
  // another page ended up on top, hence the assertions in the tests.
  SettingsPage* openSettings() {
    routes->replace(kMain);
    mainPage = routes->currentPage();
    routes->push(kSettings);
    QCoreApplication::processEvents();
    return qobject_cast<SettingsPage*>(routes->currentPage());
  }
  // Clicks 3 pixels in from the bottom right corner, which on a 344 x 66 card is (341, 63). That
  // is away from the icon and the texts, so it shows that the whole card reacts and not just its
  // labels.
  void press(QWidget* w) { QTest::mouseClick(w, Qt::LeftButton, {}, QPoint(w->width() - 3, w->height() - 3)); }
  void screenshot(const QString& name) {
    // Lets pending layout and paint work finish, so that the picture shows the final state.
    QCoreApplication::processEvents();
    QDir().mkpath(QStringLiteral(MIREL_SCREENS_DIR));
    window->grab().save(QStringLiteral(MIREL_SCREENS_DIR "/") + name + QStringLiteral(".png"));
  }
  QList<QWidget*> updateDialogs() const { return layer->entries(UpdateDialogs::kGroup); }

  std::unique_ptr<QWidget> window;
  RouteHost* routes = nullptr;
  OverlayLayer* layer = nullptr;
  QWidget* mainPage = nullptr;
  UrlRecorder urls;
};

TEST_F(SettingsPageTest, RowsShowTheirIconsTitlesSubtitlesAndValuesInOrder) {
  SettingsPage* page = openSettings();
  ASSERT_NE(page, nullptr);
  EXPECT_EQ(page->appBar()->title(), QStringLiteral("设置"));
  EXPECT_EQ(page->appBar()->height(), 56);
  const QString host = QUrl(QString::fromUtf8(build::kOfficialSiteUrl)).host();
  ASSERT_FALSE(host.isEmpty());
  struct Row {
    SettingsPageItem item;
    const char* icon;
    const char* title;
    QString subtitle;
    QString value;
    bool arrow;
  };
  const Row rows[] = {
      {SettingsPageItem::networkLock, "settings_network_lock.webp", "网络锁", QStringLiteral("意外断开阻止本地网络"),
       QString(), true},
      {SettingsPageItem::checkUpdate, "settings_check_update.webp", "检测更新", QString(), QStringLiteral("v1.4.2"),
       true},
      {SettingsPageItem::proxySettings, "settings_proxy_info.webp", "代理设置", QStringLiteral("可切换部分应用代理"),
       QStringLiteral("全局代理"), true},
      {SettingsPageItem::contactUs, "settings_contact_us.webp", "联系客服", QString(), QString(), true},
      {SettingsPageItem::officialWebsite, "settings_official_website.webp", "官网地址", QString(), host, false},
      {SettingsPageItem::userAgreement, "settings_user_agreement.webp", "用户协议", QString(), QString(), true},
      {SettingsPageItem::privacyPolicy, "settings_privacy_policy.webp", "隐私政策", QString(), QString(), true},
  };
  const QPoint pageOrigin = page->mapTo(window.get(), QPoint(0, 0));
  // Below the caption bar and the in-page bar.
  int expectedTop = 80 + 56 + 16;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.title);
    SettingsRow* r = page->rowOf(row.item);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->icon()->pictureName(), QString::fromLatin1(row.icon));
    EXPECT_TRUE(r->icon()->hasPixmap());
    EXPECT_EQ(r->icon()->size(), QSize(20, 20));
    EXPECT_EQ(r->titleLabel()->text(), QString::fromUtf8(row.title));
    EXPECT_EQ(r->subtitleLabel()->isVisible(), !row.subtitle.isEmpty());
    if (!row.subtitle.isEmpty()) {
      EXPECT_EQ(r->subtitleLabel()->text(), row.subtitle);
    }
    EXPECT_EQ(r->valueLabel()->text(), row.value);
    EXPECT_EQ(r->arrow() != nullptr, row.arrow);
    if (r->arrow()) {
      EXPECT_EQ(r->arrow()->size(), QSize(16, 16));
      EXPECT_TRUE(r->arrow()->hasPixmap());
    } else {
      // The value keeps 32 free on the right instead of the arrow.
      EXPECT_EQ(r->width() - 1 - r->valueLabel()->geometry().right(), 32);
    }
    const QRect inPage(r->mapTo(page, QPoint(0, 0)), r->size());
    EXPECT_EQ(r->size(), QSize(344, 66));
    EXPECT_EQ(inPage.left(), 16);
    EXPECT_EQ(inPage.top(), expectedTop);
    expectedTop += 66 + 12;
  }
  EXPECT_EQ(pageOrigin, QPoint(0, 0));
  screenshot(QStringLiteral("settings_page"));
}

TEST_F(SettingsPageTest, ProxyModeRowShowsTheStoredMode) {
  struct Row {
    // No value means that nothing is written to the store for this case.
    std::optional<bool> stored;
    const char* value;
    const char* subtitle;
  };
  // The order matters: the case without a stored value has to come first, because the loop shares
  // one store and a value written in one round is still there in the next.
  const Row rows[] = {
      {std::nullopt, "全局代理", "可切换部分应用代理"},  // fresh installation
      {true, "全局代理", "可切换部分应用代理"},
      {false, "部分应用代理", "可切换全局代理"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.value);
    if (row.stored) StoredValue<bool>(keys::kProxyType, true).set(*row.stored);
    SettingsPage* page = openSettings();
    ASSERT_NE(page, nullptr);
    SettingsRow* r = page->rowOf(SettingsPageItem::proxySettings);
    EXPECT_EQ(r->valueLabel()->text(), QString::fromUtf8(row.value));
    EXPECT_EQ(r->subtitleLabel()->text(), QString::fromUtf8(row.subtitle));
  }
}

TEST_F(SettingsPageTest, ModeChangedWhileOpenShowsOnlyAfterReopening) {
  SettingsPage* page = openSettings();
  ASSERT_NE(page, nullptr);
  // Writes to the store directly, past the open page's controller, so no change signal is sent and
  // the row keeps its old text.
  StoredValue<bool>(keys::kProxyType, true).set(false);
  EXPECT_EQ(page->rowOf(SettingsPageItem::proxySettings)->valueLabel()->text(), QStringLiteral("全局代理"));
  // The new controller's onInit reads false, which differs from the global mode shown before.
  page = openSettings();
  EXPECT_EQ(page->rowOf(SettingsPageItem::proxySettings)->valueLabel()->text(), QStringLiteral("部分应用代理"));
}

TEST_F(SettingsPageTest, LinkRowsOpenTheirPagesInTheBrowser) {
  SettingsPage* page = openSettings();
  ASSERT_NE(page, nullptr);
  const std::pair<SettingsPageItem, QString> rows[] = {
      {SettingsPageItem::contactUs, QString::fromUtf8(build::kServiceChatUrl)},
      {SettingsPageItem::userAgreement, QString::fromUtf8(build::kOfficialSiteUrl) + QStringLiteral("/termsOfService")},
      {SettingsPageItem::privacyPolicy, QString::fromUtf8(build::kPrivacySiteUrl) + QStringLiteral("/privacy-policy")},
  };
  for (const auto& [item, url] : rows) {
    // Cleared in each round, so the comparison below also proves that one press opens exactly one
    // address.
    urls.opened.clear();
    press(page->tapOf(item));
    EXPECT_EQ(urls.opened, QStringList{url});
  }
  EXPECT_TRUE(presenter_.toasts.empty());
  EXPECT_TRUE(service().requests().empty());
  // The link opens outside the program, so the settings page stays the current route.
  EXPECT_EQ(routes->currentRoute(), kSettings);
}

TEST_F(SettingsPageTest, OfficialWebsiteRowCopiesTheHostNameWithAToastEachTime) {
  SettingsPage* page = openSettings();
  ASSERT_NE(page, nullptr);
  // A known text beforehand shows that the press really replaced the clipboard's content.
  QGuiApplication::clipboard()->setText(QStringLiteral("before"));
  press(page->tapOf(SettingsPageItem::officialWebsite));
  press(page->tapOf(SettingsPageItem::officialWebsite));
  EXPECT_EQ(QGuiApplication::clipboard()->text(), QUrl(QString::fromUtf8(build::kOfficialSiteUrl)).host());
  // The second press copies the same text again and still gives its own toast.
  ASSERT_EQ(presenter_.toasts.size(), 2u);
  for (const RecordedToast& toast : presenter_.toasts) {
    EXPECT_EQ(toast.text, QStringLiteral("已复制到剪贴板"));
    EXPECT_EQ(toast.type, ToastType::info);
  }
  EXPECT_TRUE(urls.opened.isEmpty());
}

TEST_F(SettingsPageTest, NetworkLockAndProxyModeRowsDoNothing) {
  // Stores the mode that is not the default, so a press that wrote the default back would be
  // noticed by the checks at the end.
  StoredValue<bool>(keys::kProxyType, true).set(false);
  SettingsPage* page = openSettings();
  ASSERT_NE(page, nullptr);
  QGuiApplication::clipboard()->setText(QStringLiteral("untouched"));
  for (SettingsPageItem item : {SettingsPageItem::networkLock, SettingsPageItem::proxySettings}) {
    press(page->tapOf(item));
    press(page->tapOf(item));
  }
  // The checks below look for things that did not happen, so late effects first get time to
  // appear.
  settle(200);
  EXPECT_TRUE(urls.opened.isEmpty());
  EXPECT_TRUE(presenter_.toasts.empty());
  EXPECT_TRUE(service().requests().empty());
  EXPECT_TRUE(updateDialogs().isEmpty());
  EXPECT_EQ(QGuiApplication::clipboard()->text(), QStringLiteral("untouched"));
  EXPECT_FALSE(StoredValue<bool>(keys::kProxyType, true).get());
  EXPECT_EQ(page->rowOf(SettingsPageItem::proxySettings)->valueLabel()->text(), QStringLiteral("部分应用代理"));
  EXPECT_EQ(routes->currentRoute(), kSettings);
}

TEST_F(SettingsPageTest, UpdateRowChecksOnDemandAndEndsInADialog) {
  SettingsPage* page = openSettings();
  ASSERT_NE(page, nullptr);
  // For one request, the service answers with version 1.4.2, the same as this client's own, so the
  // check must end in the dialog that says there is no update. The override is then used up, and
  // the second press gets the service's normal answer.
  service().fault(QStringLiteral("/version/checkVersion"),
                  json{{"kind", "raw"}, {"body", R"({"data":{"version":"1.4.2"}})"}, {"times", 1}});
  press(page->tapOf(SettingsPageItem::checkUpdate));
  // The answer arrives asynchronously, so the test polls for a dialog instead of expecting one
  // right after the press.
  ASSERT_TRUE(waitUntil([&] { return !updateDialogs().isEmpty(); }, 8000));
  EXPECT_NE(qobject_cast<NoUpdateDialog*>(updateDialogs().last()), nullptr);
  // A single request in total also shows that opening the page does not check for updates by
  // itself.
  ASSERT_EQ(service().requests().size(), 1u);
  EXPECT_EQ(service().requests()[0].at("path"), "/client/version/checkVersion");
  screenshot(QStringLiteral("settings_no_update"));
  // Without this the next wait would end at once on the old dialog, before the second answer had
  // arrived.
  layer->remove(updateDialogs().last());

  // The service's own answer offers a newer version.
  press(page->tapOf(SettingsPageItem::checkUpdate));
  ASSERT_TRUE(waitUntil([&] { return !updateDialogs().isEmpty(); }, 8000));
  EXPECT_NE(qobject_cast<UpdateDialog*>(updateDialogs().last()), nullptr);
}

TEST_F(SettingsPageTest, BackArrowReturnsToThePageBeneath) {
  SettingsPage* page = openSettings();
  ASSERT_NE(page, nullptr);
  // A QPointer turns null when its object is destroyed, which lets the test watch the page and the
  // controller after their route has been left.
  QPointer<SettingsPage> settings = page;
  QPointer<QObject> controller = routes->currentController();
  ASSERT_NE(controller, nullptr);
  // The main page is kept alive but hidden beneath settings, so going back can show the same
  // widget again.
  EXPECT_FALSE(mainPage->isVisible());
  press(page->appBar()->backButton());
  EXPECT_EQ(routes->currentRoute(), kMain);
  EXPECT_EQ(routes->currentPage(), mainPage) << "the same page, not a new one";
  EXPECT_TRUE(mainPage->isVisible());
  // Carries out deletions that are still queued, so the null checks do not depend on the event
  // loop.
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  EXPECT_TRUE(settings.isNull());
  EXPECT_TRUE(controller.isNull()) << "the controller goes with its route";
  // Back on the first page there is nowhere further to go.
  routes->back();
  EXPECT_EQ(routes->currentPage(), mainPage);
}

TEST_F(SettingsPageTest, TheCaptionBarStaysSoTheWindowCanStillBeClosedWithItsQuestion) {
  SettingsPage* page = openSettings();
  ASSERT_NE(page, nullptr);
  CommonCaptionBar* bar = page->captionBar();
  ASSERT_NE(bar, nullptr);
  EXPECT_TRUE(bar->isVisible());
  EXPECT_FALSE(bar->showUserArea());
  EXPECT_EQ(bar->mapTo(window.get(), QPoint(0, 0)), QPoint(0, 0));
  EXPECT_EQ(page->appBar()->mapTo(window.get(), QPoint(0, 0)).y(), CommonCaptionBar::kHeight);
  // The close button asks before anything closes.
  QTest::mouseClick(bar->closeButton(), Qt::LeftButton, {}, QPoint(20, 20));
  QCoreApplication::processEvents();
  EXPECT_TRUE(window->isVisible());
  ASSERT_NE(layer->topDialog(), nullptr);
  EXPECT_EQ(layer->topDialog()->questionLabel()->text(), QStringLiteral("是否确定关闭应用程序？"));
  QTest::mouseClick(layer->topDialog()->cancelButton(), Qt::LeftButton);
  QCoreApplication::processEvents();
  EXPECT_TRUE(window->isVisible());
}

TEST_F(SettingsPageTest, GuardedByTheLoginGate) {
  // The last field leaves this route unguarded, as the gate must be able to show it without a
  // token.
  Routes::add(Route{QStringLiteral("/login"), {}, [](QObject*) -> QWidget* { return new QWidget; }, false});
  // Takes back the token from SetUp, so the gate turns the request for settings into the login
  // route.
  UserService::to().setToken(QString());
  routes->replace(kSettings);
  EXPECT_EQ(routes->currentRoute(), QStringLiteral("/login"));
}

}  // namespace
}  // namespace mirel::testing
