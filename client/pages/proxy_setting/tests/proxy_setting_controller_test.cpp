// The proxy settings controller: the mode and its stored mirror, the change of mode with
// and without a connection, the window's drops, removal and the file picker.
#include "pages/proxy_setting/proxy_setting_controller.h"

#include <QSignalSpy>

#include <gtest/gtest.h>

#include "apps_fixture.h"
#include "fake_connection.h"
#include "pages/proxy_setting/window_file_drops.h"
#include "plugins/tests/stdout_capture.h"

namespace {

using mirel::ProxySettingController;
using mirel::ServiceLocator;
using mirel::StoredValue;
using mirel::WindowFileDrops;
using mirel::testing::AppsFixture;
using mirel::testing::FakeConnection;
using ModeChange = ProxySettingController::ModeChange;

// Makes a new StoredValue for each call, so the tests compare what is in the store and not a
// controller's own copy. The second argument is the value used when nothing is stored.
bool storedMode() { return StoredValue<bool>(mirel::keys::kProxyType, true).get(); }

class ProxySettingControllerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Registered without handing over ownership: the connection stays a member of the fixture and
    // outlives the controllers that test bodies hold as locals.
    ServiceLocator::putUnowned<mirel::ConnectionTeardown>(&connection);
  }
  // Waits until `controller` shows `count` programs.
  static bool waitForApps(const ProxySettingController& controller, int count) {
    // Programs are added asynchronously, so this runs the event loop until the count matches or 20
    // seconds pass. It stops at the first match, so a surplus program arriving later goes
    // unnoticed here.
    return QTest::qWaitFor([&] { return controller.apps().size() == count; }, 20000);
  }

  AppsFixture f;
  FakeConnection connection;
  int switches = 0;
};

TEST_F(ProxySettingControllerTest, ModeStartsGlobalThenFollowsTheStore) {
  ProxySettingController fresh;
  EXPECT_TRUE(fresh.proxyAll());
  // Written after the controller was made, so it is onInit that has to bring the value in. The spy
  // is set up before that call to count its one signal.
  StoredValue<bool>(mirel::keys::kProxyType, true).set(false);
  QSignalSpy changed(&fresh, &ProxySettingController::proxyAllChanged);
  fresh.onInit();
  EXPECT_FALSE(fresh.proxyAll());
  EXPECT_EQ(changed.count(), 1);
  fresh.setProxyType(true);
  EXPECT_TRUE(fresh.proxyAll());
  EXPECT_TRUE(storedMode());
}

TEST_F(ProxySettingControllerTest, ChangeOfModeAsksFirstOnlyWhileConnected) {
  struct Case {
    const char* name;
    bool connected;
    bool startAll;
    bool cardAll;
    ModeChange expected;
    bool modeAfter;
  };
  // Each row gives the start state, the card clicked and the mode expected afterwards. In the last
  // row the mode starts per-application and global is requested while connected: the answer is
  // askToReconnect and the mode stays false.
  const Case cases[] = {
      {"the card already on, disconnected", false, true, true, ModeChange::none, true},
      {"the card already on, connected", true, false, false, ModeChange::none, false},
      {"to per-application, disconnected", false, true, false, ModeChange::changed, false},
      {"to global, disconnected (also while connecting)", false, false, true, ModeChange::changed, true},
      {"to per-application, connected", true, true, false, ModeChange::askToReconnect, true},
      {"to global, connected", true, false, true, ModeChange::askToReconnect, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ProxySettingController controller;
    controller.setSwitchProxyType([this] { ++switches; });
    controller.setProxyType(c.startAll);
    // Set in every round, because the fixture's connection keeps the value of the row before.
    connection.connected = c.connected;
    EXPECT_EQ(controller.requestProxyType(c.cardAll), c.expected);
    EXPECT_EQ(controller.proxyAll(), c.modeAfter);
    EXPECT_EQ(storedMode(), c.modeAfter);
    EXPECT_EQ(switches, 0) << "only the reconnect answer reconnects";
  }
}

TEST_F(ProxySettingControllerTest, ReconnectStoresTheModeThenSwitches) {
  ProxySettingController controller;
  connection.connected = true;
  // Starts as true, so the check below passes only if the callback ran and found the new mode,
  // false, already in the store.
  bool storedWhenSwitched = true;
  controller.setSwitchProxyType([&] {
    storedWhenSwitched = storedMode();
    ++switches;
  });
  controller.reconnectWithProxyType(false);
  EXPECT_EQ(switches, 1);
  EXPECT_FALSE(storedWhenSwitched) << "the new mode is stored before the reconnect reads it";
  EXPECT_FALSE(controller.proxyAll());
}

TEST_F(ProxySettingControllerTest, DropIsHandledOnceByTheNewestController) {
  const QString app = f.program(QStringLiteral("app.exe"));
  auto older = std::make_unique<ProxySettingController>();
  older->onInit();
  ProxySettingController newer;
  newer.onInit();
  // Created after the older controller's onInit, so that signals from its own start are not
  // counted.
  QSignalSpy olderApps(older.get(), &ProxySettingController::appsChanged);

  ASSERT_TRUE(WindowFileDrops::instance().deliver({app}));
  ASSERT_TRUE(waitForApps(newer, 1));
  // Leaves time for a second handling of the same drop to show up before the counts are checked.
  QTest::qWait(100);
  EXPECT_EQ(olderApps.count(), 0);
  EXPECT_EQ(f.logLines.size(), 2) << "one drop, added once";

  // The older one going away does not end the newer one's subscription.
  older.reset();
  EXPECT_TRUE(WindowFileDrops::instance().hasSubscriber());
}

TEST_F(ProxySettingControllerTest, NoControllerNoDropHandling) {
  {
    // The inner scope destroys the controller before the delivery, which ends its subscription;
    // deliver then answers false.
    ProxySettingController controller;
    controller.setSwitchProxyType([this] { ++switches; });
    controller.onInit();
  }
  EXPECT_FALSE(WindowFileDrops::instance().deliver({f.program(QStringLiteral("app.exe"))}));
}

TEST_F(ProxySettingControllerTest, RemovingTheOnlyProgramSavesAnEmptyArray) {
  ProxySettingController controller;
  controller.setSwitchProxyType([this] { ++switches; });
  controller.onInit();
  controller.addFiles({f.program(QStringLiteral("a.exe")), f.program(QStringLiteral("b.exe"))});
  ASSERT_TRUE(waitForApps(controller, 2));
  // Copied now, as the entry is gone from the list once it is removed.
  const QString iconOfB = controller.apps()[1].iconPath;

  // Capturing starts after the programs were added, so the text holds only what removal prints.
  // Index 1 goes first, which leaves index 0 valid for the last call, and index 5 prints nothing.
  mirel::testing::StdoutCapture capture;
  controller.removeAt(1);
  controller.removeAt(5);  // outside the list: nothing
  controller.removeAt(0);
  EXPECT_EQ(capture.text(), QStringLiteral("remove 1\nremove 0\n"));
  EXPECT_TRUE(controller.apps().isEmpty());
  EXPECT_EQ(AppsFixture::savedText(), QStringLiteral("[]"));
  EXPECT_TRUE(QFile::exists(iconOfB)) << "icon files stay";
}

TEST_F(ProxySettingControllerTest, FilePickerAddsTheChosenProgramAndCancelDoesNothing) {
  ProxySettingController controller;
  controller.setSwitchProxyType([this] { ++switches; });
  controller.onInit();
  QString answer;
  int opened = 0;
  // The picker reads the answer by reference when it is called: still empty the first time, which
  // stands for a cancelled dialog, and a real path the second time.
  controller.setFilePicker([&](QObject*, std::function<void(const QString&)> chosen) {
    ++opened;
    chosen(answer);
  });
  controller.selectFile();  // cancelled
  // An addition would arrive late, so the empty list is checked only after a short wait.
  QTest::qWait(50);
  EXPECT_TRUE(controller.apps().isEmpty());
  answer = f.program(QStringLiteral("picked.exe"));
  controller.selectFile();
  ASSERT_TRUE(waitForApps(controller, 1));
  EXPECT_EQ(controller.apps()[0].appName, QStringLiteral("picked"));
  EXPECT_EQ(opened, 2);
}

TEST_F(ProxySettingControllerTest, RegisteredControllerIsMadeOnceWithTheStoredMode) {
  // Stored before the first call below, so the controller made there can start with it. The later
  // call must give the same object, hence the comparison of addresses.
  StoredValue<bool>(mirel::keys::kProxyType, true).set(false);
  ProxySettingController& first = ProxySettingController::registered();
  EXPECT_FALSE(first.proxyAll());
  EXPECT_EQ(&ProxySettingController::registered(), &first);
  EXPECT_TRUE(WindowFileDrops::instance().hasSubscriber());
}

}  // namespace
