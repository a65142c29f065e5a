// Runs on an offscreen platform with two displays side by side (tests/two_screens.json).
#include <QApplication>
#include <QCursor>
#include <QDir>
#include <QFile>
#include <QFontInfo>
#include <QLibraryInfo>
#include <QLocale>
#include <QScreen>
#include <QStyle>
#include <QTest>

#include <gtest/gtest.h>

#include <stdexcept>

#include "binding/service_locator.h"
#include "main/app_settings.h"
#include "main/app_window.h"
#include "main/error_hook.h"
#include "main/startup.h"
#include "pages/splash/splash_page.h"
#include "routes/route_host.h"
#include "routes/route_names.h"
#include "routes/route_table.h"
#include "utils/animation.h"
#include "utils/dialog_util.h"
#include "utils/overlay_layer.h"
#include "utils/toast_loading_util.h"

namespace {

using mirel::AppWindow;

TEST(CentringTest, PutsTheWindowInTheMiddleOfTheArea) {
  struct Case {
    QRect area;
    QPoint expected;
  };
  const Case cases[] = {
      {QRect(0, 0, 1920, 1040), QPoint(320, 70)},
      {QRect(1920, 0, 2560, 1400), QPoint(1920 + 640, 250)},
      {QRect(-1280, 40, 1280, 900), QPoint(-1280, 40)},
      {QRect(0, 0, 1024, 768), QPoint(-128, -66)},  // smaller than the window: still centred
  };
  for (const Case& c : cases) EXPECT_EQ(mirel::centredTopLeft(c.area, QSize(1280, 900)), c.expected);
}

class AppWindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(QGuiApplication::screens().size(), 2) << "the test runs on two offscreen displays";
  }
  void TearDown() override { mirel::ServiceLocator::reset(); }
};

struct PlacementCase {
  QPoint pointer;
  int screenIndex;  // -1: the primary display
  Qt::WindowState startState;
};

TEST_F(AppWindowTest, OpensNormalAtDesignSizeCentredOnTheDisplayUnderThePointer) {
  const PlacementCase cases[] = {
      {QPoint(100, 100), 0, Qt::WindowNoState},
      {QPoint(3000, 700), 1, Qt::WindowMaximized},
      {QPoint(2000, 10), 1, Qt::WindowMinimized},
      {QPoint(500, 900), 0, Qt::WindowFullScreen},
      {QPoint(-500, -500), -1, Qt::WindowMaximized},  // under no display: the primary one
  };
  for (const PlacementCase& c : cases) {
    QCursor::setPos(c.pointer);
    ASSERT_EQ(QCursor::pos(), c.pointer);
    AppWindow window;
    window.setWindowState(c.startState);
    window.showReady();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    QScreen* screen = c.screenIndex < 0 ? QGuiApplication::primaryScreen() : QGuiApplication::screens()[c.screenIndex];
    const QRect area = screen->availableGeometry();
    const std::string label = "pointer " + std::to_string(c.pointer.x()) + "," + std::to_string(c.pointer.y());
    EXPECT_EQ(window.windowState(), Qt::WindowNoState) << label;
    EXPECT_EQ(window.size(), QSize(1280, 900)) << label;
    EXPECT_EQ(window.geometry().topLeft(), area.topLeft() + QPoint((area.width() - 1280) / 2, (area.height() - 900) / 2))
        << label;
    EXPECT_TRUE(window.isVisible()) << label;
  }
}

TEST_F(AppWindowTest, IsFramelessFixedTitledAndWithoutShadow) {
  AppWindow window;
  window.showReady();
  EXPECT_TRUE(window.windowFlags().testFlag(Qt::FramelessWindowHint));
  EXPECT_TRUE(window.windowFlags().testFlag(Qt::NoDropShadowWindowHint));
  EXPECT_FALSE(window.windowFlags().testFlag(Qt::Tool));  // a tool window would leave the taskbar
  EXPECT_EQ(window.windowTitle(), QStringLiteral("Mirel Manager"));
  EXPECT_EQ(window.minimumSize(), QSize(1280, 900));
  EXPECT_EQ(window.maximumSize(), QSize(1280, 900));
  window.resize(1400, 1000);
  EXPECT_EQ(window.size(), QSize(1280, 900));
}

TEST_F(AppWindowTest, OverlaysStayAboveAPageChange) {
  mirel::Routes::clear();
  for (const QString& name : {mirel::routes::kSplash, mirel::routes::kLogin})
    mirel::Routes::add(mirel::Route{name, {}, {}, false});
  AppWindow window;
  window.install();
  window.routeHost()->replace(mirel::routes::kSplash);
  window.showReady();
  mirel::ToastLoadingUtil::showLoading();
  mirel::ToastLoadingUtil::showToast(QStringLiteral("提示"), mirel::ToastType::info);
  window.routeHost()->replace(mirel::routes::kLogin);
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  EXPECT_EQ(window.overlays()->entries(mirel::OverlayLayer::kLoadingGroup).size(), 1);
  EXPECT_EQ(window.overlays()->entries(mirel::OverlayLayer::kDefaultGroup).size(), 1);
  // The page sits below every overlay entry.
  const QObjectList order = window.children();
  for (QWidget* entry : window.overlays()->entries(mirel::OverlayLayer::kLoadingGroup))
    EXPECT_GT(order.indexOf(entry), order.indexOf(window.routeHost()));
  mirel::Routes::clear();
}

TEST(AppSettingsTest, ChineseLocaleLightThemeAndPixelSizedFont) {
  mirel::applyAppSettings(*qApp);
  EXPECT_EQ(QLocale().name(), QStringLiteral("zh_CN"));
  EXPECT_EQ(QApplication::palette().color(QPalette::Window), QColor(Qt::white));
  EXPECT_EQ(QApplication::palette().color(QPalette::Highlight), QColor::fromRgba(0xFF2065FC));
  const QFont font = QApplication::font();
  EXPECT_EQ(font.family(), QStringLiteral("msyahei"));
  EXPECT_EQ(font.pixelSize(), 14);  // pixels: the system text size does not scale it
  EXPECT_EQ(font.weight(), QFont::Normal);
  // "msyahei" is not installed here: the substitution must land on a font with Chinese glyphs.
  const QFontInfo resolved(font);
  EXPECT_TRUE(QFontMetrics(font).inFont(QChar(0x4E2D))) << resolved.family().toStdString();
  // Qt's own texts (text input menus) come in Chinese where the translations are installed.
  const QString translations = QLibraryInfo::path(QLibraryInfo::TranslationsPath);
  if (QFile::exists(translations + QStringLiteral("/qtbase_zh_CN.qm"))) {
    EXPECT_NE(QCoreApplication::translate("QWidgetTextControl", "&Copy"), QStringLiteral("&Copy"));
  }
}

TEST(ErrorHookTest, ThrownErrorsAreReportedAndDeliveryGoesOn) {
  std::vector<mirel::UncaughtError> seen;
  mirel::ErrorHook::setHandler([&](const mirel::UncaughtError& e) { seen.push_back(e); });
  struct Case {
    std::function<bool()> deliver;
    bool result;
    const char* reported;  // nullptr: nothing reported
  };
  const Case cases[] = {
      {[]() -> bool { throw std::runtime_error("paint failed"); }, false, "paint failed"},
      {[]() -> bool { throw 42; }, false, "unknown exception"},
      {[] { return true; }, true, nullptr},
  };
  for (const Case& c : cases) {
    seen.clear();
    EXPECT_EQ(mirel::ErrorHook::guard(c.deliver), c.result);
    if (c.reported) {
      ASSERT_EQ(seen.size(), 1u);
      EXPECT_EQ(seen[0].what, c.reported);
      EXPECT_TRUE(seen[0].stackTrace.empty());
    } else {
      EXPECT_TRUE(seen.empty());
    }
  }
  mirel::ErrorHook::setHandler({});
}

TEST(StartupScreensTest, RendersTheSplashInTheWindowForReview) {
  mirel::Animation::setEnabled(false);
  mirel::applyAppSettings(*qApp);
  mirel::Routes::clear();
  mirel::registerRoutes();
  AppWindow window;
  window.install();
  window.routeHost()->replace(mirel::routes::kInitial);
  window.showReady();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
  EXPECT_NE(qobject_cast<mirel::SplashPage*>(window.routeHost()->currentPage()), nullptr);
  QDir().mkpath(QStringLiteral(MIREL_SCREENS_DIR));
  EXPECT_TRUE(window.grab().save(QStringLiteral(MIREL_SCREENS_DIR "/window_splash.png")));
  mirel::ToastLoadingUtil::showToast(QStringLiteral("登录成功"), mirel::ToastType::success);
  QCoreApplication::processEvents();
  EXPECT_TRUE(window.grab().save(QStringLiteral(MIREL_SCREENS_DIR "/window_splash_toast.png")));
  mirel::DialogUtil::showConfirmTextDialog(QStringLiteral("取消"), [] {}, QStringLiteral("是否退出登录？"), 296,
                                           {QStringLiteral("确定"), {}});
  QCoreApplication::processEvents();
  EXPECT_TRUE(window.grab().save(QStringLiteral(MIREL_SCREENS_DIR "/window_confirm.png")));
  mirel::Routes::clear();
  mirel::Animation::setEnabled(true);
}

}  // namespace
