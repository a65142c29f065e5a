// The whole update check against the stand-in service over TLS: the request, the loading
// overlay, and which dialog (if any) each answer ends in, at start-up and on demand; the
// version label and the login page's "检测更新" that start it.
#include "pages/widgets/version_checker.h"
#include "pages/widgets/version_checker_dialogs.h"
#include "utils/version_checker_util.h"

#include "pages/login/login_page.h"
#include "pages/login/login_route.h"
#include "pages/widgets/tap_detector.h"
#include "routes/route_host.h"
#include "routes/route_table.h"
#include "utils/loading_overlay.h"
#include "utils/logger.h"
#include "utils/overlay_layer.h"
#include "test_support.h"

#include <QApplication>
#include <QLabel>
#include <QTest>
#include <QVBoxLayout>

namespace mirel::testing {
namespace {

using nlohmann::json;

// Records what the HTTP client and the check ask of the overlay layer, and draws it too.
class ForwardingPresenter : public OverlayPresenter {
 public:
  // The call is noted first and then passed on if there is a layer. Without one it is still
  // counted, but nothing is drawn.
  void showToast(const QString& message, ToastType type) override {
    toasts.push_back({message, type});
    if (layer) layer->showToast(message, type);
  }
  void showLoading() override {
    ++loadingShown;
    if (layer) layer->showLoading();
  }
  void closeLoadingGroup() override {
    ++loadingClosed;
    if (layer) layer->closeLoadingGroup();
  }
  // Borrowed, not owned. It must be set again whenever the presenter is replaced by a new one.
  OverlayLayer* layer = nullptr;
  std::vector<RecordedToast> toasts;
  int loadingShown = 0;
  int loadingClosed = 0;
};

// What the user sees once a check is over, judged by the topmost dialog.
enum class Shown { nothing, update, noUpdate };

class UpdateCheckFlow : public ServiceTest {
 protected:
  void SetUp() override {
    // The base class goes first here and last in TearDown, so the service is there for as long as
    // the window and the dialogs are.
    ServiceTest::SetUp();
    // These tests create and destroy their only window. Without this, closing it could make the
    // application quit in the middle of a later wait.
    QApplication::setQuitOnLastWindowClosed(false);
    window = std::make_unique<QWidget>();
    window->resize(1280, 900);
    layer = new OverlayLayer(window.get());
    layer->install();
    forwarding.layer = layer;
    // The presenter is process-wide and points into this fixture, so TearDown has to take it back.
    ToastLoadingUtil::setPresenter(&forwarding);
    UpdateDialogs::install();
    window->show();
    // Later key clicks go to the native window, which has to be on screen by then.
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window.get()));
    log.setSink([this](const QString& line) { logged << line; });
  }
  void TearDown() override {
    log.setSink({});
    // The prompts and the presenter are withdrawn before the window goes, since drawing through
    // them needs the layer set up on that window.
    VersionCheckerUtil::setPrompts(nullptr);
    ToastLoadingUtil::setPresenter(nullptr);
    window.reset();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    ServiceTest::TearDown();
  }

  // Runs one check and waits until it is done.
  void check(bool isStartup) {
    bool done = false;
    VersionCheckerUtil::checkUpdate(isStartup, [&] { done = true; });
    ASSERT_TRUE(waitUntil([&] { return done; }, 8000));
    // Leaves a little time after the callback, so that a second dialog or a late toast would still
    // be there to be counted.
    settle(30);
  }
  QList<QWidget*> dialogsShown() const {
    QList<QWidget*> out;
    for (QWidget* w : layer->entries(UpdateDialogs::kGroup))
      if (w->isVisible()) out << w;
    return out;
  }
  // The last entry decides, and whatever is not an UpdateDialog counts as the no-update dialog.
  Shown shown() const {
    const QList<QWidget*> d = dialogsShown();
    if (d.isEmpty()) return Shown::nothing;
    return qobject_cast<UpdateDialog*>(d.last()) ? Shown::update : Shown::noUpdate;
  }
  void closeDialogs() {
    // Removed through the layer and not by keys or clicks, so forced dialogs go as well.
    for (QWidget* w : layer->entries(UpdateDialogs::kGroup)) layer->remove(w);
  }
  // Both parts must be in the same line. An error logged by something else, or a milder line about
  // the check, does not count.
  bool loggedError() const {
    for (const QString& line : logged)
      if (line.startsWith(QStringLiteral("ERROR")) && line.contains(QStringLiteral("update check"))) return true;
    return false;
  }
  // Replaces the answer for the given number of requests; after that the service's own answer is
  // back. A test that checks twice can thus meet both.
  void answerWith(const char* body, int times = 1) {
    service().fault(QStringLiteral("/version/checkVersion"), json{{"kind", "raw"}, {"body", body}, {"times", times}});
  }

  std::unique_ptr<QWidget> window;
  OverlayLayer* layer = nullptr;
  ForwardingPresenter forwarding;
  QStringList logged;
};

// The body is compared as exact text, which also settles the order of the fields and that there
// are no others. The build part "+77" is not sent.
TEST_F(UpdateCheckFlow, SendsTheChannelAndThisClientsVersion) {
  check(true);
  const json requests = service().requests();
  // Exactly one: a check that succeeds must not ask again.
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].at("method"), "POST");
  // The recorded path has the "/client" of the base address in front, while a fault is registered
  // without it.
  EXPECT_EQ(requests[0].at("path"), "/client/version/checkVersion");
  // Test programs run as version 1.4.2 (their product version is 1.4.2+77).
  EXPECT_EQ(requests[0].at("body"), R"({"channelLink":"n6vl64","currentVersion":"1.4.2"})");
}

struct OutcomeRow {
  const char* name;
  const char* body;  // the whole answer; nullptr: the service's own (2.0.0, forced)
  // Used only with a body of the row's own; the service's own answer brings its own status.
  int status;
  Shown atStartup;
  Shown onDemand;
  bool errorLogged;
  bool failureToast;
};

// GoogleTest finds this by its name and prints the row's name in failures instead of its raw
// bytes.
void PrintTo(const OutcomeRow& row, std::ostream* os) { *os << row.name; }

class CheckOutcome : public UpdateCheckFlow, public ::testing::WithParamInterface<OutcomeRow> {};

TEST_P(CheckOutcome, EndsInTheRightDialog) {
  const OutcomeRow& row = GetParam();
  // Both modes run in one test on one window, so everything recorded is reset at the top and the
  // dialogs are closed at the bottom.
  for (bool isStartup : {true, false}) {
    SCOPED_TRACE(isStartup ? "at start-up" : "on demand");
    logged.clear();
    // A fresh object sets all counters to zero but also loses the layer, which the next line puts
    // back. The object's address stays the same, so it need not be registered again.
    forwarding = ForwardingPresenter{};
    forwarding.layer = layer;
    if (row.body) {
      // Good for one request and used up by this turn's check, which is why each turn registers it
      // again.
      service().fault(QStringLiteral("/version/checkVersion"),
                      json{{"kind", "raw"}, {"status", row.status}, {"body", row.body}, {"times", 1}});
    }
    check(isStartup);
    EXPECT_EQ(shown(), isStartup ? row.atStartup : row.onDemand);
    // Guards against a second dialog beneath the top one, which shown() would not reveal.
    EXPECT_EQ(dialogsShown().size(), shown() == Shown::nothing ? 0 : 1) << "one dialog per check";
    EXPECT_EQ(loggedError(), row.errorLogged) << logged.join(QLatin1Char('\n')).toStdString();
    EXPECT_EQ(!forwarding.toasts.empty(), row.failureToast);
    // On demand the loading overlay showed while waiting and is gone now; at start-up it never shows.
    EXPECT_EQ(forwarding.loadingShown, isStartup ? 0 : 1);
    EXPECT_EQ(forwarding.loadingClosed, isStartup ? 0 : 1);
    EXPECT_TRUE(layer->entries(OverlayLayer::kLoadingGroup).isEmpty());
    closeDialogs();
  }
}

// Newer means by version rules: 1.4.10 beats 1.4.2 because 10 > 2, though as text it sorts lower;
// 1.4.2-beta.3 comes before 1.4.2, and "+99" does not count. With no newer version, start-up ends
// silently and a check on demand ends in the no-update dialog. A missing or null version is not an
// error, but one of the wrong form or type is logged.
INSTANTIATE_TEST_SUITE_P(
    Answers, CheckOutcome,
    ::testing::Values(
        OutcomeRow{"ServiceOffersNewer", nullptr, 200, Shown::update, Shown::update, false, false},
        OutcomeRow{"NewerByNumberNotText", R"({"data":{"version":"1.4.10","updateUrl":"https://e.com/d"}})", 200,
                   Shown::update, Shown::update, false, false},
        OutcomeRow{"Equal", R"({"data":{"version":"1.4.2","forceUpdate":true}})", 200, Shown::nothing,
                   Shown::noUpdate, false, false},
        OutcomeRow{"Older", R"({"data":{"version":"1.4.1","forceUpdate":true}})", 200, Shown::nothing,
                   Shown::noUpdate, false, false},
        OutcomeRow{"PreReleaseOfThisVersion", R"({"data":{"version":"1.4.2-beta.3"}})", 200, Shown::nothing,
                   Shown::noUpdate, false, false},
        OutcomeRow{"OnlyBuildMetadataDiffers", R"({"data":{"version":"1.4.2+99"}})", 200, Shown::nothing,
                   Shown::noUpdate, false, false},
        OutcomeRow{"VersionAbsent", R"({"data":{"forceUpdate":true,"updateUrl":"https://e.com/d"}})", 200,
                   Shown::nothing, Shown::noUpdate, false, false},
        OutcomeRow{"VersionNull", R"({"data":{"version":null}})", 200, Shown::nothing, Shown::noUpdate, false,
                   false},
        OutcomeRow{"VersionInvalid", R"({"data":{"version":"2..0"}})", 200, Shown::nothing, Shown::noUpdate, true,
                   false},
        OutcomeRow{"VersionBlankAround", R"({"data":{"version":" 9.0.0 "}})", 200, Shown::nothing,
                   Shown::noUpdate, true, false},
        OutcomeRow{"VersionNotText", R"({"data":{"version":3}})", 200, Shown::nothing, Shown::noUpdate, true,
                   false},
        OutcomeRow{"VersionAnObject", R"({"data":{"version":{"major":9}}})", 200, Shown::nothing,
                   Shown::noUpdate, true, false},
        OutcomeRow{"DataNotAnObject", R"({"data":"2.0.0"})", 200, Shown::nothing, Shown::noUpdate, true, false},
        OutcomeRow{"DataNull", R"({"data":null,"message":"维护中"})", 200, Shown::nothing, Shown::noUpdate, true,
                   true},
        OutcomeRow{"ServerError", R"({"error":"boom"})", 500, Shown::nothing, Shown::noUpdate, true, true},
        // Not an envelope: the HTTP client hands the text over as data, which the check cannot use.
        OutcomeRow{"NotJson", "<html>oops</html>", 200, Shown::nothing, Shown::noUpdate, true, false}),
    [](const ::testing::TestParamInfo<OutcomeRow>& info) { return std::string(info.param.name); });

TEST_F(UpdateCheckFlow, UnreachableServiceAtStartUpShowsOnlyTheFailureToast) {
  // Port 1 on the local machine, where normally nothing listens, so the connection fails without
  // leaving the computer.
  http::HttpSettings settings = testSettings(QUrl(QStringLiteral("https://127.0.0.1:1/client")));
  http::applySettingsForTests(settings);
  check(true);
  EXPECT_EQ(shown(), Shown::nothing);
  ASSERT_EQ(forwarding.toasts.size(), 1u);
  EXPECT_EQ(forwarding.toasts[0].type, ToastType::warn);
  check(false);
  EXPECT_EQ(shown(), Shown::noUpdate);
  // Counted over both checks: one toast each. The dialog on demand comes in addition to the toast,
  // not in its place.
  EXPECT_EQ(forwarding.toasts.size(), 2u);
}

TEST_F(UpdateCheckFlow, OfferCarriesVersionContentAndForcedFlag) {
  // forceUpdate is the text "true" here, not the JSON value, so the offer must come out as not
  // forced.
  answerWith(R"({"data":{"version":"1.5","forceUpdate":"true","updateContent":"新功能","updateUrl":"https://e.com/d"}})");
  check(false);
  ASSERT_EQ(shown(), Shown::update);
  auto* dialog = qobject_cast<UpdateDialog*>(dialogsShown().last());
  EXPECT_EQ(dialog->versionLabel()->text(), QStringLiteral("最新版本：1.5.0"));
  EXPECT_EQ(dialog->contentLabel()->text(), QStringLiteral("新功能"));
  EXPECT_NE(dialog->laterButton(), nullptr) << "only a JSON true forces";
  // Otherwise the first dialog would still lie under the second one.
  closeDialogs();

  check(false);  // the service's own answer: 2.0.0, forced
  ASSERT_EQ(shown(), Shown::update);
  dialog = qobject_cast<UpdateDialog*>(dialogsShown().last());
  EXPECT_EQ(dialog->laterButton(), nullptr);
  EXPECT_FALSE(dialog->dismissible());
}

TEST_F(UpdateCheckFlow, HugeAndOddFieldsNeitherCrashNorBlockTheWindow) {
  // Thousands of content lines, a non-URL address and content that is not text.
  std::string lines;
  // The doubled backslash puts the two characters \n into the JSON, which its parser turns into a
  // line break. A real line break inside a JSON string would be invalid.
  for (int i = 0; i < 5000; ++i) lines += "第" + std::to_string(i) + "行\\n";
  // The second part needs its own delimiter: the address ends in a bracket followed by a quote,
  // which would end a plain raw string too early.
  const std::string body = R"({"data":{"version":"3.0.0","updateContent":")" + lines +
                           R"j(","updateUrl":"javascript:alert(1)"}})j";
  answerWith(body.c_str());
  check(false);
  ASSERT_EQ(shown(), Shown::update);
  auto* dialog = qobject_cast<UpdateDialog*>(dialogsShown().last());
  EXPECT_EQ(dialog->contentLabel()->text().split(QLatin1Char('\n')).size(), 15);
  // Not forced: the user can still get rid of it.
  QTest::keyClick(window->windowHandle(), Qt::Key_Escape);
  EXPECT_EQ(shown(), Shown::nothing);

  // Each of these fields has the wrong type, yet the offer still stands because the version is
  // good. The list becomes empty content, and the number 1 does not force, as it is not a JSON
  // true.
  answerWith(R"({"data":{"version":"3.0.0","updateContent":["a"],"updateUrl":42,"forceUpdate":1}})");
  check(false);
  ASSERT_EQ(shown(), Shown::update);
  dialog = qobject_cast<UpdateDialog*>(dialogsShown().last());
  EXPECT_TRUE(dialog->contentLabel()->text().isEmpty());
  EXPECT_TRUE(dialog->dismissible());
}

TEST_F(UpdateCheckFlow, TwoChecksCloseTogetherEachShowTheirOwnDialog) {
  int done = 0;
  VersionCheckerUtil::checkUpdate(true, [&] { ++done; });
  // Started before the first has been answered, so both are under way together. The service offers
  // 2.0.0 to each, which makes the check at start-up show a dialog too.
  VersionCheckerUtil::checkUpdate(false, [&] { ++done; });
  ASSERT_TRUE(waitUntil([&] { return done == 2; }, 8000));
  EXPECT_EQ(dialogsShown().size(), 2);
  // The check on demand brought up the loading overlay; it must be gone although another check ran
  // beside it.
  EXPECT_TRUE(layer->entries(OverlayLayer::kLoadingGroup).isEmpty());
}

TEST_F(UpdateCheckFlow, VersionLabelShowsTheVersionAndItsTextRunsTheCheck) {
  auto* label = new VersionChecker(QStringLiteral("更新"), window.get());
  label->move(24, 800);
  label->show();
  EXPECT_EQ(label->versionLabel()->text(), QStringLiteral("V1.4.2"));
  auto* text = qobject_cast<QLabel*>(label->checkLabel()->child());
  ASSERT_NE(text, nullptr);
  EXPECT_EQ(text->text(), QStringLiteral("更新"));
  EXPECT_EQ(label->checkLabel()->cursor().shape(), Qt::PointingHandCursor);
  // right() is the last column inside the label, so 1 more is taken off. If it were 100, the text
  // would start at 109, with 8 free columns between.
  EXPECT_EQ(label->checkLabel()->x() - label->versionLabel()->geometry().right() - 1, 8);

  answerWith(R"({"data":{"version":"1.4.2"}})");
  // Pressing the version itself does nothing; pressing the text checks.
  QTest::mouseClick(label->versionLabel(), Qt::LeftButton);
  // A request would need time to arrive, so the wait comes before the check that there was none.
  settle(200);
  EXPECT_TRUE(service().requests().empty());
  QTest::mouseClick(label->checkLabel(), Qt::LeftButton);
  // Checked straight after the click: the overlay must come up at once and not wait for the
  // answer.
  EXPECT_EQ(forwarding.loadingShown, 1);
  ASSERT_TRUE(waitUntil([&] { return shown() == Shown::noUpdate; }, 8000));
  EXPECT_TRUE(layer->entries(OverlayLayer::kLoadingGroup).isEmpty());
}

TEST_F(UpdateCheckFlow, LoginPageUpdateLabelRunsTheCheckOnDemand) {
  // The route table is shared by the whole process. It is emptied before and after, so neither
  // earlier routes nor this one affect other tests.
  Routes::clear();
  registerLoginRoute();
  auto* routes = new RouteHost(window.get());
  routes->setGeometry(window->rect());
  routes->replace(QStringLiteral("/login"));
  routes->show();
  auto* page = qobject_cast<LoginPage*>(routes->currentPage());
  ASSERT_NE(page, nullptr);
  answerWith(R"({"data":{"version":"1.4.2"}})");
  QTest::mouseClick(page->updateCheckLabel(), Qt::LeftButton);
  ASSERT_TRUE(waitUntil([&] { return shown() == Shown::noUpdate; }, 8000));
  EXPECT_EQ(forwarding.loadingShown, 1);
  // One request in all, so opening the login page did not start a check of its own; the click did.
  ASSERT_EQ(service().requests().size(), 1u);
  EXPECT_EQ(service().requests()[0].at("path"), "/client/version/checkVersion");
  Routes::clear();
}

}  // namespace
}  // namespace mirel::testing
