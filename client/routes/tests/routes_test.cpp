#include <QLabel>
#include <QPointer>
#include <QTest>
#include <QTimer>

#include <gtest/gtest.h>

#include <map>
#include <memory>

#include "binding/service_locator.h"
#include "middleware/auth_gate.h"
#include "routes/route_host.h"
#include "routes/route_names.h"
#include "routes/route_table.h"
#include "utils/dialog_util.h"
#include "utils/overlay_layer.h"

namespace {

using mirel::AuthGate;
using mirel::Navigator;
using mirel::Route;
using mirel::RouteHost;
using mirel::Routes;
using mirel::ServiceLocator;

// A controller that remembers which route made it.
class ProbeController : public QObject {
  Q_OBJECT
 public:
  explicit ProbeController(QString route) : route_(std::move(route)) { setObjectName(route_); }
  QString route_;
};

// A page that shows which controller it was given.
class ProbePage : public QLabel {
 public:
  explicit ProbePage(QObject* controller) : controller_(controller) {}
  // A QPointer, so it reads null rather than dangling once the controller is deleted.
  QPointer<QObject> controller_;
};

// Runs the pending deleteLater() calls now. Deferred deletes are asked for by type because
// processEvents() alone does not carry them out.
void flushDeletes() { QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete); }

class RoutesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Routes::clear();
    ServiceLocator::reset();
    made_.clear();
    for (const auto& [name, guarded] : std::initializer_list<std::pair<QString, bool>>{
             {mirel::routes::kSplash, false},
             {mirel::routes::kLogin, false},
             {mirel::routes::kMain, true},
             {mirel::routes::kSettings, true}}) {
      Routes::add(Route{
          name,
          [this, name = name] {
            ++made_[name];
            return std::make_unique<ProbeController>(name);
          },
          [](QObject* controller) { return static_cast<QWidget*>(new ProbePage(controller)); },
          guarded,
      });
    }
    host_ = std::make_unique<RouteHost>();
    host_->setAuthGate(AuthGate([this] { return hasToken_; }));
    host_->resize(1280, 900);
    host_->registerAsNavigator();
  }
  void TearDown() override {
    host_.reset();
    flushDeletes();
    Routes::clear();
    ServiceLocator::reset();
  }

  // Null when no page is open or when the page is not a probe.
  ProbePage* page() const { return dynamic_cast<ProbePage*>(host_->currentPage()); }

  bool hasToken_ = false;
  std::map<QString, int> made_;
  std::unique_ptr<RouteHost> host_;
};

// One navigation: the route asked for, whether a token exists, and the route expected to open.
struct GateCase {
  QString requested;
  bool hasToken;
  QString opened;
};

TEST_F(RoutesTest, GateSendsGuardedRoutesWithoutTokenToLogin) {
  const GateCase cases[] = {
      {mirel::routes::kMain, false, mirel::routes::kLogin},
      {mirel::routes::kSettings, false, mirel::routes::kLogin},
      {mirel::routes::kMain, true, mirel::routes::kMain},
      {mirel::routes::kLogin, false, mirel::routes::kLogin},
      {mirel::routes::kSplash, false, mirel::routes::kSplash},
  };
  for (const GateCase& c : cases) {
    // Counts start afresh for each case, so exactly 1 is expected. For /main without a token,
    // /login counts 1 and /main stays at 0; reading a missing key yields 0 too.
    made_.clear();
    hasToken_ = c.hasToken;
    host_->replace(c.requested);
    const std::string label = c.requested.toStdString() + (c.hasToken ? " with token" : " without token");
    EXPECT_EQ(host_->currentRoute(), c.opened) << label;
    // Only the route that opened made a controller; a refused route made none.
    EXPECT_EQ(made_[c.opened], 1) << label;
    if (c.opened != c.requested) {
      EXPECT_EQ(made_[c.requested], 0) << label;
    }
    ASSERT_NE(page(), nullptr) << label;
    EXPECT_EQ(page()->controller_, host_->currentController()) << label;
    EXPECT_EQ(host_->currentController()->objectName(), c.opened) << label;
  }
}

TEST_F(RoutesTest, ReplacingDisposesTheOldControllerAndReopeningMakesANewOne) {
  host_->replace(mirel::routes::kSplash);
  // QPointers turn null on deletion, which lets the test observe the end of both objects without
  // touching freed memory.
  QPointer<QObject> firstController = host_->currentController();
  QPointer<QWidget> firstPage = host_->currentPage();
  host_->replace(mirel::routes::kLogin);
  // The old page is gone from view at once; both go on the next turn of the event loop.
  ASSERT_FALSE(firstPage.isNull());
  EXPECT_FALSE(firstPage->isVisible());
  flushDeletes();
  EXPECT_TRUE(firstController.isNull());
  EXPECT_TRUE(firstPage.isNull());

  host_->replace(mirel::routes::kSplash);
  // One controller from the first opening and one from the reopening: a replaced route is made
  // anew, not kept.
  EXPECT_EQ(made_[mirel::routes::kSplash], 2);
  EXPECT_NE(host_->currentController(), nullptr);
  EXPECT_EQ(host_->currentPage()->parentWidget(), host_.get());
  flushDeletes();
  EXPECT_EQ(host_->findChildren<QLabel*>().size(), 1);  // no page is left behind
}

TEST_F(RoutesTest, UnknownRouteIsIgnoredAndTheCurrentOneStays) {
  host_->replace(mirel::routes::kLogin);
  // Comparing the same pointers afterwards shows that the page was left alone rather than rebuilt
  // under the same name.
  QObject* controller = host_->currentController();
  QWidget* current = host_->currentPage();
  host_->replace(QStringLiteral("/nowhere"));
  flushDeletes();
  EXPECT_EQ(host_->currentRoute(), mirel::routes::kLogin);
  EXPECT_EQ(host_->currentController(), controller);
  EXPECT_EQ(host_->currentPage(), current);
}

// Adding /splash again replaces the fixture's route of that name, so this test opens the version
// with the timer.
TEST_F(RoutesTest, ControllerMayReplaceItsOwnRoute) {
  // The splash controller leaves from its own timer: its route goes away while it runs.
  Routes::add(Route{
      mirel::routes::kSplash,
      [] {
        auto c = std::make_unique<ProbeController>(mirel::routes::kSplash);
        QObject* raw = c.get();
        // The controller is the timer's context object: the call is dropped if the controller is
        // deleted before it fires.
        QTimer::singleShot(0, raw, [] { ServiceLocator::find<Navigator>()->replace(mirel::routes::kLogin); });
        return c;
      },
      [](QObject* controller) { return static_cast<QWidget*>(new ProbePage(controller)); },
      false,
  });
  host_->replace(mirel::routes::kSplash);
  // The timer needs a running event loop, which qWaitFor() provides; it returns as soon as the
  // route changes, or fails after one second.
  ASSERT_TRUE(QTest::qWaitFor([&] { return host_->currentRoute() == mirel::routes::kLogin; }, 1000));
  flushDeletes();
  EXPECT_EQ(host_->findChildren<ProbeController*>().size(), 0);
  EXPECT_EQ(host_->currentController()->objectName(), mirel::routes::kLogin);
}

TEST_F(RoutesTest, HostIsTheNavigatorUntilItGoes) {
  EXPECT_EQ(ServiceLocator::find<Navigator>(), host_.get());
  host_.reset();
  EXPECT_EQ(ServiceLocator::find<Navigator>(), nullptr);
}

// An open dialog takes the call: back() closes it and returns before it looks at the pages.
TEST_F(RoutesTest, BackClosesTheTopmostDialog) {
  host_->replace(mirel::routes::kLogin);
  auto* overlays = new mirel::OverlayLayer(host_.get());
  overlays->install();
  mirel::DialogUtil::showConfirmTextDialog(QStringLiteral("取消"), [] {}, QStringLiteral("问题"), 296);
  ASSERT_TRUE(mirel::DialogUtil::isDialogOpen());
  ServiceLocator::find<Navigator>()->back();
  EXPECT_FALSE(mirel::DialogUtil::isDialogOpen());
  EXPECT_EQ(host_->currentRoute(), mirel::routes::kLogin);
}

// Runs without the fixture, so it clears the shared table at both ends. The second /login takes
// over index 1 instead of becoming a fourth entry, and its guarded flag replaces the old one.
TEST(RouteTableTest, KeepsRegistrationOrderAndReplacesByName) {
  Routes::clear();
  for (const char* name : {"/splash", "/login", "/main"}) Routes::add(Route{QString::fromLatin1(name), {}, {}, false});
  Routes::add(Route{QStringLiteral("/login"), {}, {}, true});
  ASSERT_EQ(Routes::getPages().size(), 3);
  EXPECT_EQ(Routes::getPages()[1].name, QStringLiteral("/login"));
  EXPECT_TRUE(Routes::find(QStringLiteral("/login"))->guarded);
  EXPECT_EQ(Routes::find(QStringLiteral("/none")), nullptr);
  Routes::clear();
}

TEST(AuthGateTest, WithoutAnInstalledCheckNobodyPassesAGuardedRoute) {
  const AuthGate gate;
  EXPECT_EQ(gate.resolve(mirel::routes::kMain, true), mirel::routes::kLogin);
  EXPECT_EQ(gate.resolve(mirel::routes::kMain, false), mirel::routes::kMain);
}

}  // namespace

#include "routes_test.moc"
