// Runs on an offscreen platform with three displays side by side (tests/screens.json):
// display1 (primary, 1920x1080) and display2 (2560x1440) at 100 %, and display3, a 1920x1080
// display at 150 % (1280x720 logical pixels, lower than the window, which is drawn smaller there:
// the program lowers such a display's factor first, see screen_fit_test, which this test leaves out).
#include <QApplication>
#include <QCursor>
#include <QDir>
#include <QFile>
#include <QFontDatabase>
#include <QFontInfo>
#include <QImage>
#include <QPainter>
#include <QRawFont>
#include <QTextLayout>
#include <QLibraryInfo>
#include <QLineEdit>
#include <QLocale>
#include <QScreen>
#include <QStyle>
#include <QTest>
#include <QWindow>

#include <gtest/gtest.h>

#include <algorithm>
#include <stdexcept>
#include <utility>

#include "binding/service_locator.h"
#include "main/app_settings.h"
#include "main/app_window.h"
#include "main/error_hook.h"
#include "main/startup.h"
#include "pages/login/login_page.h"
#include "pages/widgets/common_caption_bar.h"
#include "pages/splash/splash_page.h"
#include "routes/route_host.h"
#include "routes/route_names.h"
#include "routes/route_table.h"
#include "utils/animation.h"
#include "utils/confirm_dialog.h"
#include "utils/dialog_util.h"
#include "utils/overlay_layer.h"
#include "utils/toast_loading_util.h"

namespace {

using mirel::AppWindow;

// Pure arithmetic on placeWindow, no display involved. Where the window fits, the spare room is
// halved: an area of 1706x920 at x 2560 leaves 426 and 20, so the corner is 2560 + 213, 10. Where
// the area is too low, as with 688 rows, half of 688 - 900 is negative, is raised to 0, and the
// window hangs from the area's top. Where it is too narrow, x is 1093 - 1280 = -187, which puts
// the right edge exactly at 1093.
TEST(PlacementTest, CentresButKeepsTheCaptionBarOnTheDisplay) {
  struct Case {
    const char* name;
    QRect area;
    QPoint expected;
  };
  const Case cases[] = {
      {"1080p with a taskbar", QRect(0, 0, 1920, 1040), QPoint(320, 70)},
      {"second display to the right", QRect(1920, 0, 2560, 1400), QPoint(1920 + 640, 250)},
      {"display to the left, lower", QRect(-1280, 40, 1280, 900), QPoint(-1280, 40)},
      {"1080p at 150 %, taskbar below", QRect(0, 0, 1280, 688), QPoint(0, 0)},
      {"1080p at 150 %, taskbar on top", QRect(0, 32, 1280, 688), QPoint(0, 32)},
      {"1080p at 150 %, right of the primary", QRect(1920, 0, 1280, 688), QPoint(1920, 0)},
      {"1080p at 150 %, above the primary", QRect(0, -720, 1280, 688), QPoint(0, -720)},
      {"1440p at 150 %, fits", QRect(2560, 0, 1706, 920), QPoint(2560 + 213, 10)},
      {"768p at 125 %, narrower and lower", QRect(0, 0, 1093, 584), QPoint(1093 - 1280, 0)},
      {"exactly the window's size", QRect(100, 100, 1280, 900), QPoint(100, 100)},
  };
  for (const Case& c : cases) EXPECT_EQ(mirel::placeWindow(c.area, QSize(1280, 900)), c.expected) << c.name;
}

// The open confirm dialog of a window, and whether the keyboard is inside it.
class ConfirmDialogProbe {
 public:
  explicit ConfirmDialogProbe(const AppWindow& window) : _window(window) {}
  // Asked of the overlay layer on each call, so one probe stays right while dialogs open and
  // close.
  [[nodiscard]] mirel::ConfirmDialog* dialog() const { return _window.overlays()->topDialog(); }
  // focusWidget() is the child the window would give the keyboard to, so the answer does not
  // depend on the window being active. With no dialog or no focused child it is false.
  [[nodiscard]] bool hasFocus() const {
    QWidget* focused = _window.focusWidget();
    return dialog() && focused && dialog()->isAncestorOf(focused);
  }

 private:
  // Held by reference: the window has to outlive the probe.
  const AppWindow& _window;
};

// Finds a display by name, so the tests do not lean on the order of screens(). An unknown name
// gives nullptr, which the callers have to rule out.
QScreen* screenNamed(const QString& name) {
  for (QScreen* screen : QGuiApplication::screens())
    if (screen->name() == name) return screen;
  return nullptr;
}

class AppWindowTest : public ::testing::Test {
 protected:
  // Checks the display layout that the expected corners below are worked out from. A fatal failure
  // here keeps the test body from running, so a wrong platform set-up is not mistaken for a wrong
  // placement.
  void SetUp() override {
    ASSERT_EQ(QGuiApplication::screens().size(), 3) << "the test runs on three offscreen displays";
    // 1920x1080 at 150 %: lower than the window.
    QScreen* scaled = screenNamed(QStringLiteral("display3"));
    ASSERT_NE(scaled, nullptr);
    // x is 1920 + 2560, the widths of the two displays to its left; the size is 1920x1080 divided
    // by 1.5.
    ASSERT_EQ(scaled->availableGeometry(), QRect(4480, 0, 1280, 720));
  }
  // Runs once the test body's own window is gone, and empties the process-wide locator so that one
  // test's services are not found by the next.
  void TearDown() override { mirel::ServiceLocator::reset(); }
};

struct PlacementCase {
  // In the logical coordinates of the whole desktop, like topLeft.
  QPoint pointer;
  const char* screen;  // nullptr: the primary display
  // Set before showReady(), which has to undo it.
  Qt::WindowState startState;
  QPoint topLeft;
};

TEST_F(AppWindowTest, OpensNormalAtDesignSizeOnTheDisplayUnderThePointer) {
  const PlacementCase cases[] = {
      {QPoint(100, 100), "display1", Qt::WindowNoState, QPoint(320, 90)},
      {QPoint(3000, 700), "display2", Qt::WindowMaximized, QPoint(1920 + 640, 270)},
      {QPoint(2000, 10), "display2", Qt::WindowMinimized, QPoint(1920 + 640, 270)},
      {QPoint(500, 900), "display1", Qt::WindowFullScreen, QPoint(320, 90)},
      {QPoint(100, 1700), nullptr, Qt::WindowMaximized, QPoint(320, 90)},  // under no display: the primary one
      // 150 %: 720 logical pixels high: drawn at 0.8 of its size (1024x720), centred.
      {QPoint(4500, 100), "display3", Qt::WindowNoState, QPoint(4480 + 128, 0)},
  };
  for (const PlacementCase& c : cases) {
    const std::string label = "pointer " + std::to_string(c.pointer.x()) + "," + std::to_string(c.pointer.y());
    QCursor::setPos(c.pointer);
    ASSERT_EQ(QGuiApplication::screenAt(QCursor::pos()), c.screen ? screenNamed(QString::fromLatin1(c.screen)) : nullptr)
        << label;
    AppWindow window;
    window.setWindowState(c.startState);
    window.showReady();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    QScreen* screen = c.screen ? screenNamed(QString::fromLatin1(c.screen)) : QGuiApplication::primaryScreen();
    ASSERT_NE(screen, nullptr);
    EXPECT_EQ(window.windowState(), Qt::WindowNoState) << label;
    const double scale = c.screen && QString::fromLatin1(c.screen) == QStringLiteral("display3") ? 0.8 : 1.0;
    EXPECT_EQ(window.canvasScale(), scale) << label;
    EXPECT_EQ(window.size(), QSize(1280, 900) * scale) << label;
    EXPECT_EQ(window.routeHost()->size(), QSize(1280, 900)) << "the pages are laid out at the design size; " << label;
    EXPECT_EQ(window.geometry().topLeft(), c.topLeft) << label;
    EXPECT_TRUE(screen->availableGeometry().contains(window.geometry())) << label;
    EXPECT_GE(window.geometry().top(), screen->availableGeometry().top()) << label;
    EXPECT_TRUE(window.isVisible()) << label;
  }
}

TEST_F(AppWindowTest, IsFramelessTitledWithoutShadowNeverSmallerThanItsSizeAndWithoutMaximum) {
  QCursor::setPos(QPoint(100, 100));
  AppWindow window;
  window.showReady();
  EXPECT_TRUE(window.windowFlags().testFlag(Qt::FramelessWindowHint));
  EXPECT_TRUE(window.windowFlags().testFlag(Qt::NoDropShadowWindowHint));
  EXPECT_FALSE(window.windowFlags().testFlag(Qt::Tool));  // a tool window would leave the taskbar
  EXPECT_EQ(window.windowTitle(), QStringLiteral("Mirel Manager"));
  EXPECT_EQ(window.size(), QSize(1280, 900));
  EXPECT_EQ(window.minimumSize(), QSize(1280, 900));
  // The native window exists only after the widget has been shown or otherwise created, so this
  // has to follow showReady().
  ASSERT_NE(window.windowHandle(), nullptr);
  EXPECT_EQ(window.windowHandle()->minimumSize(), QSize(1280, 900)) << "the window manager is told";
  // QWIDGETSIZE_MAX is Qt's value for a side without a maximum.
  EXPECT_EQ(window.maximumSize(), QSize(QWIDGETSIZE_MAX, QWIDGETSIZE_MAX)) << "a maximum would stop maximising";
}

// Follows the correction in AppWindow::resizeEvent: a normal window below the minimum is grown
// back by a zero timer. Each side is raised on its own, so 1280x700 becomes 1280x900, while
// 1500x1000 is already large enough and stays.
TEST_F(AppWindowTest, WindowManagerCannotMakeItSmallerThanItsNormalSize) {
  QCursor::setPos(QPoint(100, 100));
  AppWindow window;
  window.showReady();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
  struct Case {
    QSize asked;
    QSize after;
  };
  // What a window manager may do to the native window: shrink it, or only one side of it.
  const Case cases[] = {{QSize(800, 600), QSize(1280, 900)},
                        {QSize(1280, 700), QSize(1280, 900)},
                        {QSize(1000, 900), QSize(1280, 900)},
                        {QSize(1500, 1000), QSize(1500, 1000)}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.asked.width());
    // Resizes the QWindow underneath. QWidget::resize would bound the size to the minimum itself,
    // and the correction would never be exercised.
    window.windowHandle()->resize(c.asked);
    // The correction is queued, not made inside the resize event, so the event loop has to run
    // before the size can be right.
    EXPECT_TRUE(QTest::qWaitFor([&] { return window.size() == c.after; }, 1000))
        << window.width() << "x" << window.height();
    EXPECT_EQ(window.routeHost()->size(), c.after) << "the page is laid out in the whole window";
  }
}

TEST_F(AppWindowTest, DoubleClickOnTheCaptionBarMaximisesAndRestores) {
  mirel::Routes::clear();
  mirel::CommonCaptionBar* bar = nullptr;
  mirel::Routes::add(mirel::Route{mirel::routes::kLogin, {}, [&bar](QObject*) {
                                    auto* page = new QWidget;
                                    mirel::setUpCaptionPage(page, false, &bar);
                                    return page;
                                  }, false});
  for (const QPoint pointer : {QPoint(100, 100), QPoint(4500, 100)}) {
    SCOPED_TRACE(pointer.x());
    QCursor::setPos(pointer);
    AppWindow window;
    window.install();
    window.routeHost()->replace(mirel::routes::kLogin);
    window.showReady();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    ASSERT_NE(bar, nullptr);
    const QRect normal = window.geometry();
    const QRect available = window.screen()->availableGeometry();

    QTest::mouseDClick(bar->logoArea(), Qt::LeftButton, {}, QPoint(400, 40));
    EXPECT_TRUE(window.isMaximized());
    EXPECT_TRUE(QTest::qWaitFor([&] { return window.geometry() == available; }, 1000))
        << window.geometry().width() << "x" << window.geometry().height();
    EXPECT_EQ(window.routeHost()->size(), available.size() / window.canvasScale()) << "the page fills the maximised window";

    QTest::mouseDClick(bar->logoArea(), Qt::LeftButton, {}, QPoint(400, 40));
    EXPECT_FALSE(window.isMaximized());
    EXPECT_TRUE(QTest::qWaitFor([&] { return window.geometry() == normal; }, 1000));
  }
  mirel::Routes::clear();
}

TEST_F(AppWindowTest, OverlaysStayAboveAPageChange) {
  QCursor::setPos(QPoint(100, 100));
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
  const QObjectList order = window.canvas()->children();
  for (QWidget* entry : window.overlays()->entries(mirel::OverlayLayer::kLoadingGroup))
    EXPECT_GT(order.indexOf(entry), order.indexOf(window.routeHost()));
  mirel::Routes::clear();
}

TEST_F(AppWindowTest, SplashGivingWayToLoginKeepsTheKeyboardInTheOpenCloseQuestion) {
  QCursor::setPos(QPoint(100, 100));
  mirel::Routes::clear();
  mirel::registerRoutes();
  AppWindow window;
  window.install();
  window.routeHost()->replace(mirel::routes::kSplash);
  window.showReady();
  ASSERT_TRUE(QTest::qWaitForWindowActive(&window));

  window.close();  // Alt+F4 on the splash
  ConfirmDialogProbe question(window);
  ASSERT_NE(question.dialog(), nullptr);
  window.routeHost()->replace(mirel::routes::kLogin);
  QCoreApplication::processEvents();
  auto* login = qobject_cast<mirel::LoginPage*>(window.routeHost()->currentPage());
  ASSERT_NE(login, nullptr);
  QLineEdit* phone = login->phoneEdit(mirel::LoginMethod::password);
  EXPECT_TRUE(question.hasFocus()) << "the new page did not take the focus out of the question";

  for (const char digit : std::string("138")) QTest::keyClick(window.windowHandle(), digit);
  QTest::keyClick(window.windowHandle(), Qt::Key_Tab);
  for (const char digit : std::string("000")) QTest::keyClick(window.windowHandle(), digit);
  EXPECT_TRUE(phone->text().isEmpty());
  EXPECT_TRUE(question.hasFocus());

  // The Tab above went from "确定" to "取消": press it from the keyboard, and the login page
  // gets the focus it asked for.
  QTest::keyClick(window.windowHandle(), Qt::Key_Space);
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  EXPECT_FALSE(mirel::DialogUtil::isDialogOpen());
  EXPECT_TRUE(window.isVisible());
  EXPECT_EQ(window.focusWidget(), phone);
  QTest::keyClick(window.windowHandle(), '1');
  EXPECT_EQ(phone->text(), QStringLiteral("1"));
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
  // Qt's own texts (text input menus) come in Chinese: on Windows always (they ship beside the
  // program, and this test sits there), elsewhere where the system's translations are installed.
#if defined(Q_OS_WIN)
  const bool shipped = true;
#else
  const bool shipped =
      QFile::exists(QLibraryInfo::path(QLibraryInfo::TranslationsPath) + QStringLiteral("/qtbase_zh_CN.qm"));
#endif
  if (shipped) {
    EXPECT_EQ(QCoreApplication::translate("QLineEdit", "&Undo"), QStringLiteral("撤消(&U)"));
    EXPECT_NE(QCoreApplication::translate("QWidgetTextControl", "&Copy"), QStringLiteral("&Copy"));
  }
  // "msyahei" is not installed here: the substitution must land on a font with Chinese glyphs.
  const QFontInfo resolved(font);
  EXPECT_TRUE(QFontMetrics(font).inFont(QChar(0x4E2D))) << resolved.family().toStdString();
}

// Sum of the darkness of every pixel of `text` drawn black on white.
qint64 ink(const QFont& font, const QString& text) {
  // The 8 spare pixels each way leave a margin for strokes that reach beyond the measured text
  // box.
  QImage image(QFontMetrics(font).horizontalAdvance(text) + 8, QFontMetrics(font).height() + 8,
               QImage::Format_Grayscale8);
  image.fill(Qt::white);
  QPainter painter(&image);
  painter.setFont(font);
  painter.setPen(Qt::black);
  painter.drawText(image.rect(), Qt::AlignCenter, text);
  painter.end();
  qint64 sum = 0;
  for (int y = 0; y < image.height(); ++y) {
    const uchar* row = image.constScanLine(y);
    // White adds 0 and black 255; an edge pixel of value 155 adds 100. Smoothed edges thus count
    // by their share, which a plain count of dark pixels would lose.
    for (int x = 0; x < image.width(); ++x) sum += 255 - row[x];
  }
  return sum;
}

TEST(AppSettingsTest, SemiBoldChineseTextIsDrawnBolderThanRegular) {
  mirel::applyAppSettings(*qApp);
  const QString text = QStringLiteral("是否确定关闭应用程序");
  for (int size : {14, 16, 20, 36}) {
    SCOPED_TRACE(size);
    QFont regular = QApplication::font();
    regular.setPixelSize(size);
    QFont semiBold = regular;
    semiBold.setWeight(QFont::DemiBold);
    const QFontInfo resolved(semiBold);
    // The family the substitution lands on has a face of at least semi-bold weight.
    int heaviest = 0;
    for (const QString& style : QFontDatabase::styles(resolved.family()))
      heaviest = std::max(heaviest, QFontDatabase::weight(resolved.family(), style));
    EXPECT_GE(heaviest, QFont::DemiBold) << resolved.family().toStdString();
    // 0x662F is 是, the first character of the text.
    EXPECT_TRUE(QFontMetrics(semiBold).inFont(QChar(0x662F)));
    // And the text really comes out heavier: at least a tenth more ink.
    EXPECT_GT(ink(semiBold, text) * 10, ink(regular, text) * 11) << resolved.family().toStdString();
  }
}

#ifdef MIREL_FONT_DIR
// The Chinese font built with the program draws the text, regular and bold; characters it was
// cut without still come out, from the system's fonts, never as empty boxes.
TEST(AppSettingsTest, BuiltChineseFontDrawsTheTextAndTheSystemFillsInWhatItLacks) {
  // Two files are expected, the regular and the bold face. They have to be added before the fonts
  // below are resolved.
  EXPECT_EQ(mirel::addBundledFonts(QStringLiteral(MIREL_FONT_DIR)), 2);
  mirel::applyAppSettings(*qApp);
  QFont regular = QApplication::font();
  QFont bold = regular;
  bold.setWeight(QFont::DemiBold);
  EXPECT_EQ(QFontInfo(regular).family().toStdString(), mirel::kBundledFontFamily);
  EXPECT_EQ(QFontInfo(bold).family().toStdString(), mirel::kBundledFontFamily);
  EXPECT_EQ(QRawFont::fromFont(bold).styleName().toStdString(), "Bold");  // the real bold face
  EXPECT_GT(ink(bold, QStringLiteral("是否确定关闭应用程序")) * 10, ink(regular, QStringLiteral("是否确定关闭应用程序")) * 11);

  // Interface texts, rarer place names, digits and punctuation: all in the cut.
  const QString common = QStringLiteral("加速连接断开线路购买客服邯郸漯河亳州0123abcXYZ，。：（）「」—…");
  // QRawFont looks at the one face alone, without the fallback to other fonts that ordinary text
  // drawing has, so this shows what the cut itself contains.
  for (const QFont& font : {regular, bold}) {
    const QRawFont raw = QRawFont::fromFont(font);
    ASSERT_TRUE(raw.isValid());
    for (const QChar c : common) EXPECT_TRUE(raw.supportsCharacter(c)) << QString(c).toStdString();
  }

  // A character outside it is shaped with another font, and with a real glyph.
  const QString rare = QStringLiteral("龘");
  // The rest of the test proves something only while the cut lacks this character; if it is ever
  // added to the cut, another one has to be chosen.
  ASSERT_FALSE(QRawFont::fromFont(regular).supportsCharacter(rare.at(0)));
  QTextLayout layout(rare, regular);
  layout.beginLayout();
  // Glyph runs exist only for text that has been laid out in a line.
  layout.createLine();
  layout.endLayout();
  const QList<QGlyphRun> runs = layout.glyphRuns();
  // A run holds glyphs of a single font, so one character must give one run with one glyph.
  ASSERT_EQ(runs.size(), 1);
  EXPECT_NE(runs.first().rawFont().familyName().toStdString(), mirel::kBundledFontFamily);
  ASSERT_EQ(runs.first().glyphIndexes().size(), 1);
  // Glyph 0 is a font's mark for a missing character, usually drawn as an empty box.
  EXPECT_NE(runs.first().glyphIndexes().first(), 0u);
}

// The cut keeps Noto Sans CJK SC's outlines and the layout rules Simplified Chinese uses: every
// Chinese character in it, and the interface's punctuation, draw exactly as the full face
// draws them, regular and bold.
TEST(AppSettingsTest, BuiltChineseFontDrawsEveryCharacterAsTheFullFaceDoes) {
  // Loaded here as well, so that the test also works when it is run alone.
  ASSERT_EQ(mirel::addBundledFonts(QStringLiteral(MIREL_FONT_DIR)), 2);
  QFont full(QStringLiteral("Noto Sans CJK SC"));
  // Without the full face Qt would substitute another font, and the comparison would have no
  // reference.
  if (QFontInfo(full).family() != full.family()) GTEST_SKIP() << "Noto Sans CJK SC is not installed";
  QFont cut(QString::fromLatin1(mirel::kBundledFontFamily));
  const QRawFont raw = QRawFont::fromFont(cut);
  // Guards against the opposite mistake: if the cut did not resolve, the full face might be
  // compared with itself and pass.
  ASSERT_EQ(raw.familyName().toStdString(), mirel::kBundledFontFamily);
  QStringList lines{QStringLiteral("，。：；！？（）「」《》、—…“”‘’·￥ 0123456789 Mirel V1.2.3")};
  QString line;
  for (char32_t c = 0x4E00; c <= 0x9FFF; ++c) {
    // Asks the cut, not the full face, so characters left out of it are no failure here.
    if (!raw.supportsCharacter(c)) continue;
    line += QString::fromUcs4(&c, 1);
    // Each character in this range is one QChar, so size() counts characters. At 16 pixels, 40 of
    // them take about 640, which fits the 720 wide image. std::exchange hands the full line over
    // and leaves an empty one to fill.
    if (line.size() == 40) lines << std::exchange(line, QString());
  }
  lines << line;
  // More than 150 lines are required, so that a nearly empty cut cannot pass for want of text to
  // compare.
  ASSERT_GT(lines.size(), 6000 / 40);  // all of GB 2312's characters are in the cut
  int differing = 0;
  for (const QFont::Weight weight : {QFont::Normal, QFont::DemiBold}) {
    for (QFont* font : {&full, &cut}) {
      font->setPixelSize(16);
      font->setWeight(weight);
    }
    for (const QString& text : lines) {
      QImage drawn[2];
      for (int i = 0; i < 2; ++i) {
        drawn[i] = QImage(720, 28, QImage::Format_ARGB32_Premultiplied);
        drawn[i].fill(Qt::white);
        QPainter painter(&drawn[i]);
        painter.setFont(i == 0 ? full : cut);
        painter.setPen(Qt::black);
        // With a point, drawText puts the baseline at y 21. A rectangle would place the text by
        // each font's own ascent, and a difference in metrics alone would shift it.
        painter.drawText(QPoint(2, 21), text);
      }
      // `differing` goes up only for unequal images, as && stops before it otherwise. The first
      // three are printed; the rest are only counted.
      if (drawn[0] != drawn[1] && ++differing <= 3) ADD_FAILURE() << "drawn differently: " << text.toStdString();
    }
  }
  EXPECT_EQ(differing, 0);
}
#endif

TEST(ErrorHookTest, ThrownErrorsAreReportedAndDeliveryGoesOn) {
  std::vector<mirel::UncaughtError> seen;
  // Collects into the local `seen` by reference, so the handler has to be taken out again before
  // the test ends.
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
      // Fatal, because the next lines read seen[0].
      ASSERT_EQ(seen.size(), 1u);
      EXPECT_EQ(seen[0].what, c.reported);
      EXPECT_TRUE(seen[0].stackTrace.empty());
    } else {
      EXPECT_TRUE(seen.empty());
    }
  }
  // An empty handler makes report() write to standard error again.
  mirel::ErrorHook::setHandler({});
}

TEST(StartupScreensTest, RendersTheSplashInTheWindowForReview) {
  QCursor::setPos(QPoint(100, 100));  // on the 100 % display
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
                                           {QStringLiteral("确定"), {}, {}});
  QCoreApplication::processEvents();
  EXPECT_TRUE(window.grab().save(QStringLiteral(MIREL_SCREENS_DIR "/window_confirm.png")));
  mirel::Routes::clear();
  mirel::Animation::setEnabled(true);
}

}  // namespace
