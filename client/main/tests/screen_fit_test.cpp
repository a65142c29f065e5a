// Runs on an offscreen platform with four displays side by side (tests/small_screens.json): one
// of 1920x1080 at 100 %, large enough for the 1280x900 canvas, and three smaller ones: 1366x768
// at 100 % (which Qt cannot draw smaller, see screen_fit.h), and 1920x1080 at 125 % and at
// 150 % (864 and 720 logical pixels high). The window must lie on the scaled ones, the
// connection panel's button included, and a click on the screen's pixels where the button is
// drawn must press it.
#include <QApplication>
#include <QCursor>
#include <QDir>
#include <QImage>
#include <QScreen>
#include <QTest>
#include <QVBoxLayout>
#include <QWindow>

#include <QBackingStore>

#include <QtGui/qpa/qplatformbackingstore.h>
#include <QtGui/qpa/qplatformscreen.h>
#include <QtGui/qpa/qplatformwindow.h>
#include <QtGui/qpa/qwindowsysteminterface.h>

#include <gtest/gtest.h>

#include <functional>
#include <optional>

#include "binding/service_locator.h"
#include "main/app_settings.h"
#include "main/app_window.h"
#include "main/screen_fit.h"
#include "pages/connect_state/connect_state_widget.h"
#include "pages/widgets/common_caption_bar.h"
#include "pages/widgets/tap_detector.h"
#include "routes/route_host.h"
#include "routes/route_names.h"
#include "routes/route_table.h"
#include "utils/animation.h"
#include "utils/confirm_dialog.h"
#include "utils/dialog_util.h"
#include "utils/overlay_layer.h"

namespace {

using mirel::AppWindow;

TEST(FittedFactorTest, ShrinksOnlyWhatDoesNotFitInWholePixels) {
  struct Case {
    QSize area;  // device pixels
    double own;
    double factor;
  };
  const QSize canvas(1280, 900);
  const Case cases[] = {
      {QSize(1920, 1040), 1.0, 1.0},   // fits
      {QSize(1280, 900), 1.0, 1.0},    // exactly
      {QSize(2560, 1400), 1.5, 1.5},   // 1440p at 150 % fits
      {QSize(1366, 728), 1.0, 1.0},    // 768 high at 100 %: Qt paints at no ratio below 1
      {QSize(1366, 768), 1.25, 1.0},   // at 125 %: down to 100 %, no further
      {QSize(1920, 1080), 1.25, 1.2},  // 1080p at 125 %
      {QSize(1920, 1080), 1.5, 1.2},   // 1080p at 150 %
      {QSize(1920, 1040), 1.5, 1.15},  // and a taskbar
      {QSize(1600, 1000), 1.5, 1.1},   // narrower than the canvas at its own factor
      {QSize(), 1.25, 1.25},           // a display that reports nothing is left alone
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.area.height()) + " at " + std::to_string(c.own));
    const double f = mirel::fittedFactor(c.area, canvas, c.own);
    EXPECT_NEAR(f, c.factor, 1e-9);
    EXPECT_GE(f, std::min(1.0, c.own));
    if (f < c.own && f > std::min(1.0, c.own)) {
      // Fitted, the canvas takes no more than the area, in whole pixels.
      EXPECT_LE(canvas.width() * f, c.area.width());
      EXPECT_LE(canvas.height() * f, c.area.height());
      EXPECT_DOUBLE_EQ(canvas.height() * f, std::round(canvas.height() * f));
      EXPECT_DOUBLE_EQ(canvas.width() * f, std::round(canvas.width() * f));
    }
  }
}

QScreen* screenNamed(const QString& name) {
  for (QScreen* screen : QGuiApplication::screens())
    if (screen->name() == name) return screen;
  return nullptr;
}

// The connection panel where the main page has it, below a caption bar, on a 1280x900 page.
QWidget* makePage(mirel::ConnectStateWidget** panel, mirel::CommonCaptionBar** bar) {
  auto* page = new QWidget;
  QVBoxLayout* column = mirel::setUpCaptionPage(page, false, bar);
  auto* body = new QHBoxLayout;
  body->setContentsMargins(0, 0, 0, 0);
  body->addStretch(1);
  *panel = new mirel::ConnectStateWidget;
  (*panel)->setFixedWidth(530);
  body->addWidget(*panel);
  column->addLayout(body, 1);
  return page;
}

// The box of the accent-blue pixels in the right half of `image` (the accelerate button).
std::optional<QRect> accentBox(const QImage& image) {
  QRect box;
  for (int y = 0; y < image.height(); ++y)
    for (int x = image.width() / 2; x < image.width(); ++x)
      if ((image.pixel(x, y) & 0xFFFFFF) == 0x2065FC) box |= QRect(x, y, 1, 1);
  if (box.isEmpty()) return std::nullopt;
  return box;
}

class ScreenFitTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    mirel::applyAppSettings(*qApp);
    mirel::Animation::setEnabled(false);
    // As at start-up: before the first window.
    fit = new mirel::ScreenFit(QSize(1280, 900));
  }
  void SetUp() override {
    ASSERT_EQ(QGuiApplication::screens().size(), 4) << "the test runs on four offscreen displays";
    mirel::Routes::clear();
    mirel::Routes::add(mirel::Route{mirel::routes::kLogin, {}, [this](QObject*) { return makePage(&panel, &bar); }, false});
  }
  void TearDown() override {
    mirel::Routes::clear();
    mirel::ServiceLocator::reset();
  }
  static inline mirel::ScreenFit* fit = nullptr;
  mirel::ConnectStateWidget* panel = nullptr;
  mirel::CommonCaptionBar* bar = nullptr;
};

TEST_F(ScreenFitTest, SmallDisplaysShowTheWholeCanvasSmallerAndItsButtonsStillWork) {
  struct Case {
    const char* screen;
    double ownFactor;  // the display's scale before fitting
    double shrink;     // of the display's factor
    double canvas;     // of the canvas, drawn through a view
  };
  const Case cases[] = {
      {"large", 1.0, 1.0, 1.0},
      {"small768", 1.0, 1.0, 0.85},
      {"laptop125", 1.25, 0.96, 1.0},
      {"laptop150", 1.5, 0.8, 1.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.screen);
    QScreen* screen = screenNamed(QString::fromLatin1(c.screen));
    ASSERT_NE(screen, nullptr);
    EXPECT_NEAR(fit->shrinkOf(screen), c.shrink, 0.0005);
    EXPECT_NEAR(screen->devicePixelRatio(), c.ownFactor * c.shrink, 0.001);
    // In the screen's own pixels (what the display has) and in logical ones (what Qt lays out).
    const QRect nativeArea = screen->handle()->availableGeometry();
    const QRect area = screen->availableGeometry();
    EXPECT_GE(area.width(), 1280 * c.canvas);
    EXPECT_GE(area.height(), 900 * c.canvas);

    QCursor::setPos(screen->geometry().center());
    AppWindow window;
    window.install();
    window.routeHost()->replace(mirel::routes::kLogin);
    window.showReady();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    ASSERT_NE(panel, nullptr);
    EXPECT_EQ(window.screen(), screen);
    EXPECT_EQ(window.canvasScale(), c.canvas);
    EXPECT_EQ(window.size(), QSize(1280, 900) * c.canvas);
    EXPECT_EQ(window.routeHost()->size(), QSize(1280, 900)) << "the layout is the canvas's";
    EXPECT_TRUE(area.contains(window.geometry())) << "logical";
    const QRect nativeWindow = window.windowHandle()->handle()->geometry();
    EXPECT_TRUE(nativeArea.contains(nativeWindow))
        << nativeWindow.x() << "," << nativeWindow.y() << " " << nativeWindow.width() << "x" << nativeWindow.height();
    const double pixels = c.ownFactor * c.shrink * c.canvas;  // device pixels per design unit
    EXPECT_EQ(nativeWindow.height(), qRound(900 * pixels));
    QWidget* button = panel->accelerateButton();
    const QRect buttonOnCanvas(button->mapTo(window.canvas(), QPoint(0, 0)), button->size());
    EXPECT_TRUE(window.canvas()->rect().contains(buttonOnCanvas));

    // What the screen shows: the button's blue, found in the window's own pixels (a view
    // draws its scene on the next turn of the event loop).
    EXPECT_TRUE(QTest::qWaitFor([&] { return accentBox(window.backingStore()->handle()->toImage()).has_value(); }, 2000))
        << "the button's blue never showed";
    const QImage shown = window.backingStore()->handle()->toImage();
    EXPECT_NEAR(shown.height(), nativeWindow.height(), 2);
    QDir().mkpath(QStringLiteral(MIREL_SCREENS_DIR));
    shown.save(QStringLiteral(MIREL_SCREENS_DIR "/screen_fit_%1.png").arg(QLatin1String(c.screen)));
    const std::optional<QRect> blue = accentBox(shown);
    ASSERT_TRUE(blue.has_value());
    EXPECT_TRUE(QRect(QPoint(0, 0), nativeWindow.size()).contains(*blue));
    EXPECT_NEAR(blue->width(), 360 * pixels, 4.0) << "the button, as wide as its 360 units";

    // A click on those pixels, as the display reports it, presses the button; one on the
    // panel beside it does not.
    int presses = 0;
    static_cast<mirel::TapDetector*>(button)->setOnPress([&presses] { ++presses; });
    const auto clickAt = [&](QPointF native) {
      const QPointF global = native + nativeWindow.topLeft();
      for (QEvent::Type type : {QEvent::MouseButtonPress, QEvent::MouseButtonRelease}) {
        QWindowSystemInterface::handleMouseEvent<QWindowSystemInterface::SynchronousDelivery>(
            window.windowHandle(), native, global, type == QEvent::MouseButtonPress ? Qt::LeftButton : Qt::NoButton,
            Qt::LeftButton, type);
      }
      QCoreApplication::processEvents();
    };
    clickAt(QPointF(blue->center()));
    EXPECT_EQ(presses, 1);
    clickAt(QPointF(blue->center().x(), blue->top() - 30 * pixels));
    EXPECT_EQ(presses, 1) << "a click above the button pressed it";
    panel = nullptr;
  }
}

TEST_F(ScreenFitTest, MaximisedOnASmallDisplayTheWindowFillsIt) {
  for (const char* name : {"small768", "laptop125", "laptop150"}) {
    SCOPED_TRACE(name);
    QScreen* screen = screenNamed(QString::fromLatin1(name));
    ASSERT_NE(screen, nullptr);
    QCursor::setPos(screen->geometry().center());
    AppWindow window;
    window.install();
    window.routeHost()->replace(mirel::routes::kLogin);
    window.showReady();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    window.showMaximized();
    EXPECT_TRUE(QTest::qWaitFor([&] { return window.geometry() == screen->availableGeometry(); }, 1000));
    EXPECT_TRUE(screen->handle()->availableGeometry().contains(window.windowHandle()->handle()->geometry()));
    EXPECT_EQ(window.routeHost()->size(), screen->availableGeometry().size() / window.canvasScale());
    window.showNormal();
    EXPECT_TRUE(QTest::qWaitFor([&] { return window.size() == QSize(1280, 900) * window.canvasScale(); }, 1000));
    panel = nullptr;
  }
}

// Drawn smaller through a view, the caption bar still acts on the window the system knows: a
// close request asks first, the minimise button minimises it.
TEST_F(ScreenFitTest, OnADisplayTooSmallAtItsOwnScaleTheCaptionBarActsOnTheWindow) {
  QScreen* screen = screenNamed(QStringLiteral("small768"));
  ASSERT_NE(screen, nullptr);
  QCursor::setPos(screen->geometry().center());
  AppWindow window;
  window.install();
  window.routeHost()->replace(mirel::routes::kLogin);
  window.showReady();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
  ASSERT_LT(window.canvasScale(), 1.0);
  ASSERT_NE(bar, nullptr);

  struct Case {
    const char* name;
    std::function<void()> close;
  };
  const Case cases[] = {
      {"the system's close (Alt+F4)", [&] { window.close(); }},
      {"the caption bar's close button", [&] { QTest::mouseClick(bar->closeButton(), Qt::LeftButton); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.close();
    QCoreApplication::processEvents();
    EXPECT_TRUE(window.isVisible()) << "closed without the question";
    ASSERT_NE(window.overlays()->topDialog(), nullptr);
    mirel::DialogUtil::closeDialog();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  }
  QTest::mouseClick(bar->minimizeButton(), Qt::LeftButton);
  EXPECT_TRUE(QTest::qWaitFor([&] { return window.isMinimized(); }, 1000));
  window.showNormal();
  panel = nullptr;
}

}  // namespace
