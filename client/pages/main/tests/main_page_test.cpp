// The main page and its connection panel end to end: the real route, main controller, line
// page, HTTP client and acceleration service against the stand-in service over TLS, driven
// by real clicks and keys offscreen. Only the tunnel component is scripted.
#include "main/tray_icon.h"
#include "pages/connect_state/connect_state_route.h"
#include "pages/connect_state/connect_state_widget.h"
#include "pages/connect_state/connect_status_ball.h"
#include "pages/line_select/line_select_widget.h"
#include "pages/main/main_controller.h"
#include "pages/main/main_page.h"
#include "pages/main/main_route.h"
#include "pages/line_select/line_list_view.h"
#include "pages/login/login_page.h"
#include "pages/login/login_route.h"
#include "pages/widgets/common_caption_bar.h"
#include "pages/widgets/tap_detector.h"
#include "utils/focus_mark.h"
#include "pages/proxy_setting/proxy_setting_page.h"
#include "pages/widgets/version_checker.h"

#include "binding/service_locator.h"
#include "middleware/auth_gate.h"
#include "models/stored_line.h"
#include "routes/route_host.h"
#include "routes/route_table.h"
#include "services/accelerate_service.h"
#include "services/user_service.h"
#include "test_support.h"
#include "utils/display_text.h"
#include "../../../webview/tests/url_recorder.h"
#include "../../widgets/tests/test_window.h"

#include <QAction>
#include <QBackingStore>
#include <QtGui/qpa/qplatformbackingstore.h>
#include <QApplication>
#include <QLineEdit>
#include <QTest>

#include <gtest/gtest.h>

namespace mirel {
namespace {

using testing::settle;
using testing::waitUntil;
using View = MainPage::View;

// The same text is used to plant a fault and to count requests, so a test that slows or breaks the
// line list also counts exactly that request.
const QString kLinesPath = QStringLiteral("/purchasedIp/mirel/list");
// Three accounts cover the three cases: verified with four lines, verified with none, and not
// verified but holding the same four lines.
const QString kVerified = QStringLiteral("13900000011");
const QString kNoLines = QStringLiteral("13900000012");
const QString kUnverified = QStringLiteral("13900000013");

nlohmann::ordered_json line(int id, int type, double days, const char* feature, const char* address, bool enabled = true) {
  nlohmann::ordered_json l{{"cbiId", id},         {"ip", "127.0.0." + std::to_string(id)},
                           {"port", 1080 + id},   {"account", "u" + std::to_string(id)},
                           {"password", "p" + std::to_string(id)},
                           {"type", type},        {"expiresInDays", days},
                           {"status", 1},         {"enabled", enabled}};
  // A null feature or address leaves the key out altogether instead of sending an empty text, so a
  // test can have a record that lacks the field.
  if (feature) l["feature"] = feature;
  if (address) l["addressStr"] = address;
  return l;
}

nlohmann::json pageData() {
  auto account = [](const QString& phone, bool realName, nlohmann::json lines) {
    return nlohmann::json{{"phone", phone.toStdString()}, {"password", "pw-123456"}, {"smsCode", "135790"},
                          {"username", phone.toStdString()}, {"customerId", 7}, {"realName", realName},
                          {"lines", std::move(lines)}};
  };
  // Expiry order: 4 (1 day), 1 (5 days), 3 (9 days), 2 (20 days).
  const nlohmann::json lines = {line(1, 4, 5, "f-1", "日本 东京"), line(2, 5, 20, "f-2", "美国 洛杉矶"),
                                line(3, 6, 9, "f-3", nullptr, false), line(4, 5, 1, "f-4", "新加坡")};
  return nlohmann::json{
      {"accounts",
       {account(kVerified, true, lines), account(kNoLines, true, nlohmann::json::array()),
        account(kUnverified, false, lines)}},
      {"publicIp", "198.51.100.7"},
      {"regions", {{"198.51.100.7", "美国 洛杉矶"}}},
      {"overseas", true},
      {"version", {{"version", "0.0.1"}, {"forceUpdate", false}, {"updateContent", ""}, {"updateUrl", ""}}}};
}

// The count runs on across tests and is not set back, so a test has to take its value first and
// compare the difference.
int tunnelStops = 0;  // "stopProxy" calls the scripted tunnel has answered

// The tunnel component as a script that always starts.
ChannelCall scriptedTunnel() {
  // The reply is given before the call returns, so the tunnel adds no waiting of its own; what the
  // tests wait for is the service's answers and the state changes.
  return [](const std::string& method, plugin_host::Value, std::function<void(plugin_host::MethodReply)> onReply) {
    if (method == "stopProxy") ++tunnelStops;
    if (method == "startProxy" || method == "stopProxy") {
      onReply(plugin_host::MethodReply::success(plugin_host::Value(std::string("OK"))));
    } else {
      // Any other method is answered with a boolean true, while start and stop answer with the
      // text "OK".
      onReply(plugin_host::MethodReply::success(plugin_host::Value(true)));
    }
  };
}

// Each test gets its own window, route host and acceleration service, while the service process is
// shared by the whole suite. A test normally calls open() or openWorking() first, because page and
// main are null until then, and afterwards acts through clicks and keys and checks the page, the
// controller, the service state and the requests recorded.
class MainPageFlow : public testing::ServiceTest {
 protected:
  // The process is started once for all the tests. If it does not start, service_ is emptied again
  // so that nothing later holds a process that never ran, and the reason becomes the failure text.
  static void SetUpTestSuite() {
    service_ = std::make_unique<testing::ServiceProcess>(pageData());
    QString why;
    if (!service_->start(&why)) {
      service_.reset();
      FAIL() << why.toStdString();
    }
  }

  // The order matters: the routes exist before the host navigates, and the acceleration service is
  // registered before any page is opened. Routes are cleared first because the table is shared,
  // and one test adds the login route to it.
  void SetUp() override {
    ServiceTest::SetUp();
    // Closing a test window must not end the application, since the next test in the same process
    // opens another one.
    QApplication::setQuitOnLastWindowClosed(false);
    Routes::clear();
    registerMainRoute();
    registerConnectStateRoute();
    // The locator takes ownership; the fixture keeps a plain pointer that is good for as long as
    // the service stays registered.
    service = &ServiceLocator::put<AccelerateService>(
        std::make_unique<AccelerateService>(AccelerateService::Channels{scriptedTunnel()}));
    host = new RouteHost;
    // The gate looks the user service up at each question instead of holding on to one, so it also
    // follows a user service that was put in or removed later.
    host->setAuthGate(AuthGate([] { return UserService::to().gotToken(); }));
    window = std::make_unique<testing::TestWindow>(host);
    // Toasts are recorded, not drawn (the window's overlay layer took them over).
    ToastLoadingUtil::setPresenter(&presenter_);
    host->registerAsNavigator();
    // Logout opens the login page through the window's navigator, as the program wires it.
    ServiceLocator::put<UserService>(std::make_unique<UserService>([this] { host->replace(QStringLiteral("/login")); }));
    ASSERT_TRUE(window->show());
  }
  void TearDown() override {
    // The window goes first, so that its widgets are gone before the routes are cleared and the
    // base class takes down the rest.
    window.reset();
    Routes::clear();
    ServiceTest::TearDown();
  }

  // Logs `phone` in (a session the service knows) and opens "/main".
  void open(const QString& phone) {
    // The token has to be set before the navigation, because the host's gate asks for it when
    // "/main" is opened.
    UserService::to().setToken(service_->openSession(phone));
    host->replace(QStringLiteral("/main"));
    // The cast gives null when the host ended up on some other page, which the next check reports.
    // An ASSERT in a helper leaves only the helper, so the calling test still runs on.
    page = qobject_cast<MainPage*>(host->currentPage());
    ASSERT_NE(page, nullptr);
    main = MainController::find();
    ASSERT_NE(main, nullptr);
  }
  // Polls the page until it shows the view and returns false when the time is up, so the result
  // has to be checked by the caller.
  bool reached(View view, int ms = 8000) {
    return waitUntil([&] { return page->view() == view; }, ms);
  }
  // Opens the verified account and waits for the working layout with its address.
  void openWorking() {
    open(kVerified);
    ASSERT_TRUE(reached(View::working));
    // The region comes from a request of its own and can arrive after the lines, so the working
    // view alone does not mean that the address is filled in.
    ASSERT_TRUE(waitUntil([&] { return !main->ipRegion().isEmpty(); }));
  }
  // Looks for the path anywhere in the recorded request's text, so a path that is part of a longer
  // one counts both. Most callers take the number before an action and compare it afterwards.
  int requestsTo(const QString& path) {
    int n = 0;
    for (const auto& r : service_->requests())
      if (r.dump().find(path.toStdString()) != std::string::npos) ++n;
    return n;
  }
  // Clicks the middle of the widget. The press is handled before the call returns, which is why
  // tests can check for the loading view on the very next line. A null widget is reported as a
  // failure instead of being used.
  static void click(QWidget* w) {
    ASSERT_NE(w, nullptr);
    QTest::mouseClick(w, Qt::LeftButton, {}, w->rect().center());
  }
  // Asks the page each time instead of storing the pointer: the panel goes away while the proxy
  // settings are shown, and a new one has to be fetched after coming back.
  ConnectStateWidget* panel() const { return page->connectPanel(); }
  QString subtitle() const { return panel()->subtitleLabel()->text(); }

  AccelerateService* service = nullptr;
  RouteHost* host = nullptr;
  std::unique_ptr<testing::TestWindow> window;
  // Collects the addresses the client would open in a browser, so the purchase and real-name
  // buttons can be checked by what they opened last.
  testing::UrlRecorder browser;
  // Set by open() for the page it has just shown. After a further navigation both pointers have to
  // be fetched again before they are used.
  MainPage* page = nullptr;
  MainController* main = nullptr;
};

// ----- the three views -----

TEST_F(MainPageFlow, LoadingViewShowsUntilTheLinesArrive) {
  // The delay keeps the loading view up long enough to be looked at and photographed: the test
  // spends 100 ms settling out of 1200. The fault applies to one request only.
  service_->fault(kLinesPath, {{"kind", "slow"}, {"delayMs", 1200}, {"times", 1}});
  open(kVerified);
  EXPECT_EQ(page->view(), View::loading);
  settle(100);
  window->screenshot(QStringLiteral("main_loading"));
  ASSERT_TRUE(reached(View::working));
  EXPECT_EQ(main->lines().size(), 4);
}

TEST_F(MainPageFlow, AccountWithoutLinesShowsEmptyViewWhoseButtonsRefreshAndBuy) {
  open(kNoLines);
  ASSERT_TRUE(reached(View::empty));
  EXPECT_TRUE(page->sidebar()->isVisible()) << "the settings stay reachable";
  // The retry belongs to the failed view; an account that really has no lines is offered refresh
  // and purchase instead.
  EXPECT_FALSE(page->retryButton()->isVisible());
  settle(50);
  window->screenshot(QStringLiteral("main_empty"));

  // The slow answer holds the loading view between the press and the return to the empty view, so
  // both changes can be seen.
  service_->fault(kLinesPath, {{"kind", "slow"}, {"delayMs", 800}, {"times", 1}});
  const int before = requestsTo(kLinesPath);
  click(page->refreshButton());
  EXPECT_EQ(page->view(), View::loading);
  ASSERT_TRUE(reached(View::empty));
  // One press makes exactly one request, even though its answer takes 800 ms.
  EXPECT_EQ(requestsTo(kLinesPath), before + 1);

  click(page->buyButton());
  // The list is checked first because last() must not be called on an empty one.
  ASSERT_FALSE(browser.opened.isEmpty());
  EXPECT_TRUE(browser.opened.last().endsWith(QStringLiteral("/buy/6"))) << browser.opened.last().toStdString();
}

// A fetch that fails is no account without lines: the load error with its retry, beside the
// sidebar (the proxy settings stay reachable), and the retry brings the lines.
TEST_F(MainPageFlow, FailedLineListShowsTheLoadErrorWithARetryBesideTheSidebar) {
  // The bad record is a copy of a good one that differs only in its id and in the port being a
  // text, so the port is what makes it unreadable. It stands between two good records to show that
  // a single bad one fails the whole list instead of being skipped.
  nlohmann::json good2 = line(2, 5, 20, "f-2", "美国 洛杉矶");
  good2["endTime"] = 1900000000000LL;
  nlohmann::json wrong = good2;
  wrong["cbiId"] = 9;
  wrong["port"] = "1080";  // a text where a number belongs
  // One way for the fetch to fail. The null fault is the special case: nothing is planted in the
  // service, the client is pointed at an address where nobody answers.
  struct Row {
    const char* name;
    nlohmann::json fault;  // null: nothing listens at the service's address
    bool refusal = false;  // the service's own "no" (followed by an account check)
  };
  // Covers failures of transport, of HTTP status, of the data's shape and of the service's own
  // refusal. All of them have to end in the same failed view with the same retry.
  const Row rows[] = {
      {"server error", {{"kind", "raw"}, {"status", 500}, {"body", "oops"}}},
      {"time-out", {{"kind", "slow"}, {"delayMs", 1500}}},
      {"one wrongly typed record among good ones",
       {{"kind", "raw"}, {"body", nlohmann::json{{"data", {good2, wrong, good2}}, {"message", "success"}}.dump()}}},
      {"data is no list", {{"kind", "raw"}, {"body", R"({"data":{"lines":[]},"message":"success"})"}}},
      {"refused while the session is valid", {{"kind", "raw"}, {"body", R"({"data":null,"message":"系统繁忙"})"}}, true},
      {"no network", nullptr},
  };
  bool shot = false;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Removes the fault of the row before, which would otherwise still be answering; the toasts
    // are cleared as well because the refusal row reads the first one.
    service_->reset();
    presenter_.toasts.clear();
    http::HttpSettings settings = testSettings(row.fault.is_null() ? unreachableBaseUrl() : service_->baseUrl());
    // The client gives up after 300 ms while the service answers after 1500, so the request
    // certainly times out and the row stays quick.
    if (!row.fault.is_null() && row.fault.at("kind") == "slow") settings.receiveTimeout = std::chrono::milliseconds(300);
    http::applySettingsForTests(settings);
    // No "times" is given, so the fault stays in force until the reset further down. The second
    // failure, after the visit to the settings, depends on that.
    if (!row.fault.is_null()) service_->fault(kLinesPath, row.fault);
    open(kVerified);
    ASSERT_TRUE(reached(View::failed));
    // With the mixed list this also shows that the two good records were not kept.
    EXPECT_TRUE(main->lines().isEmpty());
    EXPECT_TRUE(page->sidebar()->isVisible());
    EXPECT_TRUE(page->retryButton()->isVisible());
    EXPECT_FALSE(page->buyButton()->isVisible()) << "nothing to buy: the lines were not read";
    // The rows look alike on screen, so only the first is photographed.
    if (!shot) {
      settle(50);
      window->screenshot(QStringLiteral("main_load_failed"));
      shot = true;
    }
    if (row.refusal) {
      // The account check that follows a refusal confirms the session.
      ASSERT_TRUE(waitUntil([&] { return requestsTo(QStringLiteral("/customer/mirel/loginInfo")) == 1; }));
      // Leaves time for anything the account check might still do, so the route and token checks
      // below would notice a late logout.
      settle(200);
      ASSERT_FALSE(presenter_.toasts.empty());
      EXPECT_EQ(presenter_.toasts[0].text, QStringLiteral("系统繁忙"));
    }
    // A failed list is not a reason to log out: the page stays and the token is kept in each row,
    // also after a refusal.
    EXPECT_EQ(host->currentRoute(), QStringLiteral("/main"));
    EXPECT_TRUE(UserService::to().gotToken());

    // The settings are reachable from the load error, and back again.
    click(page->sidebar()->settingsEntry());
    ASSERT_TRUE(waitUntil([&] { return page->proxySettingsPage() != nullptr; }));
    // With the settings open the page reports the working view although no lines were read; the
    // failed view belongs to the connect tab.
    EXPECT_EQ(page->view(), View::working);
    click(page->sidebar()->connectEntry());
    ASSERT_TRUE(waitUntil([&] { return main->isConnectTab(); }));
    ASSERT_TRUE(reached(View::failed)) << "fetched again, failed again";

    // The retry, once the service answers, shows the lines.
    service_->reset();
    // Puts back the reachable address and the ordinary time-out, which the "no network" and
    // "time-out" rows had changed.
    http::applySettingsForTests(testSettings(service_->baseUrl()));
    click(page->retryButton());
    // Checked right after the click, before an answer can have been handled.
    EXPECT_EQ(page->view(), View::loading);
    ASSERT_TRUE(reached(View::working));
    EXPECT_EQ(main->lines().size(), 4);
  }
}

// A start without network kept the session of an earlier run unconfirmed: the main page
// shows its load error, and the retry, once the service answers, brings the lines and
// confirms the session, whose account name the caption bar then shows.
TEST_F(MainPageFlow, AfterAStartWithoutNetworkTheRetryBringsTheLinesAndTheAccountName) {
  // Stores a token the service really knows, so that the later retry is able to confirm it.
  UserService::to().setToken(service_->openSession(kVerified));
  ServiceLocator::remove<UserService>();  // the next run: the token comes from the store
  ASSERT_TRUE(UserService::to().gotToken());
  // The starting point of the test: a token is there, but the service has not yet said whom it
  // belongs to.
  ASSERT_FALSE(UserService::to().accountConfirmed());
  // Has to come before the navigation, because opening the page fetches the lines at once.
  http::applySettingsForTests(testSettings(unreachableBaseUrl()));
  // The steps of open() are repeated here without its setToken call, which would log in anew and
  // lose the unconfirmed session this test is about.
  host->replace(QStringLiteral("/main"));
  page = qobject_cast<MainPage*>(host->currentPage());
  ASSERT_NE(page, nullptr);
  main = MainController::find();
  ASSERT_TRUE(reached(View::failed));
  // The label wraps the name with display::isolated, also when it is empty, so the expected text
  // has to go through the same function.
  EXPECT_EQ(page->captionBar()->usernameLabel()->text(), display::isolated(QString())) << "no name yet";
  http::applySettingsForTests(testSettings(service_->baseUrl()));
  click(page->retryButton());
  ASSERT_TRUE(reached(View::working));
  // The name is waited for separately, since the lines being shown does not mean that the account
  // has been confirmed yet.
  ASSERT_TRUE(waitUntil([] { return UserService::to().username() == kVerified; }));
  EXPECT_TRUE(UserService::to().accountConfirmed());
  EXPECT_EQ(page->captionBar()->usernameLabel()->text(), display::isolated(kVerified));
}

// The session ends on the service's side while the main page is open: the next request is
// refused, the account check confirms that, the connection ends and the login page opens
// with the number filled in.
TEST_F(MainPageFlow, ExpiredSessionEndsTheConnectionAndOpensLoginWithTheNumber) {
  // The login page is a real one here because its phone field is examined. The fixture's setup
  // does not register this route; clearing the routes afterwards removes it again.
  registerLoginRoute();
  // As the application binds it: the session ends through the acceleration service.
  ServiceLocator::putUnowned<ConnectionTeardown>(service);
  // The end of a session can be noticed by a fetch or by the checks before a start, and with or
  // without a tunnel to take down.
  struct Row {
    const char* name;
    bool connected;   // a connection runs when the session ends
    bool accelerate;  // noticed by the checks before a start, not by a fetch of the lines
  };
  const Row rows[] = {
      {"lines fetched again", false, false},
      {"lines fetched again while connected", true, false},
      {"accelerate pressed", false, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    service_->reset();
    presenter_.toasts.clear();
    openWorking();
    // The number the login page is expected to fill in once the session has gone.
    UserService::to().setLoginPhone(kVerified);
    main->setSelectedLine(main->lines().at(1));
    // Taken before connecting, because the counter still holds the stops of earlier rows and
    // tests.
    const int stopsBefore = tunnelStops;
    if (row.connected) {
      click(panel()->accelerateButton());
      ASSERT_TRUE(waitUntil([&] { return service->connectState() == ConnectState::connected; }, 8000));
    }
    service_->expireSessions(kVerified);
    // In the connected row this request may already have been made by the connection itself, so
    // the check compares counts instead of expecting zero.
    const int attemptsBefore = requestsTo(QStringLiteral("/local/check-ip"));
    // Both ways send a request with the dead session: the button through its checks, the sidebar
    // entry by fetching the lines again. The cast gives the two branches a common type.
    click(row.accelerate ? static_cast<QWidget*>(panel()->accelerateButton()) : page->sidebar()->connectEntry());
    ASSERT_TRUE(waitUntil([&] { return host->currentRoute() == QStringLiteral("/login"); }, 8000));
    EXPECT_FALSE(UserService::to().gotToken());
    EXPECT_EQ(service->connectState(), ConnectState::disconnected);
    EXPECT_EQ(service->currentLine(), nullptr);
    EXPECT_EQ(tunnelStops - stopsBefore, row.connected ? 1 : 0) << "the running tunnel was stopped";
    // The checks that follow are about things that must not happen, so late answers are given time
    // to arrive first.
    settle(300);
    EXPECT_FALSE(DialogUtil::isDialogOpen()) << "no real-name question for an ended session";
    EXPECT_EQ(requestsTo(QStringLiteral("/local/check-ip")), attemptsBefore) << "no attempt began";
    auto* login = qobject_cast<LoginPage*>(host->currentPage());
    ASSERT_NE(login, nullptr);
    EXPECT_EQ(login->phoneEdit(LoginMethod::password)->text(), kVerified);
    // The refusal says why; the account check after it is quiet.
    EXPECT_EQ(std::count_if(presenter_.toasts.begin(), presenter_.toasts.end(),
                            [](const auto& t) { return t.text == QStringLiteral("登录已失效，请重新登录"); }),
              1);
    if (row.connected) window->screenshot(QStringLiteral("login_after_expired_session"));
  }
  // The locator does not own this entry, so it is taken out here and cannot be left pointing at
  // the service after the fixture has ended.
  ServiceLocator::remove<ConnectionTeardown>();
}

// A refused real-name check whose session the service still confirms is answered as before:
// the account counts as not verified.
TEST_F(MainPageFlow, RefusedRealNameCheckWithAValidSessionAsksForTheRealName) {
  // A verified account is used on purpose: the question appears because the check was refused, not
  // because of the account's data.
  openWorking();
  main->setSelectedLine(main->lines().at(1));
  service_->fault(QStringLiteral("/customer/realName"),
                  {{"kind", "raw"}, {"body", R"({"data":null,"message":"系统繁忙"})"}, {"times", 1}});
  click(panel()->accelerateButton());
  ASSERT_TRUE(waitUntil([] { return DialogUtil::isDialogOpen(); }));
  // One request to the account check proves that the refusal was not simply taken as the end of
  // the session.
  EXPECT_EQ(requestsTo(QStringLiteral("/customer/mirel/loginInfo")), 1) << "the session was asked about";
  EXPECT_EQ(host->currentRoute(), QStringLiteral("/main"));
  EXPECT_TRUE(UserService::to().gotToken());
  // Leaves no dialog open for the test that runs next.
  DialogUtil::closeDialog();
}

// ----- the working layout -----

TEST_F(MainPageFlow, WorkingLayoutListsSortedLinesWithTheStoredLineChosenFirst) {
  // The line of the last connection, as an earlier run stored it.
  LineInfo stored = *LineInfo::fromJson(line(3, 6, 9, "f-3", nullptr, false));
  storeLastConnectedLine(&stored);
  openWorking();
  ASSERT_NE(page->linePage(), nullptr);
  ASSERT_NE(panel(), nullptr);
  ASSERT_NE(main->selectedLine(), nullptr);
  EXPECT_EQ(main->selectedLine()->cbiId, 3);
  // With no current line the left side becomes an empty optional, so the check fails with a
  // readable message instead of reading through null.
  EXPECT_EQ(service->currentLine() ? service->currentLine()->cbiId : std::nullopt, 3);

  // Sorted by expiry: 4, 1, 3, 2.
  std::vector<std::int64_t> order;
  // A line without an id would show up as -1 in the compared order.
  for (const LinePtr& l : main->lines()) order.push_back(l->cbiId.value_or(-1));
  EXPECT_EQ(order, (std::vector<std::int64_t>{4, 1, 3, 2}));
  // The chosen line is the panel's line; it has no place text, so the count stands there.
  EXPECT_EQ(panel()->titleLabel()->text(), display::isolated(QStringLiteral("127.0.0.3")) + QStringLiteral(":1083"));
  EXPECT_EQ(subtitle(), QStringLiteral("4个可选"));
  // A kind without a label is shown as "/", so the expected text makes the same substitution.
  EXPECT_EQ(panel()->typeValue()->text(), stored.typeLabel().isEmpty() ? QStringLiteral("/") : stored.typeLabel());
  // The address and region the service gave.
  EXPECT_EQ(panel()->addressText()->text(), ConnectStateWidget::addressLine(QStringLiteral("美国 洛杉矶"),
                                                                            QStringLiteral("198.51.100.7")));
  settle(100);
  window->screenshot(QStringLiteral("main_working"));
}

TEST_F(MainPageFlow, SearchAndTabsChangeWhatIsListedAndANoHitSearchKeepsTheLayout) {
  openWorking();
  LineSelectWidget* lines = page->linePage();
  ASSERT_NE(lines, nullptr);

  QTest::keyClicks(lines->searchField(), QStringLiteral("0.0.3"));
  ASSERT_TRUE(waitUntil([&] { return main->lines().size() == 1; }));
  EXPECT_EQ(subtitle(), QStringLiteral("1个可选"));

  // Without clearing, the keys would be added to the old text and the field would hold "0.0.3zzz".
  lines->searchField()->clear();
  QTest::keyClicks(lines->searchField(), QStringLiteral("zzz"));
  ASSERT_TRUE(waitUntil([&] { return main->lines().isEmpty(); }));
  settle(50);
  // A search without hits is not an account without lines: the empty view would take away the
  // search field needed to undo it.
  EXPECT_EQ(page->view(), View::working);
  EXPECT_NE(page->linePage(), nullptr);
  EXPECT_EQ(subtitle(), QStringLiteral("0个可选"));
  window->screenshot(QStringLiteral("main_search_without_hits"));

  // Back to everything, then a kind tab narrows the list shown.
  lines->searchField()->selectAll();
  // The text is removed with a key press, as a user would do it, and the full list has to come
  // back from that alone.
  QTest::keyClick(lines->searchField(), Qt::Key_Backspace);
  ASSERT_TRUE(waitUntil([&] { return main->lines().size() == 4; }));
  const int all = lines->count(0);
  QTest::mouseClick(lines->tabBar(), Qt::LeftButton, {}, lines->tabBar()->tabRect(2).center());
  ASSERT_TRUE(waitUntil([&] { return lines->currentTab() == 2; }));
  // Asks only that some lines drop out compared with the first tab, not how many are left.
  EXPECT_LT(lines->count(2), all);
}

TEST_F(MainPageFlow, SettingsEntryClearsTheSearchAndConnectEntryFetchesAgain) {
  openWorking();
  // The list is narrowed to one line first, so that the cleared text and the four lines later on
  // show a real change.
  QTest::keyClicks(page->linePage()->searchField(), QStringLiteral("0.0.3"));
  ASSERT_TRUE(waitUntil([&] { return main->lines().size() == 1; }));

  click(page->sidebar()->settingsEntry());
  ASSERT_TRUE(waitUntil([&] { return !main->isConnectTab(); }));
  // The text is read from the controller because the search field itself disappears with the line
  // page.
  EXPECT_TRUE(main->lineSelectController().searchInput()->text().isEmpty());
  EXPECT_NE(page->proxySettingsPage(), nullptr);
  // It shows the controller its route made, the one the acceleration service reads.
  auto* settingsPage = qobject_cast<ProxySettingPage*>(page->proxySettingsPage());
  ASSERT_NE(settingsPage, nullptr);
  ASSERT_NE(main->pageController<ProxySettingController>(), nullptr);
  EXPECT_EQ(settingsPage->controller(), main->pageController<ProxySettingController>());
  EXPECT_EQ(&ProxySettingController::registered(), settingsPage->controller());
  EXPECT_FALSE(page->sidebar()->connectTabChosen());
  // Both widgets have to be gone, not just hidden behind the settings, so this is waited for
  // separately from the change of tab.
  ASSERT_TRUE(waitUntil([&] { return page->connectPanel() == nullptr && page->linePage() == nullptr; }));
  window->screenshot(QStringLiteral("main_proxy_settings"));

  const int before = requestsTo(kLinesPath);
  click(page->sidebar()->connectEntry());
  ASSERT_TRUE(waitUntil([&] { return main->isConnectTab() && page->connectPanel(); }));
  // Coming back makes one request, and the click on the entry already chosen makes the second,
  // which is where before + 2 comes from.
  EXPECT_EQ(requestsTo(kLinesPath), before + 1);
  EXPECT_EQ(main->lines().size(), 4);
  EXPECT_TRUE(page->linePage()->searchField()->text().isEmpty());

  // Clicking the chosen entry fetches again too, without the loading view.
  click(page->sidebar()->connectEntry());
  // Unlike the refresh button, this fetch leaves the present lines on screen while it runs.
  EXPECT_EQ(page->view(), View::working);
  ASSERT_TRUE(waitUntil([&] { return requestsTo(kLinesPath) == before + 2; }));
}

TEST_F(MainPageFlow, SidebarRoundsTheGreyCornersNextToTheChosenEntry) {
  openWorking();
  Sidebar* bar = page->sidebar();
  // Colours are compared without their alpha byte: 0xFFFFFFFF masked with 0xFFFFFF leaves
  // 0xFFFFFF, and the grabbed pixels are masked the same way.
  const QRgb white = qRgb(255, 255, 255);
  // Pixel just inside a piece's right-hand corner, and one well inside it.
  auto pixel = [&](QPoint p) { return bar->grab().toImage().pixel(p) & 0xFFFFFF; };
  const QRect connect = bar->connectEntry()->geometry();
  const QRect settings = bar->settingsEntry()->geometry();
  // For each choice of entry, a grey piece must be white right at its corner and still grey
  // further inside; the second point shows that the corner was rounded and not the whole piece
  // left white.
  struct Case {
    bool connectChosen;
    QPoint corner;  // where the grey piece is cut round
    QPoint inside;  // grey
  };
  // The probes lie 2 pixels in from the edges. The third case is the grey area under the settings
  // entry: its corner is probed 3 pixels below the entry and its inside 60 pixels below.
  const Case cases[] = {
      {true, settings.topRight() + QPoint(-2, 2), settings.center()},
      {false, connect.bottomRight() + QPoint(-2, -2), connect.center()},
      {false, QPoint(settings.right() - 2, settings.bottom() + 3), QPoint(40, settings.bottom() + 60)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.connectChosen);
    // The choice is set on the sidebar directly, so only its painting is tested and no page is
    // changed.
    bar->setConnectTabChosen(c.connectChosen);
    EXPECT_EQ(pixel(c.corner), white & 0xFFFFFF);
    EXPECT_NE(pixel(c.inside), white & 0xFFFFFF);
    // The chosen entry itself is white.
    const QRect chosen = c.connectChosen ? connect : settings;
    EXPECT_EQ(pixel(QPoint(chosen.right() - 4, chosen.center().y())), white & 0xFFFFFF);
  }
}

// ----- the connection panel -----

TEST_F(MainPageFlow, NoLineChosenAccelerateEndsWithChooseALineToast) {
  openWorking();
  // The whole test depends on this: with no stored line the page must not choose one by itself.
  ASSERT_EQ(main->selectedLine(), nullptr);
  EXPECT_EQ(panel()->titleLabel()->text(), QStringLiteral("选择线路"));
  EXPECT_EQ(subtitle(), QStringLiteral("4个可选"));
  EXPECT_EQ(panel()->typeValue()->text(), QStringLiteral("/"));
  EXPECT_EQ(panel()->expiryValue()->text(), QStringLiteral("/"));
  EXPECT_EQ(panel()->accelerateFace()->label(), QStringLiteral("开启加速"));

  // Collects the button's label at each change of state. This slot is connected after the panel
  // has been built, and Qt calls slots in the order of connection, so it sees the label the panel
  // has already set.
  QStringList labels;
  QObject::connect(service, &AccelerateService::connectStateChanged, panel(),
                   [&] { labels << panel()->accelerateFace()->label(); });
  click(panel()->accelerateButton());
  ASSERT_TRUE(waitUntil([&] {
    // The toasts are searched instead of taking the first one, so another message before it does
    // no harm.
    for (const auto& t : presenter_.toasts)
      if (t.text == QStringLiteral("请先选择线路")) return true;
    return false;
  }));
  ASSERT_TRUE(waitUntil([&] { return service->connectState() == ConnectState::disconnected; }));
  // Three changes are expected: two during the attempt, when the button offers to stop, and the
  // last on the way back to rest.
  EXPECT_EQ(labels, (QStringList{QStringLiteral("停止加速"), QStringLiteral("停止加速"), QStringLiteral("开启加速")}));
}

TEST_F(MainPageFlow, AccelerateConnectsTheChosenLineAndTheButtonTurnsToTheGradient) {
  openWorking();
  main->setSelectedLine(main->lines().at(1));  // line 1, enabled
  // Taken before the click, as the picture the running button is compared with.
  const QImage idle = panel()->accelerateFace()->grab().toImage();
  click(panel()->accelerateButton());
  ASSERT_TRUE(waitUntil([&] { return service->connectState() == ConnectState::connected; }, 8000));
  // Compares the pointers, so the service must hold the very line that was chosen and not an equal
  // copy.
  EXPECT_EQ(service->currentLine(), main->lines().at(1));
  EXPECT_EQ(panel()->accelerateFace()->label(), QStringLiteral("停止加速"));
  const QImage running = panel()->accelerateFace()->grab().toImage();
  // Filled accent blue at rest; cyan in the middle of the gradient while running.
  const int y = idle.height() / 2;
  const int x = int(idle.width() * 0.53);
  EXPECT_EQ(QColor(idle.pixel(4 * idle.width() / 10, 4)).rgb() & 0xFFFFFF, 0x2065FCu);
  const QColor mid(running.pixel(x, 4));
  // The accent blue 0x2065FC has a green part of 0x65, which is 101, so a value above 180 cannot
  // come from the button at rest.
  EXPECT_GT(mid.green(), 180) << "no cyan in the middle of the running button";
  // The left end of the gradient keeps the blue part of the accent colour, 0xFC.
  EXPECT_EQ(QColor(running.pixel(2, y)).blue(), 0xFC);
  settle(200);
  window->screenshot(QStringLiteral("main_connected"));
  click(panel()->accelerateButton());
  // Stopping is part of the test, and it also leaves no connection running when the window is
  // taken down.
  ASSERT_TRUE(waitUntil([&] { return service->connectState() == ConnectState::disconnected; }, 5000));
}

TEST_F(MainPageFlow, BackFromTheProxySettingsWhileConnectedTheBallStillAnimates) {
  openWorking();
  main->setSelectedLine(main->lines().at(1));
  click(panel()->accelerateButton());
  ASSERT_TRUE(waitUntil([&] { return service->connectState() == ConnectState::connected; }, 8000));
  click(page->sidebar()->settingsEntry());
  // Makes sure the old panel is really gone; otherwise the wait for the new one could be met by
  // the old one.
  ASSERT_TRUE(waitUntil([&] { return page->connectPanel() == nullptr; }));
  click(page->sidebar()->connectEntry());
  ASSERT_TRUE(waitUntil([&] { return page->connectPanel() != nullptr; }));
  // Has to be fetched from the new panel; the ball that was animating before belonged to the panel
  // that is gone.
  ConnectStatusBall* ball = panel()->statusBall();
  ASSERT_EQ(ball->look().text, QStringLiteral("已连接"));
  // Frame after frame of the connected animation, not its first frame standing still.
  ASSERT_TRUE(waitUntil([&] { return ball->connectedAnimation().renderedFrame() > 0; }, 2000));
  // A frame above zero could still be one that stands still, so a second, different frame is
  // required.
  const int frame = ball->connectedAnimation().renderedFrame();
  ASSERT_TRUE(waitUntil([&] { return ball->connectedAnimation().renderedFrame() != frame; }, 2000));
  // And the window shows them: the ring above the time changes from one moment to the next.
  const QRect ring(ball->width() / 2 - 150, 60, 300, 80);
  // Only the strip above the time is compared, 300 pixels wide and centred. With the time
  // included, the running clock alone would make two pictures differ.
  const QImage before = ball->grab(ring).toImage();
  EXPECT_TRUE(waitUntil([&] { return ball->grab(ring).toImage() != before; }, 2000));
  window->screenshot(QStringLiteral("main_connected_after_tab_switch"));
  click(panel()->accelerateButton());
  ASSERT_TRUE(waitUntil([&] { return service->connectState() == ConnectState::disconnected; }, 5000));
}

TEST_F(MainPageFlow, MaximisedOnA1920By1080DisplayTheLayoutFillsTheScreen) {
  openWorking();
  // Resized directly instead of maximised, so the size does not depend on the screen the test runs
  // on.
  window->window.resize(1920, 1080);
  settle(50);
  // The caption bar takes the top 80 pixels, which leaves 1000 of the 1080 for the sidebar and the
  // line page.
  const QRect body(0, 80, 1920, 1000);
  // Child positions are relative to their parents, so each widget is mapped to the window before
  // its edges are compared.
  auto inWindow = [&](QWidget* w) { return QRect(w->mapTo(&window->window, QPoint(0, 0)), w->size()); };
  EXPECT_EQ(inWindow(page->captionBar()).width(), 1920);
  // QRect::right() is the last pixel inside, left + width - 1, so one is added to get the edge:
  // the close button has to end at 1896, which is 24 pixels from the window's side.
  EXPECT_EQ(inWindow(page->captionBar()->closeButton()).right() + 1, 1920 - 24) << "the window buttons stay at the right";
  EXPECT_EQ(inWindow(page->sidebar()).height(), body.height()) << "the sidebar reaches the bottom";
  // Bottom edge plus a margin of 32 gives 1080, so the label has to end at 1048.
  EXPECT_EQ(inWindow(page->sidebar()->versionLabel()).bottom() + 1 + 32, 1080) << "its version label follows it";
  EXPECT_EQ(inWindow(page->linePage()).height(), body.height());
  EXPECT_EQ(inWindow(panel()).right() + 1, 1920) << "the panel takes the width that is left";
  window->screenshot(QStringLiteral("main_maximised_1920x1080"));
  page->sidebar()->settingsEntry()->setFocus(Qt::TabFocusReason);
  QTest::keyClick(page->sidebar()->settingsEntry(), Qt::Key_Return);
  settle(50);
  window->screenshot(QStringLiteral("main_settings_maximised_1920x1080"));
}

// What the window really shows (its backing store) against a fresh drawing of the panel, around
// the line card: its shadow follows the card when the window is maximised and restored.
TEST_F(MainPageFlow, TheCardsShadowFollowsTheCardWhenTheWindowIsMaximisedAndRestored) {
  openWorking();
  // The second maximising repeats the first after a restore, which would show remains left behind
  // by the earlier sizes.
  struct Case {
    const char* name;
    std::function<void()> change;
  };
  const Case cases[] = {
      {"maximised", [&] { window->window.showMaximized(); }},
      {"restored", [&] { window->window.showNormal(); }},
      {"maximised again", [&] { window->window.showMaximized(); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.change();
    // Lets the new window state, the layout and the repaint all finish; before that the backing
    // store may still hold the old picture.
    settle(300);
    QWidget* card = panel()->lineCard();
    // Wider than the card, because the shadow lies outside its geometry: 16 pixels at the top and
    // sides and 22 below.
    const QRect around = card->geometry().adjusted(-16, -16, 16, 22);
    // grab() paints the panel anew, so this picture cannot contain leftovers. Both pictures are
    // converted to the same format without alpha before their pixels are compared.
    const QImage drawn = panel()->grab(around).toImage().convertToFormat(QImage::Format_RGB32);
    const QPoint at = panel()->mapTo(&window->window, around.topLeft());
    // Reads what has actually been painted into the window, cut out at the same place in window
    // coordinates. Calling grab() here would only draw afresh again and hide a stale shadow.
    const QImage shown = window->window.backingStore()->handle()->toImage().copy(QRect(at, around.size())).convertToFormat(QImage::Format_RGB32);
    // The loops below use one set of coordinates for both pictures, so their sizes must be equal.
    ASSERT_EQ(shown.size(), drawn.size());
    int differing = 0;
    for (int y = 0; y < drawn.height(); ++y)
      for (int x = 0; x < drawn.width(); ++x) {
        const QColor a(drawn.pixel(x, y)), b(shown.pixel(x, y));
        // Small rounding differences are allowed: the three channel differences may add up to 6,
        // for example 2 + 2 + 2, and a pixel counts from 7 on.
        if (std::abs(a.red() - b.red()) + std::abs(a.green() - b.green()) + std::abs(a.blue() - b.blue()) > 6) ++differing;
      }
    EXPECT_EQ(differing, 0) << "pixels around the card differ from a fresh drawing; window " << window->window.width() << "x" << window->window.height();
    // The picture is saved whether or not the check passed, and spaces in the name become
    // underscores, as in card_shadow_maximised_again.png.
    shown.save(QStringLiteral(MIREL_SCREENS_DIR "/card_shadow_%1.png").arg(QString::fromLatin1(c.name).replace(QLatin1Char(' '), QLatin1Char('_'))));
  }
}

// ----- keyboard -----

TEST_F(MainPageFlow, TabReachesEveryControlOfTheWorkingLayoutWithItsMark) {
  openWorking();
  // Moving the focus by keyboard needs an active window, so the activation is asked for and waited
  // on.
  window->window.activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(&window->window));
  LineSelectWidget* lines = page->linePage();
  CommonCaptionBar* bar = page->captionBar();
  auto* version = qobject_cast<VersionChecker*>(page->sidebar()->versionLabel());
  ASSERT_NE(version, nullptr);
  // The list says what has to be reachable, not in which order; the order of the visits is not
  // checked.
  const QList<QWidget*> expected{bar->buyButton(),         bar->contactButton(),         bar->userArea(),
                                 bar->minimizeButton(),    bar->closeButton(),           page->sidebar()->connectEntry(),
                                 page->sidebar()->settingsEntry(), version->checkLabel(), lines->refreshButton(),
                                 lines->searchField(),     lines->tabBar(),
                                 lines->listView(0),       panel()->accelerateButton()};
  QList<QWidget*> visited;
  // Forty presses are more than enough for the thirteen controls expected. Going round a second
  // time adds nothing, since a widget already visited is not entered again.
  for (int i = 0; i < 40; ++i) {
    // The key goes to the window, not to a particular widget, so Qt itself decides who has the
    // focus and where it moves next.
    QTest::keyClick(window->window.windowHandle(), Qt::Key_Tab);
    QWidget* now = window->window.focusWidget();
    if (!visited.contains(now)) visited << now;
  }
  for (QWidget* w : expected) EXPECT_TRUE(visited.contains(w)) << w->metaObject()->className() << " "
                                                                << w->objectName().toStdString();
  // Each shows where the keyboard is.
  for (QWidget* w : {bar->buyButton(), page->sidebar()->connectEntry(), panel()->accelerateButton()}) {
    // The focus is given with the reason that the Tab key would have, because the mark is meant
    // for the keyboard.
    w->setFocus(Qt::TabFocusReason);
    EXPECT_TRUE(focusMarkShown(w));
  }
}

TEST_F(MainPageFlow, KindTabsAndRowsAreChosenWithArrowsAndEnter) {
  openWorking();
  window->window.activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(&window->window));
  LineSelectWidget* lines = page->linePage();
  // Keys are sent to the window and reach whatever has the focus, so a step that loses the focus
  // makes the next check fail.
  const auto key = [&](Qt::Key k) { QTest::keyClick(window->window.windowHandle(), k); };

  // The kind tabs: Right and End move the choice, Home goes back to "全部".
  lines->tabBar()->setFocus(Qt::TabFocusReason);
  key(Qt::Key_Right);
  EXPECT_EQ(lines->currentTab(), 1);
  key(Qt::Key_End);
  // The four tabs are numbered 0 to 3, so End leads to 3 and Home back to 0.
  EXPECT_EQ(lines->currentTab(), 3);
  key(Qt::Key_Home);
  EXPECT_EQ(lines->currentTab(), 0);
  // The row steps need the full list on the first tab, or pressing Down might have no second row
  // to go to.
  ASSERT_TRUE(waitUntil([&] { return main->linesLoaded() && lines->count(0) == 4; }));

  // The rows: the keyboard starts on the first, Down moves, Enter presses it like a click
  // (the checks, then a connection with that line).
  LineListView* view = lines->listView(0);
  view->setFocus(Qt::TabFocusReason);
  EXPECT_EQ(view->currentIndex().row(), 0);
  key(Qt::Key_Down);
  ASSERT_EQ(view->currentIndex().row(), 1);
  // Remembered before Enter is pressed, so that the chosen and the connected line can both be
  // compared with what the row showed.
  const LinePtr second = lines->model(0)->lineAt(1);
  key(Qt::Key_Return);
  // Enter on a row both chooses the line and starts the connection; the accelerate button is not
  // needed for it.
  ASSERT_TRUE(waitUntil([&] { return service->connectState() == ConnectState::connected; }, 8000));
  EXPECT_EQ(main->selectedLine(), second);
  EXPECT_EQ(service->currentLine(), second);

  // The accelerate button stops it with Space.
  panel()->accelerateButton()->setFocus(Qt::TabFocusReason);
  key(Qt::Key_Space);
  ASSERT_TRUE(waitUntil([&] { return service->connectState() == ConnectState::disconnected; }, 5000));

  // The sidebar: Enter on "代理设置" shows the proxy settings.
  page->sidebar()->settingsEntry()->setFocus(Qt::TabFocusReason);
  key(Qt::Key_Return);
  // The change of tab is complete when the key press returns, so nothing is waited for.
  EXPECT_FALSE(main->isConnectTab());
  EXPECT_NE(page->proxySettingsPage(), nullptr);
}

TEST_F(MainPageFlow, UnverifiedAccountGetsTheRealNameDialogAndNoAttempt) {
  open(kUnverified);
  ASSERT_TRUE(reached(View::working));
  const int checks = requestsTo(QStringLiteral("/local/check-ip"));
  // The test chooses no line beforehand; the question about the real name has to come all the
  // same.
  click(panel()->accelerateButton());
  const QString question = QStringLiteral("账号未实名认证，不可使用代理\n是否前往实名？");
  ASSERT_TRUE(waitUntil([&] { return window->dialogAsks(question); }));
  // Keys do not get past the dialog.
  QTest::keyClick(QApplication::focusWidget() ? QApplication::focusWidget() : &window->window, Qt::Key_A);
  // The key typed before this must neither close the dialog nor reach the page behind it.
  EXPECT_TRUE(window->dialogAsks(question));
  window->screenshot(QStringLiteral("main_dialog_real_name"));
  click(window->dialogButton(QStringLiteral("前往实名")));
  ASSERT_TRUE(waitUntil([&] { return !DialogUtil::isDialogOpen(); }));
  ASSERT_FALSE(browser.opened.isEmpty());
  EXPECT_TRUE(browser.opened.last().endsWith(QStringLiteral("/register")));
  EXPECT_EQ(service->connectState(), ConnectState::disconnected);
  // Neither the question nor going to the registration may lead to an attempt.
  EXPECT_EQ(requestsTo(QStringLiteral("/local/check-ip")), checks);
}

TEST_F(MainPageFlow, WithdrawnLineAsksToRefreshTheLinesInsteadOfConnecting) {
  openWorking();
  // The line is a good one in the list; only the service's answer to the check, planted next,
  // makes it invalid.
  main->setSelectedLine(main->lines().at(1));
  service_->fault(QStringLiteral("/accelerate/mirel/check-ip"),
                  {{"kind", "raw"}, {"status", 200}, {"body", R"({"data":false,"message":"success"})"}});
  click(panel()->accelerateButton());
  ASSERT_TRUE(waitUntil([&] { return window->dialogAsks(QStringLiteral("该线路已失效")); }));
  window->screenshot(QStringLiteral("main_dialog_line_invalid"));

  const int before = requestsTo(kLinesPath);
  click(window->dialogButton(QStringLiteral("刷新线路")));
  EXPECT_EQ(page->view(), View::loading);
  ASSERT_TRUE(reached(View::working));
  // The dialog's button does one fetch, just like the refresh button, and it does not start the
  // connection again.
  EXPECT_EQ(requestsTo(kLinesPath), before + 1);
  EXPECT_EQ(service->connectState(), ConnectState::disconnected);
  EXPECT_EQ(requestsTo(QStringLiteral("/local/check-ip")), 0);
}

// The checks guard a start only: "停止加速" stops whatever the service answers, or when it
// cannot answer at all, and asks it nothing.
TEST_F(MainPageFlow, StopNeedsNoAnswerFromTheService) {
  // Two kinds of bad answer: "no" is a proper reply whose data is false, while "down" is an HTTP
  // error without a body.
  const nlohmann::json no{{"kind", "raw"}, {"status", 200}, {"body", R"({"data":false,"message":"success"})"}};
  const nlohmann::json down{{"kind", "raw"}, {"status", 503}, {"body", ""}};
  const struct {
    const char* name;
    nlohmann::json realName;
    nlohmann::json lineCheck;
  } cases[] = {
      {"line withdrawn", nullptr, no},
      {"account no longer verified", no, nullptr},
      {"service down", down, down},
  };
  // The page is opened once for all the cases, which works because each one ends disconnected with
  // the line still chosen.
  openWorking();
  main->setSelectedLine(main->lines().at(1));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Takes away the faults of the case before; the start in this case has to pass both checks.
    service_->reset();
    click(panel()->accelerateButton());
    ASSERT_TRUE(waitUntil([&] { return service->connectState() == ConnectState::connected; }, 8000));
    // The faults are planted only once the connection stands, because the same answers would have
    // kept it from starting.
    if (!c.realName.is_null()) service_->fault(QStringLiteral("/customer/realName"), c.realName);
    if (!c.lineCheck.is_null()) service_->fault(QStringLiteral("/accelerate/mirel/check-ip"), c.lineCheck);
    // The two checks are counted together, so a stop that asks either of them raises the number.
    const int asked = requestsTo(QStringLiteral("/customer/realName")) +
                      requestsTo(QStringLiteral("/accelerate/mirel/check-ip"));
    std::vector<ConnectState> states;
    const auto recording = QObject::connect(service, &AccelerateService::connectStateChanged, panel(),
                                            [&](ConnectState s) { states.push_back(s); });
    click(panel()->accelerateButton());
    const bool stopped = waitUntil([&] { return service->connectState() == ConnectState::disconnected; }, 5000);
    // The slot writes to a vector that lives only for this round. It is disconnected before the
    // ASSERT below, which could leave the test early.
    QObject::disconnect(recording);
    ASSERT_TRUE(stopped);
    // The exact sequence is required, so a stop that passed through any other state in between
    // would be noticed.
    EXPECT_EQ(states, (std::vector<ConnectState>{ConnectState::closing, ConnectState::disconnected}));
    EXPECT_FALSE(DialogUtil::isDialogOpen());
    EXPECT_EQ(requestsTo(QStringLiteral("/customer/realName")) + requestsTo(QStringLiteral("/accelerate/mirel/check-ip")),
              asked);
  }
  service_->reset();
}

// A logout while the checks before a start wait for the service: their answers, arriving
// afterwards, start nothing.
TEST_F(MainPageFlow, LogoutWhileTheChecksWaitStartsNothing) {
  // As the application binds it: the logout takes the connection down through the service.
  ServiceLocator::putUnowned<ConnectionTeardown>(service);
  // The logout is tried during each of the two checks, since each answer is a separate place where
  // the start could go on.
  for (const QString& path : {QStringLiteral("/customer/realName"), QStringLiteral("/accelerate/mirel/check-ip")}) {
    SCOPED_TRACE(path.toStdString());
    service_->reset();
    openWorking();
    main->setSelectedLine(main->lines().at(1));
    // The answer is held back for 800 ms, which leaves room for the whole logout while the check
    // is still open.
    service_->fault(path, {{"kind", "slow"}, {"delayMs", 800}, {"times", 1}});
    click(panel()->accelerateButton());
    // Waiting for the request to reach the service makes sure that the check is really under way
    // when the logout begins.
    ASSERT_TRUE(waitUntil([&] { return requestsTo(path) == 1; }));
    bool done = false;
    UserService::to().logout([&] { done = true; });
    ASSERT_TRUE(waitUntil([&] { return done; }));
    // Longer than the 800 ms delay, so the late answer has arrived before the checks say that
    // nothing came of it.
    settle(1500);
    EXPECT_EQ(service->connectState(), ConnectState::disconnected);
    EXPECT_EQ(requestsTo(QStringLiteral("/local/check-ip")), 0) << "an attempt began after the logout";
  }
  // Takes out the entry the locator does not own, before the service behind it goes away.
  ServiceLocator::remove<ConnectionTeardown>();
}

TEST_F(MainPageFlow, LineWithoutFeatureCountsAsInvalidWithoutARequest) {
  openWorking();
  // Works on a copy, because the line in the list is shared and must not change.
  LineInfo bare = *main->lines().at(0);
  bare.feature.reset();
  main->setSelectedLine(std::make_shared<const LineInfo>(bare));
  const int checks = requestsTo(QStringLiteral("/accelerate/mirel/check-ip"));
  click(panel()->accelerateButton());
  ASSERT_TRUE(waitUntil([&] { return window->dialogAsks(QStringLiteral("该线路已失效")); }));
  // A line without a feature is turned down on the client's side, and the user sees the same
  // dialog as for a line the service refuses.
  EXPECT_EQ(requestsTo(QStringLiteral("/accelerate/mirel/check-ip")), checks);
  click(window->dialogButton(QStringLiteral("取消")));
  EXPECT_EQ(service->connectState(), ConnectState::disconnected);
}

TEST_F(MainPageFlow, OddAnswersAndOddLinesNeverBreakThePanel) {
  // Address and region answers that are not text.
  service_->fault(QStringLiteral("/local/mirel/ip"),
                  {{"kind", "raw"}, {"status", 200}, {"body", R"({"data":{"ipAddress":["x"]},"message":"success"})"}});
  service_->fault(QStringLiteral("/local/mirel/region"),
                  {{"kind", "raw"}, {"status", 200}, {"body", R"({"data":{"region":12},"message":"success"})"}});
  open(kVerified);
  ASSERT_TRUE(reached(View::working));
  // The region is still asked for although the address answer could not be read, so this wait
  // shows that both odd answers were requested.
  ASSERT_TRUE(waitUntil([&] { return requestsTo(QStringLiteral("/local/mirel/region")) == 1; }));
  settle(200);
  // Values of the wrong type are shown like missing ones: the same line as for an empty address
  // and an empty region.
  EXPECT_EQ(panel()->addressText()->text(), ConnectStateWidget::addressLine(QString(), QString()));

  // A chosen line whose expiry no date can hold, of an unknown kind, without address or port.
  const struct {
    const char* name;
    nlohmann::json json;
    QString title;
    QString expiry;
  } cases[] = {
      {"far future", {{"ip", "10.0.0.1"}, {"port", 1}, {"endTime", 9'000'000'000'000'000LL}, {"type", 99}},
       display::isolated(QStringLiteral("10.0.0.1")) + QStringLiteral(":1"), QStringLiteral("/")},
      {"far past", {{"ip", "10.0.0.1"}, {"port", 1}, {"endTime", -9'000'000'000'000'000LL}},
       display::isolated(QStringLiteral("10.0.0.1")) + QStringLiteral(":1"), QStringLiteral("/")},
      {"nothing but a kind", {{"type", 4}}, display::isolated(QString()) + QStringLiteral(":"), QStringLiteral("/")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Such records are odd but still readable, so a line has to come out; null here would mean
    // that the record was rejected.
    LinePtr odd = makeLine(c.json);
    ASSERT_NE(odd, nullptr);
    main->setSelectedLine(odd);
    // The panel follows the choice at once, without waiting. Without address and port only the
    // separating colon is left of the title.
    EXPECT_EQ(panel()->titleLabel()->text(), c.title);
    EXPECT_EQ(panel()->expiryValue()->text(), c.expiry);
    EXPECT_EQ(subtitle(), QStringLiteral("4个可选"));
    // The unknown kind 99 and the missing kind must both still show some text.
    EXPECT_FALSE(panel()->typeValue()->text().isEmpty());
    panel()->grab();  // paints without trouble
  }
}

// ----- the tray menu -----

// "开启加速" in the tray menu is the panel's button: the same two checks before a start, the
// same dialogs when one says no, and a stop without asking anything.
TEST_F(MainPageFlow, TrayAccelerateGoesThroughThePanelsChecks) {
  const nlohmann::json no{{"kind", "raw"}, {"status", 200}, {"body", R"({"data":false,"message":"success"})"}};
  // How a press in the tray menu can end: at one of the two checks, each with its own dialog, or
  // in a connection.
  enum class Ends { realNameDialog, lineInvalidDialog, connected };
  const struct {
    const char* name;
    QString account;
    bool lineWithdrawn;
    Ends ends;
  } cases[] = {
      {"account not verified", kUnverified, false, Ends::realNameDialog},
      {"line withdrawn", kVerified, true, Ends::lineInvalidDialog},
      {"both checks pass", kVerified, false, Ends::connected},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each round logs in again with its own account and must not inherit the withdrawn line of the
    // one before.
    service_->reset();
    open(c.account);
    ASSERT_TRUE(reached(View::working));
    main->setSelectedLine(main->lines().at(1));
    if (c.lineWithdrawn) service_->fault(QStringLiteral("/accelerate/mirel/check-ip"), no);
    // Lives for one round only, so each case starts with a new tray icon attached to the same
    // service.
    TrayIcon tray(window->window);
    tray.attach(*service);
    // The window was put away: the menu brings it back for what the start may ask.
    window->window.showMinimized();
    // Lets the minimising take effect first; otherwise the check that the window came back would
    // prove nothing.
    QCoreApplication::processEvents();
    ASSERT_EQ(tray.accelerateAction()->text(), QStringLiteral("开启加速"));
    tray.accelerateAction()->trigger();
    // The window is back by the time the action returns, before any dialog has been asked for.
    EXPECT_FALSE(window->window.isMinimized());
    switch (c.ends) {
      case Ends::realNameDialog:
        ASSERT_TRUE(waitUntil([&] { return window->dialogAsks(QStringLiteral("账号未实名认证，不可使用代理\n是否前往实名？")); }));
        break;
      case Ends::lineInvalidDialog:
        ASSERT_TRUE(waitUntil([&] { return window->dialogAsks(QStringLiteral("该线路已失效")); }));
        break;
      case Ends::connected:
        ASSERT_TRUE(waitUntil([&] { return service->connectState() == ConnectState::connected; }, 8000));
        EXPECT_EQ(service->currentLine(), main->lines().at(1));
        break;
    }
    if (c.ends != Ends::connected) {
      // Gives a wrongly started attempt the time to show itself before its absence is checked.
      settle(300);
      EXPECT_EQ(service->connectState(), ConnectState::disconnected);
      EXPECT_EQ(requestsTo(QStringLiteral("/local/check-ip")), 0) << "an attempt began past a check";
      // Closes the dialog without following it, so the next round starts with none open.
      click(window->dialogButton(QStringLiteral("取消")));
      continue;
    }
    EXPECT_EQ(tray.picture(), TrayPicture::connected);
    EXPECT_EQ(tray.accelerateAction()->text(), QStringLiteral("停止加速"));
    // The last digit is left open, so any time from 00:00:00 to 00:00:09 matches and a slow run
    // does not fail.
    EXPECT_TRUE(tray.tooltip().contains(QStringLiteral("已连接 00:00:0"))) << tray.tooltip().toStdString();
    EXPECT_TRUE(tray.tooltip().contains(QStringLiteral("127.0.0.1:1081 日本 东京"))) << tray.tooltip().toStdString();
    // Stopping asks the service nothing.
    const int asked = requestsTo(QStringLiteral("/customer/realName"));
    tray.accelerateAction()->trigger();
    ASSERT_TRUE(waitUntil([&] { return service->connectState() == ConnectState::disconnected; }, 5000));
    EXPECT_EQ(requestsTo(QStringLiteral("/customer/realName")), asked);
    // After the stop, picture and text must both be back where they were, not just the state of
    // the service.
    EXPECT_EQ(tray.picture(), TrayPicture::notConnected);
    EXPECT_EQ(tray.accelerateAction()->text(), QStringLiteral("开启加速"));
  }
}

}  // namespace
}  // namespace mirel
