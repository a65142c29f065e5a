/*
 * Tests the splash in three layers: the controller alone with hand-made account checks, the whole
 * route inside a RouteHost, and the page's geometry and first-frame signal. Three of the
 * controller tests keep the answer callback in a local variable, which lets them answer late,
 * twice or after the controller is gone. The service locator is shared by the whole process, so
 * both fixtures reset it around each test. Timers fire only while the event loop runs, hence the
 * qWait calls.
 */
#include <QDir>
#include <QElapsedTimer>
#include <QPointer>
#include <QSignalSpy>
#include <QTest>

#include <gtest/gtest.h>

#include <cmath>

#include <memory>

#include "binding/service_locator.h"
#include "middleware/auth_gate.h"
#include "pages/splash/splash_controller.h"
#include "pages/splash/splash_page.h"
#include "pages/splash/splash_route.h"
#include "routes/route_host.h"
#include "routes/route_names.h"
#include "routes/route_table.h"

namespace {

using mirel::Navigator;
using mirel::ServiceLocator;
using mirel::SplashController;
using namespace std::chrono_literals;

// Keeps each replaced route in order, so a test can check both that the splash left and that it
// left only once.
class RecordingNavigator : public Navigator {
 public:
  void replace(const QString& route) override { replaced.append(route); }
  void back() override {}
  [[nodiscard]] QString currentRoute() const override { return replaced.isEmpty() ? QString() : replaced.last(); }
  QStringList replaced;
};

class SplashControllerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ServiceLocator::reset();
    ServiceLocator::putUnowned<Navigator>(&nav_);
  }
  // Runs before the fixture's members are destroyed, so the locator is reset while nav_ still
  // exists.
  void TearDown() override { ServiceLocator::reset(); }
  RecordingNavigator nav_;
};

TEST_F(SplashControllerTest, LeavesForMainOnceTheWaitAfterTheAnswerIsOver) {
  // This check answers inside the call, so the signal is out and the timer is running by the time
  // onFirstFrame returns.
  SplashController controller([](QObject*, std::function<void(bool)> done) { done(false); }, 80ms);
  QSignalSpy checked(&controller, &SplashController::accountChecked);
  controller.onFirstFrame();
  EXPECT_EQ(checked.count(), 1);
  EXPECT_TRUE(controller.isWaiting());
  EXPECT_TRUE(nav_.replaced.isEmpty());  // not before the wait
  controller.onFirstFrame();             // a second frame does not start it again
  ASSERT_TRUE(QTest::qWaitFor([&] { return !nav_.replaced.isEmpty(); }, 2000));
  // Waits on for longer than the 80 ms interval, so that a second navigation would have time to
  // show up.
  QTest::qWait(150);
  EXPECT_EQ(nav_.replaced, QStringList{mirel::routes::kMain});
  EXPECT_EQ(checked.count(), 1);
}

TEST_F(SplashControllerTest, WaitStartsOnlyWhenTheAccountCheckAnswersAndOnlyOnce) {
  std::function<void(bool)> answer;
  SplashController controller([&](QObject*, std::function<void(bool)> done) { answer = std::move(done); }, 30ms);
  QSignalSpy checked(&controller, &SplashController::accountChecked);
  EXPECT_FALSE(answer);  // nothing runs before the first frame
  controller.onFirstFrame();
  ASSERT_TRUE(answer);
  // 80 ms is well past the 30 ms wait: had the timer started with the frame and not with the
  // answer, the route would have been replaced by now.
  QTest::qWait(80);
  EXPECT_FALSE(controller.isWaiting());
  EXPECT_TRUE(nav_.replaced.isEmpty());

  answer(true);
  answer(false);  // a stray second answer changes nothing
  ASSERT_EQ(checked.count(), 1);
  EXPECT_TRUE(checked.first().first().toBool());
  ASSERT_TRUE(QTest::qWaitFor([&] { return !nav_.replaced.isEmpty(); }, 2000));
  QTest::qWait(80);
  EXPECT_EQ(nav_.replaced.size(), 1);
}

TEST_F(SplashControllerTest, ControllerDisposedDuringTheWaitNeverNavigates) {
  std::function<void(bool)> answer;
  auto controller = std::make_unique<SplashController>(
      [&](QObject*, std::function<void(bool)> done) { answer = std::move(done); }, 30ms);
  controller->onFirstFrame();
  answer(false);
  // The timer is a member of the controller, so destroying the controller stops the 30 ms wait
  // that the answer has just started.
  controller.reset();
  QTest::qWait(80);
  EXPECT_TRUE(nav_.replaced.isEmpty());
}

TEST_F(SplashControllerTest, AnswerArrivingAfterDisposalIsDropped) {
  std::function<void(bool)> answer;
  auto controller = std::make_unique<SplashController>(
      [&](QObject*, std::function<void(bool)> done) { answer = std::move(done); }, 10ms);
  controller->onFirstFrame();
  controller.reset();
  answer(true);
  QTest::qWait(40);
  EXPECT_TRUE(nav_.replaced.isEmpty());
}

// The whole route: splash drawn, production wait, then "/main" or, without a session, "/login".
class SplashRouteTest : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    mirel::Routes::clear();
    ServiceLocator::reset();
    mirel::registerSplashRoute();
    // These routes have no factories, since only the name reached matters here. Main alone is
    // guarded, so without a token the gate turns the splash's replace into login.
    for (const QString& name : {mirel::routes::kLogin, mirel::routes::kMain})
      mirel::Routes::add(mirel::Route{name, {}, {}, name == mirel::routes::kMain});
  }
  void TearDown() override {
    mirel::Routes::clear();
    ServiceLocator::reset();
  }
};

TEST_P(SplashRouteTest, SplashGoesOnAfterFifteenHundredMilliseconds) {
  const bool hasToken = GetParam();
  mirel::RouteHost host;
  host.setAuthGate(mirel::AuthGate([hasToken] { return hasToken; }));
  host.resize(1280, 900);
  // The controller looks the navigator up when its wait ends; without one it would log an error
  // and stay on the splash.
  host.registerAsNavigator();
  QElapsedTimer clock;
  clock.start();
  host.replace(mirel::routes::kSplash);
  host.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&host));
  auto* controller = qobject_cast<SplashController*>(host.currentController());
  ASSERT_NE(controller, nullptr);
  // Started by the first frame, not by opening the route.
  ASSERT_TRUE(QTest::qWaitFor([&] { return controller->isWaiting(); }, 1000));
  EXPECT_EQ(host.currentRoute(), mirel::routes::kSplash);
  ASSERT_TRUE(QTest::qWaitFor([&] { return host.currentRoute() != mirel::routes::kSplash; }, 3000));
  // The clock started before the route was opened, so it also counts the time up to the first
  // frame. That makes 1500 a lower bound, not an exact figure.
  EXPECT_GE(clock.elapsed(), 1500);
  EXPECT_EQ(host.currentRoute(), hasToken ? mirel::routes::kMain : mirel::routes::kLogin);
}

INSTANTIATE_TEST_SUITE_P(WithAndWithoutSession, SplashRouteTest, ::testing::Bool());

TEST(SplashPageTest, CaptionSlotOnTopAndPictureAreaBelow) {
  mirel::SplashPage page;
  page.resize(1280, 900);
  page.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&page));
  EXPECT_EQ(page.captionSlot()->geometry(), QRect(0, 0, 1280, 80));
  EXPECT_EQ(page.art()->geometry(), QRect(0, 80, 1280, 820));

  auto* bar = new QWidget;
  bar->setFixedHeight(80);
  page.setCaptionBar(bar);
  // The layout places a newly added widget when a posted event is handled, so the geometry is read
  // only after events have run.
  QCoreApplication::processEvents();
  EXPECT_EQ(page.captionSlot(), bar);
  EXPECT_EQ(bar->geometry(), QRect(0, 0, 1280, 80));
  EXPECT_EQ(page.art()->geometry(), QRect(0, 80, 1280, 820));

  // The logo: 336 wide, centred in the picture area above a bottom margin of 80.
  const QRect logo = page.art()->logoRect();
  ASSERT_FALSE(logo.isEmpty()) << "the logo picture is embedded";
  EXPECT_EQ(logo.width(), 336);
  EXPECT_EQ(logo.center().x(), page.art()->rect().center().x());
  // The expected middle is (820 - 80) / 2 = 370; QRect::center gives whole pixels, hence the
  // tolerance of 1.
  EXPECT_NEAR(logo.center().y(), (820 - 80) / 2.0, 1.0);
  // The size the start-up decodes the logo at ahead of the first frame is the size drawn.
  for (const qreal dpr : {1.0, 1.25, 1.5, 2.0})
    EXPECT_EQ(mirel::SplashArt::logoPixels(dpr),
              QSize(int(std::ceil(logo.width() * dpr)), int(std::ceil(logo.height() * dpr))))
        << dpr;

  QDir().mkpath(QStringLiteral(MIREL_SCREENS_DIR));
  EXPECT_TRUE(page.grab().save(QStringLiteral(MIREL_SCREENS_DIR "/splash.png")));
}

TEST(SplashPageTest, FirstFrameIsReportedOnceAfterPainting) {
  mirel::SplashPage page;
  QSignalSpy drawn(&page, &mirel::SplashPage::firstFrameDrawn);
  page.resize(1280, 900);
  page.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&page));
  ASSERT_TRUE(QTest::qWaitFor([&] { return drawn.count() > 0; }, 1000));
  // Paints at once, without the event loop; a second signal queued by this paint would arrive in
  // the processEvents call below.
  page.repaint();
  QCoreApplication::processEvents();
  EXPECT_EQ(drawn.count(), 1);
}

}  // namespace
