// The clickable wrapper and the in-page bar, driven with real clicks offscreen.
#include "pages/widgets/common_app_bar.h"
#include "pages/widgets/tap_detector.h"
#include "pages/widgets/tests/fake_navigator.h"

#include <QLabel>
#include <QTest>

#include <gtest/gtest.h>

namespace mirel {
namespace {

struct PressCase {
  const char* name;
  QPoint at;                 // in the host's coordinates
  Qt::MouseButton button;
  int expectedPresses;
};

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
    QWidget* target = host.childAt(c.at);
    QTest::mouseClick(target ? target : &host, c.button, {},
                      (target ? target : &host)->mapFrom(&host, c.at));
    EXPECT_EQ(presses, c.expectedPresses) << c.name;
  }
}

TEST(TapDetector, ShowsTheHandOverItselfAndItsChild) {
  auto* child = new QLabel("x");
  TapDetector tap([] {}, 0, child);
  EXPECT_EQ(tap.cursor().shape(), Qt::PointingHandCursor);
  EXPECT_EQ(child->cursor().shape(), Qt::PointingHandCursor);
}

TEST(CommonAppBar, BackArrowAndItsMarginLeaveThePage) {
  testing::FakeNavigator navigator;
  CommonAppBar bar(QStringLiteral("设置"));
  bar.resize(800, CommonAppBar::kHeight);
  bar.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&bar));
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
  const Case cases[] = {{QStringLiteral("设置"), false}, {QString(80, QChar(u'长')), true}};
  for (const Case& c : cases) {
    CommonAppBar bar(c.title);
    bar.resize(900, CommonAppBar::kHeight);
    bar.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&bar));
    QLabel* title = bar.titleLabel();
    EXPECT_LE(title->width(), CommonAppBar::kTitleMaxWidth);
    EXPECT_NEAR(title->geometry().center().x(), 450, 1);
    EXPECT_EQ(title->text().endsWith(QChar(0x2026)), c.cut) << c.title.toStdString();
    if (!c.cut) EXPECT_EQ(title->text(), c.title);
    EXPECT_FALSE(title->wordWrap());
  }
}

}  // namespace
}  // namespace mirel
