// The clickable wrapper and the in-page bar, driven with real clicks offscreen.
#include "pages/widgets/common_app_bar.h"
#include "pages/widgets/tap_detector.h"
#include "pages/widgets/tests/fake_navigator.h"
#include "utils/design_tokens.h"
#include "utils/focus_mark.h"

#include <QApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QTest>

#include <gtest/gtest.h>

namespace mirel {
namespace {

// One click and the number of presses it must produce on a freshly built host, so the rows don't
// depend on each other.
struct PressCase {
  const char* name;
  QPoint at;                 // in the host's coordinates
  Qt::MouseButton button;
  int expectedPresses;
};

// The far corner row clicks (81,61), the last pixel inside: the detector starts at 10 and is 40 +
// 2*16 = 72 wide and 20 + 2*16 = 52 high, so 82 and 62 are already outside.
TEST(TapDetector, PressesCountInTheChildAndItsMarginOnlyWithTheLeftButton) {
  // Child 40x20 at (10,10) inside a 16 margin: the detector spans (10,10)-(82,62).
  const PressCase cases[] = {
      {"child", {10 + 16 + 20, 10 + 16 + 10}, Qt::LeftButton, 1},
      {"transparent margin corner", {11, 11}, Qt::LeftButton, 1},
      {"far margin corner", {10 + 71, 10 + 51}, Qt::LeftButton, 1},
      {"beside", {5, 5}, Qt::LeftButton, 0},
      {"right button", {10 + 16 + 20, 10 + 16 + 10}, Qt::RightButton, 0},
  };
  for (const PressCase& c : cases) {
    QWidget host;
    host.resize(200, 200);
    int presses = 0;
    auto* child = new QWidget;
    child->setFixedSize(40, 20);
    auto* tap = new TapDetector([&presses] { ++presses; }, 16, child, &host);
    tap->move(10, 10);
    host.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&host));
    EXPECT_EQ(tap->geometry(), QRect(10, 10, 72, 52)) << c.name;
    // childAt gives the innermost widget under the point, or null where only the host lies, as at
    // (5,5). The click goes to that widget in its own coordinates: if it is the child, which sits
    // at (26,26), the host's (46,36) becomes (20,10).
    QWidget* target = host.childAt(c.at);
    QTest::mouseClick(target ? target : &host, c.button, {},
                      (target ? target : &host)->mapFrom(&host, c.at));
    EXPECT_EQ(presses, c.expectedPresses) << c.name;
  }
}

// A widget without a cursor of its own reports its parent's, so the child passes by inheriting the
// hand as well as by setting it.
TEST(TapDetector, ShowsTheHandOverItselfAndItsChild) {
  auto* child = new QLabel("x");
  TapDetector tap([] {}, 0, child);
  EXPECT_EQ(tap.cursor().shape(), Qt::PointingHandCursor);
  EXPECT_EQ(child->cursor().shape(), Qt::PointingHandCursor);
}

TEST(TapDetector, KeyboardReachesItWithTabAndPressesWithEnterOrSpaceShowingTheMark) {
  QWidget host;
  host.resize(300, 100);
  auto* layout = new QHBoxLayout(&host);
  auto* input = new QLineEdit(&host);
  layout->addWidget(input);
  int presses = 0;
  auto* child = new QLabel(QStringLiteral("购买"));
  child->setFixedSize(60, 30);
  auto* tap = new TapDetector([&presses] { ++presses; }, 0, child, &host);
  layout->addWidget(tap);
  host.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&host));
  // QApplication::focusWidget() reports a widget only while its window is active, so activation
  // comes before the focus checks.
  host.activateWindow();
  input->setFocus(Qt::OtherFocusReason);

  // A click presses it but leaves the focus (and the typing) where it was, with no mark.
  QTest::mouseClick(tap, Qt::LeftButton, {}, QPoint(5, 5));
  EXPECT_EQ(presses, 1);
  EXPECT_EQ(QApplication::focusWidget(), input);
  EXPECT_FALSE(focusMarkShown(tap));

  QTest::keyClick(input, Qt::Key_Tab);
  ASSERT_EQ(QApplication::focusWidget(), tap);
  EXPECT_TRUE(focusMarkShown(tap));
  // The mark is a ring in the focus colour at the edge, above the child.
  const QImage shot = host.grab(QRect(tap->mapTo(&host, QPoint(0, 0)), tap->size())).toImage();
  // Both samples lie one pixel inside an edge, at the middle of the left and top sides, away from
  // the corners. Only rgb is compared.
  EXPECT_EQ(shot.pixelColor(1, shot.height() / 2).rgb(), QColor::fromRgba(tokens::kFocusRing).rgb());
  EXPECT_EQ(shot.pixelColor(shot.width() / 2, 1).rgb(), QColor::fromRgba(tokens::kFocusRing).rgb());

  const int keys[] = {Qt::Key_Return, Qt::Key_Enter, Qt::Key_Space, Qt::Key_A};
  for (int key : keys) QTest::keyClick(tap, static_cast<Qt::Key>(key));
  // The earlier mouse click counts too: 1 + Return, Enter and Space = 4, and A adds nothing.
  EXPECT_EQ(presses, 4) << "Return, Enter and Space press; other keys do not";

  QTest::keyClick(tap, Qt::Key_Backtab);
  EXPECT_EQ(QApplication::focusWidget(), input);
  EXPECT_FALSE(focusMarkShown(tap));
}

// Two presses, one in the margin and one at the arrow's centre (28,28), must each go back once.
// The empty `replaced` shows that the page is left by going back and not by replacing it.
TEST(CommonAppBar, BackArrowAndItsMarginLeaveThePage) {
  testing::FakeNavigator navigator;
  CommonAppBar bar(QStringLiteral("设置"));
  bar.resize(800, CommonAppBar::kHeight);
  bar.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&bar));
  // The bar was resized to kHeight, so the literal 56 pins the constant itself: 24 + 2*16, the
  // same as the back button's side.
  EXPECT_EQ(bar.height(), 56);
  // Arrow 24x24 with 16 around it: a press at (2,2) is in the margin.
  EXPECT_EQ(bar.backButton()->size(), QSize(56, 56));
  QTest::mouseClick(bar.backButton(), Qt::LeftButton, {}, QPoint(2, 2));
  QTest::mouseClick(bar.backButton(), Qt::LeftButton, {}, QPoint(28, 28));
  EXPECT_EQ(navigator.backs, 2);
  EXPECT_TRUE(navigator.replaced.isEmpty());
}

TEST(CommonAppBar, TitleIsCentredOnOneLineAndCutBeyondItsWidth) {
  struct Case {
    QString title;
    bool cut;
  };
  // The second title is 80 wide characters, meant to exceed kTitleMaxWidth; a much shorter one
  // might fit and lose its ellipsis.
  const Case cases[] = {{QStringLiteral("设置"), false}, {QString(80, QChar(u'长')), true}};
  for (const Case& c : cases) {
    CommonAppBar bar(c.title);
    bar.resize(900, CommonAppBar::kHeight);
    bar.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&bar));
    QLabel* title = bar.titleLabel();
    EXPECT_LE(title->width(), CommonAppBar::kTitleMaxWidth);
    // Half of the 900 wide bar is 450. QRect::center() rounds down, so a title 100 wide starting
    // at 400 reports 449, hence the tolerance of 1.
    EXPECT_NEAR(title->geometry().center().x(), 450, 1);
    // U+2026 is the ellipsis, which must end the text exactly when the title was cut.
    EXPECT_EQ(title->text().endsWith(QChar(0x2026)), c.cut) << c.title.toStdString();
    if (!c.cut) {
      EXPECT_EQ(title->text(), c.title);
    }
    EXPECT_FALSE(title->wordWrap());
  }
}

}  // namespace
}  // namespace mirel
