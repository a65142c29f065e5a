// The line page driven by real clicks and keys offscreen, against the stand-in service.
#include "models/stored_line.h"
#include "recording_connection.h"
#include "pages/line_select/line_connection.h"
#include "pages/line_select/line_list_view.h"
#include "pages/line_select/line_select_widget.h"
#include "pages/main/main_controller.h"
#include "pages/widgets/tests/test_window.h"
#include "services/line_latency.h"
#include "services/user_service.h"
#include "test_support.h"
#include "../../../services/tests/counting_listener.h"
#include "testing/microsocks_server.h"
#include "utils/animation.h"
#include "webview/web_page.h"

#include <QDir>
#include <QElapsedTimer>

#include <algorithm>
#include <QHBoxLayout>
#include <QLineEdit>
#include <QScrollBar>
#include <QTest>

#include <gtest/gtest.h>

namespace mirel {
namespace {

using nlohmann::json;
using testing::settle;
using testing::waitUntil;

json row(int id, int type, std::optional<std::int64_t> endTime, const char* feature = "feat-ok",
         const char* place = "日本 东京") {
  json r{{"cbiId", id},       {"ip", "10.0." + std::to_string(id) + ".1"}, {"port", 1080 + id},
         {"account", "u"},    {"password", "p"},                           {"addressStr", place},
         {"type", type},      {"feature", feature}};
  if (endTime) r["endTime"] = *endTime;
  return r;
}

// Types `text` key by key, also characters that have no key of their own (as an input
// method delivers them).
void typeText(QWidget* field, const QString& text) {
  // One press and one release go out per QChar, and sendEvent returns only after the field has
  // handled them. The field's text therefore changes once per character, and tests can check the
  // filtered rows right after the call without waiting.
  for (const QChar ch : text) {
    QKeyEvent press(QEvent::KeyPress, Qt::Key_unknown, Qt::NoModifier, QString(ch));
    QKeyEvent release(QEvent::KeyRelease, Qt::Key_unknown, Qt::NoModifier, QString(ch));
    QCoreApplication::sendEvent(field, &press);
    QCoreApplication::sendEvent(field, &release);
  }
}

// 24 * 60 * 60 * 1000: expiry times are in milliseconds, so adding multiples of this spreads the
// rows over distinct instants and fixes their sorted order.
constexpr std::int64_t kDay = 86'400'000;
const std::int64_t kFuture = 4'102'444'800'000;  // 2100-01-01

// Fixture for the whole page: a logged-in session, a recorded connection instead of a real one,
// and a catcher for opened addresses. A test calls open() first, since the row and dialog helpers
// use `widget_`, `main_` and `window_`, which are null before it. Records are compared by pointer
// throughout, so a fetch makes a LinePtr taken earlier stale.
class LineSelectWidgetTest : public testing::ServiceTest {
 protected:
  void SetUp() override {
    ServiceTest::SetUp();
    // With animations off the list jumps to its final position at once, so geometry can be read
    // straight after a scroll. The switch is global, hence the matching call in TearDown.
    Animation::setEnabled(false);
    UserService::to().setToken(service().openSession(QStringLiteral("13900000001")));
    // The locator gets a borrowed pointer to a fixture member. The page's connect and switch
    // requests end up in `connection_`, where tests read `toggled` and `switched`.
    ServiceLocator::putUnowned<LineConnection>(&connection_);
    setUrlOpener([this](const QUrl& url) { opened_ << url.toString(); });
  }
  void TearDown() override {
    // The window goes before the controller because the page in it was built on a reference to
    // `*main_`.
    window_.reset();
    main_.reset();
    // The opener's lambda holds `this`, so it must be gone before the fixture is.
    setUrlOpener({});
    Animation::setEnabled(true);
    ServiceTest::TearDown();
  }

  // Replaces the service's answer for the line list with a body that holds `lines` under "data".
  // It has to run before the action that fetches, and again after every service().reset() whose
  // test may fetch later.
  void answerLines(const json& lines, int times = -1) {
    service().fault(QStringLiteral("/purchasedIp/mirel/list"),
                    json{{"kind", "raw"}, {"body", json{{"data", lines}}.dump()}, {"times", times}});
  }
  // Counts recorded requests by exact path. The service sees paths with a "/client" prefix that
  // callers leave out here, and a request without a path counts as no match.
  int requestsTo(const char* path) {
    int n = 0;
    for (const auto& r : service().requests())
      if (r.value("path", "") == std::string("/client") + path) ++n;
    return n;
  }

  // Opens the main controller with `lines` and shows the line page in a window.
  LineSelectWidget& open(const json& lines, int ms = 5000) {
    // The answer must be in place before the controller starts, because its initialisation already
    // loads the list.
    answerLines(lines);
    main_ = std::make_unique<MainController>();
    bool done = false;
    main_->onInit([&] { done = true; });
    // EXPECT and not ASSERT: the function returns a reference, and ASSERT macros compile only in
    // functions returning void. A failed load is reported, but the page is still built.
    EXPECT_TRUE(waitUntil([&] { return done; }, ms));
    // A toast during start-up means that something in the load went wrong, so it fails the test
    // here instead of puzzling a later check.
    for (const auto& toast : presenter_.toasts) ADD_FAILURE() << "toast: " << toast.text.toStdString();
    auto* page = new QWidget;
    page->setObjectName(QStringLiteral("testPage"));
    page->setAttribute(Qt::WA_StyledBackground, true);
    // The id selector keeps the background on this widget. A rule without a selector would also
    // reach the children and change how the page looks in the screenshots.
    page->setStyleSheet(QStringLiteral("#testPage { background: #f2f4f8; }"));
    auto* row = new QHBoxLayout(page);
    row->setContentsMargins(0, 80, 0, 0);
    widget_ = new LineSelectWidget(*main_);
    widget_->setFixedWidth(LineSelectWidget::kWidth);
    row->addWidget(widget_);
    row->addStretch(1);
    window_ = std::make_unique<testing::TestWindow>(page);
    EXPECT_TRUE(window_->show());
    settle(30);
    // Requests made while loading are dropped, so requestsTo() counts from zero in the test body.
    // The same rows are then offered again for later fetches.
    service().reset();
    answerLines(lines);
    return *widget_;
  }

  // A real click on the row of `line` on the shown tab; clicks are spaced so that two of
  // them never make a double click.
  void clickRow(const LinePtr& line) {
    // With an interval of 400 ms and 100 ms gone since the last click, this waits 400 - 100 + 20 =
    // 320 ms. Before the first click the timer is invalid and nothing is waited for.
    if (lastClick_.isValid() && lastClick_.elapsed() <= QApplication::doubleClickInterval())
      QTest::qWait(QApplication::doubleClickInterval() - static_cast<int>(lastClick_.elapsed()) + 20);
    lastClick_.start();
    const int tab = widget_->currentTab();
    LineListModel* model = widget_->model(tab);
    for (int r = 0; r < model->rowCount(); ++r)
      if (model->lineAt(r) == line) {
        LineListView* view = widget_->listView(tab);
        // visualRect is relative to the viewport, so a row further down would give a point outside
        // it and the click would hit nothing. Scrolling first makes the centre a valid target, but
        // it also moves the list, which matters to tests about the scroll position.
        view->scrollTo(model->index(r));
        QTest::mouseClick(view->viewport(), Qt::LeftButton, {}, view->visualRect(model->index(r)).center());
        return;
      }
    ADD_FAILURE() << "no row for the line";
  }
  // The ids in the order shown, which lets a test check sorting, filtering and the chosen line's
  // place in one comparison. A line without a "cbiId" appears as -1.
  std::vector<std::int64_t> rowIds(int tab) {
    std::vector<std::int64_t> out;
    LineListModel* model = widget_->model(tab);
    for (int r = 0; r < model->rowCount(); ++r) out.push_back(model->lineAt(r)->cbiId.value_or(-1));
    return out;
  }
  // Gives the controller's current record, the first one when several share the id, or null. Call
  // it again after a fetch: the old record is no longer in the list, and clickRow would report
  // that it has no row.
  LinePtr lineById(std::int64_t id) {
    for (const LinePtr& l : main_->lines())
      if (l->cbiId == id) return l;
    return nullptr;
  }
  // True when an open dialog asks `question` (the dialog wraps long questions into lines).
  bool dialogAsks(QString question) const {
    // Line breaks are taken out of both texts, so neither a break in the question nor one added by
    // wrapping matters. Labels inside the page itself are skipped, as only the dialog's own text
    // should count.
    question.remove(QLatin1Char('\n'));
    for (QLabel* label : window_->window.findChildren<QLabel*>())
      if (label->isVisible() && !widget_->isAncestorOf(label) && label->text().remove(QLatin1Char('\n')) == question)
        return true;
    return false;
  }
  void pressDialog(const QString& label) {
    QPushButton* button = nullptr;
    // Polls until the button exists and keeps it in `button` for the click. A failed ASSERT leaves
    // only this helper, so the calling test runs on.
    ASSERT_TRUE(waitUntil([&] { return (button = window_->dialogButton(label)) != nullptr; })) << label.toStdString();
    QTest::mouseClick(button, Qt::LeftButton);
    settle(20);
  }

  RecordingConnection connection_;
  QElapsedTimer lastClick_;
  QStringList opened_;
  // Declared before `window_` on purpose: members are destroyed in reverse order, so the window
  // with the page goes first even where TearDown did not reset them.
  std::unique_ptr<MainController> main_;
  std::unique_ptr<testing::TestWindow> window_;
  // Borrowed: set by open() and placed in the window's page, so it must not be used once `window_`
  // is reset.
  LineSelectWidget* widget_ = nullptr;
};

TEST_F(LineSelectWidgetTest, TabsListTheirKindsWithCountsAndTheChosenRecordFirst) {
  LineSelectWidget& page = open(json::array({row(1, 5, kFuture), row(2, 6, kFuture + kDay), row(3, 5, kFuture + 2 * kDay),
                                             row(4, 7, kFuture - kDay), row(5, 4, std::nullopt, "feat-ok", "无到期")}));
  EXPECT_EQ(rowIds(0), (std::vector<std::int64_t>{4, 1, 2, 3, 5}));
  const std::vector<int> counts{5, 1, 2, 1};
  for (int tab = 0; tab < 4; ++tab) EXPECT_EQ(page.count(tab), counts[tab]) << tab;
  EXPECT_TRUE(page.countLabel(0)->text().contains(QStringLiteral(">5<"))) << page.countLabel(0)->text().toStdString();
  // The chosen record itself goes first on every page that holds it.
  main_->setSelectedLine(lineById(3));
  EXPECT_EQ(rowIds(0), (std::vector<std::int64_t>{3, 4, 1, 2, 5}));
  // A tab click with an empty search field fetches again: fresh records, so the old chosen
  // record is only marked (same "cbiId"), not moved.
  main_->setLinesLoaded(false);
  QTest::mouseClick(page.tabBar(), Qt::LeftButton, {}, page.tabBar()->tabRect(2).center());
  ASSERT_TRUE(waitUntil([&] { return page.currentTab() == 2 && main_->linesLoaded(); }));
  // One request for one tab click: neither a cached list nor a double fetch would pass.
  EXPECT_EQ(requestsTo("/purchasedIp/mirel/list"), 1);
  EXPECT_EQ(rowIds(2), (std::vector<std::int64_t>{1, 3}));
  EXPECT_TRUE(page.countLabel(2)->text().contains(QStringLiteral(">2<"))) << page.countLabel(2)->text().toStdString();
  EXPECT_TRUE(page.model(2)->isChosen(1));
  main_->setSelectedLine(lineById(3));
  EXPECT_EQ(rowIds(2), (std::vector<std::int64_t>{3, 1}));
  EXPECT_TRUE(page.model(2)->isChosen(0));
  EXPECT_FALSE(page.model(2)->isChosen(1));

  // Lowering the flag by hand gives the wait below something to wait for. Were it still true, the
  // wait could end before the fetch, and lineById(3) would return a record that the new list then
  // replaces.
  main_->setLinesLoaded(false);
  QTest::mouseClick(page.tabBar(), Qt::LeftButton, {}, page.tabBar()->tabRect(0).center());
  ASSERT_TRUE(waitUntil([&] { return page.currentTab() == 0 && main_->linesLoaded(); }));
  main_->setSelectedLine(lineById(3));
  EXPECT_EQ(rowIds(0), (std::vector<std::int64_t>{3, 4, 1, 2, 5}));
  window_->screenshot(QStringLiteral("line_page_lines"));
}

TEST_F(LineSelectWidgetTest, RestoredLineIsMarkedButNotMovedFirst) {
  LineInfo stored;
  stored.cbiId = 2;
  // Stored before open() because the controller restores the choice while it starts. The restored
  // line is a record of its own with the same "cbiId" as row 2, so it can mark that row but is not
  // the record that would be moved to the front.
  storeLastConnectedLine(&stored);
  LineSelectWidget& page = open(json::array({row(1, 5, kFuture), row(2, 5, kFuture + kDay)}));
  ASSERT_TRUE(main_->selectedLine());
  EXPECT_EQ(rowIds(0), (std::vector<std::int64_t>{1, 2}));
  EXPECT_FALSE(page.model(0)->isChosen(0));
  EXPECT_TRUE(page.model(0)->isChosen(1));
}

TEST_F(LineSelectWidgetTest, TypingFiltersEveryTabAndCountsFollow) {
  LineSelectWidget& page = open(json::array({row(1, 5, kFuture, "feat-ok", "日本 东京"), row(2, 6, kFuture, "feat-ok", "美国 洛杉矶"),
                                             row(3, 5, kFuture, "feat-ok", "日本 大阪")}));
  page.searchField()->setFocus();
  typeText(page.searchField(), QStringLiteral("日本"));
  EXPECT_EQ(main_->lineSelectController().searchInput()->text(), QStringLiteral("日本"));
  // Both matches end at the same instant, so they keep the order the service sent them in.
  EXPECT_EQ(rowIds(0), (std::vector<std::int64_t>{1, 3}));
  EXPECT_EQ(page.count(1), 0);
  EXPECT_EQ(page.count(2), 2);
  // A tab change with a search text keeps the filtered list and sends nothing.
  QTest::mouseClick(page.tabBar(), Qt::LeftButton, {}, page.tabBar()->tabRect(2).center());
  // Gives an unwanted request time to arrive; without the pause a count of zero would prove
  // little.
  settle(100);
  EXPECT_EQ(requestsTo("/purchasedIp/mirel/list"), 0);
  EXPECT_EQ(rowIds(2), (std::vector<std::int64_t>{1, 3}));
  QTest::mouseClick(page.tabBar(), Qt::LeftButton, {}, page.tabBar()->tabRect(0).center());

  typeText(page.searchField(), QStringLiteral("X"));
  EXPECT_EQ(page.count(0), 0);
  EXPECT_EQ(page.model(0)->rowCount(), 0);
  window_->screenshot(QStringLiteral("line_page_search_no_hits"));
  // The text is "日本X", so three backspaces empty it. The full list returns from the records
  // already held, as the request count below confirms.
  for (int i = 0; i < 3; ++i) QTest::keyClick(page.searchField(), Qt::Key_Backspace);
  EXPECT_EQ(page.count(0), 3);
  settle(50);
  EXPECT_EQ(requestsTo("/purchasedIp/mirel/list"), 0);
}

// Only the shown tab's rows are made as the text changes; the others are made when shown.
// Whatever the order of keys and tab changes, each tab shows the search's matches of its kind
// and every tab's count is exact, also after a deleted character and a text that does not
// extend the last one.
TEST_F(LineSelectWidgetTest, TabsShownAfterTypingListTheMatchesOfTheTextInPlace) {
  LineSelectWidget& page = open(json::array({row(1, 5, kFuture, "feat-ok", "日本 东京"), row(2, 6, kFuture, "feat-ok", "美国 洛杉矶"),
                                             row(3, 5, kFuture, "feat-ok", "日本 大阪"), row(4, 4, kFuture, "feat-ok", "日本 东京湾"),
                                             row(5, 6, kFuture, "feat-ok", "日本 京都")}));
  page.searchField()->setFocus();
  // `type` appends to the text in the field, `erase` deletes its last character, `replace` selects
  // it first so that typing overwrites it, and `showTab` reads the step's text as a tab index.
  enum class Do { type, erase, replace, showTab };
  struct Step {
    Do what;
    const char* text;  // typed, or the tab shown
    std::vector<std::int64_t> rows;  // of the shown tab
    std::array<int, 4> counts;
  };
  const Step steps[] = {
      {Do::type, "日本", {1, 3, 4, 5}, {4, 1, 2, 1}},
      {Do::showTab, "2", {1, 3}, {4, 1, 2, 1}},
      {Do::type, " 东", {1}, {2, 0, 1, 1}},  // narrows the last matches
      {Do::showTab, "3", {4}, {2, 0, 1, 1}},
      {Do::erase, "", {4}, {4, 1, 2, 1}},  // "日本 ": wider again
      {Do::showTab, "1", {5}, {4, 1, 2, 1}},
      {Do::replace, "京", {5}, {3, 1, 1, 1}},  // no extension of "日本 "
      {Do::showTab, "0", {1, 4, 5}, {3, 1, 1, 1}},
      {Do::replace, "美国", {2}, {1, 1, 0, 0}},
      {Do::showTab, "1", {2}, {1, 1, 0, 0}},
      {Do::replace, "日本 大", {}, {1, 0, 1, 0}},
      {Do::showTab, "2", {3}, {1, 0, 1, 0}},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(std::string(step.text) + " " + std::to_string(static_cast<int>(step.what)));
    switch (step.what) {
      case Do::type: typeText(page.searchField(), QString::fromUtf8(step.text)); break;
      case Do::erase: QTest::keyClick(page.searchField(), Qt::Key_Backspace); break;
      case Do::replace:
        page.searchField()->selectAll();
        // Replacing still goes key by key, so "美国" passes through the search for "美" first, and
        // the second key narrows that result.
        typeText(page.searchField(), QString::fromUtf8(step.text));
        break;
      case Do::showTab: {
        const int tab = std::atoi(step.text);
        QTest::mouseClick(page.tabBar(), Qt::LeftButton, {}, page.tabBar()->tabRect(tab).center());
        // Checked without waiting: with a search text the tab changes within the click, as no
        // fetch is involved.
        ASSERT_EQ(page.currentTab(), tab);
        break;
      }
    }
    const int shown = page.currentTab();
    EXPECT_EQ(rowIds(shown), step.rows);
    // Counts are checked for all four tabs after every step, also for those whose rows have not
    // been made for the current text. They must therefore come from the matches and not from the
    // rows of a model.
    for (int tab = 0; tab < 4; ++tab) EXPECT_EQ(page.count(tab), step.counts[static_cast<std::size_t>(tab)]) << tab;
    const QString label = page.countLabel(shown)->text();
    EXPECT_TRUE(label.contains(QStringLiteral(">%1<").arg(step.counts[static_cast<std::size_t>(shown)]))) << label.toStdString();
  }
  settle(50);
  EXPECT_EQ(requestsTo("/purchasedIp/mirel/list"), 0);
}

TEST_F(LineSelectWidgetTest, RefreshReloadsAndClearsTheSearchText) {
  LineSelectWidget& page = open(json::array({row(1, 5, kFuture, "feat-ok", "日本 东京"), row(2, 6, kFuture, "feat-ok", "美国")}));
  typeText(page.searchField(), QStringLiteral("美国"));
  ASSERT_EQ(page.count(0), 1);
  // The new rows all have the default place, which does not contain "美国". A count of 3 at the end
  // thus shows both that the new list is in and that the old search no longer applies.
  answerLines(json::array({row(1, 5, kFuture), row(2, 6, kFuture), row(7, 4, kFuture)}));
  QTest::mouseClick(page.refreshButton(), Qt::LeftButton, {}, QPoint(12, 12));
  // The flag falls within the click itself, so the wait that follows ends with the new load and
  // not with the old state.
  EXPECT_FALSE(main_->linesLoaded());
  ASSERT_TRUE(waitUntil([&] { return main_->linesLoaded(); }));
  settle(20);
  EXPECT_EQ(page.searchField()->text(), QString());
  EXPECT_EQ(main_->lineSelectController().searchInput()->text(), QString());
  EXPECT_EQ(page.count(0), 3);
}

TEST_F(LineSelectWidgetTest, UnverifiedAccountAsksToVerifyAndOpensRegistration) {
  open(json::array({row(1, 5, kFuture)}));
  const QString question = QStringLiteral("账号未实名认证，不可使用代理\n是否前往实名？");
  // Cancel comes first, then the way to registration, so the single entry in `opened_` must stem
  // from the second round.
  for (const char* press : {"取消", "前往实名"}) {
    // The answer holds for one request, so each round sets it anew before its click.
    service().fault(QStringLiteral("/customer/realName"), json{{"kind", "raw"}, {"body", R"({"data":false})"}, {"times", 1}});
    clickRow(lineById(1));
    ASSERT_TRUE(waitUntil([&] { return dialogAsks(question); })) << press;
    if (std::string(press) == "前往实名") window_->screenshot(QStringLiteral("line_page_dialog_real_name"));
    pressDialog(QString::fromUtf8(press));
    EXPECT_FALSE(DialogUtil::isDialogOpen()) << press;
  }
  ASSERT_EQ(opened_.size(), 1);
  EXPECT_TRUE(opened_[0].endsWith(QStringLiteral("/register"))) << opened_[0].toStdString();
  EXPECT_FALSE(main_->selectedLine());
  EXPECT_TRUE(connection_.toggled.empty());
  // The account is tested before the line: an unverified one stops the click, so the line's own
  // check is never sent.
  EXPECT_EQ(requestsTo("/accelerate/mirel/check-ip"), 0);
}

TEST_F(LineSelectWidgetTest, InvalidLineOffersToReloadTheList) {
  open(json::array({row(1, 5, kFuture, "feat-off"), row(2, 5, kFuture)}));
  // Without a feature the check answers false without asking.
  json noFeature = row(3, 5, kFuture);
  // row() always writes a feature, so the key is removed afterwards to get a record without one.
  noFeature.erase("feature");
  answerLines(json::array({row(1, 5, kFuture, "feat-off"), noFeature}));
  main_->lineSelectController().getLineData();
  ASSERT_TRUE(waitUntil([&] { return lineById(3) != nullptr; }));
  service().reset();
  answerLines(json::array({row(1, 5, kFuture, "feat-off"), noFeature}));

  clickRow(lineById(3));
  ASSERT_TRUE(waitUntil([&] { return dialogAsks(QStringLiteral("该线路已失效")); }));
  EXPECT_EQ(requestsTo("/accelerate/mirel/check-ip"), 0);
  pressDialog(QStringLiteral("取消"));
  EXPECT_EQ(requestsTo("/purchasedIp/mirel/list"), 0);

  clickRow(lineById(1));
  ASSERT_TRUE(waitUntil([&] { return dialogAsks(QStringLiteral("该线路已失效")); }));
  window_->screenshot(QStringLiteral("line_page_dialog_invalid_line"));
  QPushButton* refresh = window_->dialogButton(QStringLiteral("刷新线路"));
  ASSERT_TRUE(refresh);
  // Clicked directly and not through pressDialog, which lets events run for a while afterwards. In
  // that time the reload could finish, and the check that the list is no longer loaded would come
  // too late.
  QTest::mouseClick(refresh, Qt::LeftButton);
  EXPECT_FALSE(DialogUtil::isDialogOpen());
  EXPECT_FALSE(main_->linesLoaded());
  ASSERT_TRUE(waitUntil([&] { return main_->linesLoaded(); }));
  EXPECT_EQ(requestsTo("/purchasedIp/mirel/list"), 1);
  EXPECT_TRUE(connection_.toggled.empty());
}

TEST_F(LineSelectWidgetTest, ClickWhileDisconnectedChoosesAndConnectsOrUnchooses) {
  open(json::array({row(1, 5, kFuture), row(2, 5, kFuture + kDay)}));
  // The same record serves all three clicks, as nothing here fetches the list again. The checks
  // compare pointers: the record clicked must itself be the one chosen and handed to the
  // connection.
  const LinePtr first = lineById(1);
  clickRow(first);
  ASSERT_TRUE(waitUntil([&] { return connection_.toggled.size() == 1; }));
  EXPECT_EQ(main_->selectedLine(), first);
  EXPECT_EQ(connection_.toggled[0], first);
  // The chosen line again: unchosen, nothing connects.
  clickRow(first);
  ASSERT_TRUE(waitUntil([&] { return !main_->selectedLine(); }));
  // Time for a connection started by mistake to show up before the count is checked.
  settle(50);
  EXPECT_EQ(connection_.toggled.size(), 1u);
  // And once more: chosen and connecting.
  clickRow(first);
  ASSERT_TRUE(waitUntil([&] { return connection_.toggled.size() == 2; }));
  EXPECT_EQ(main_->selectedLine(), first);
}

TEST_F(LineSelectWidgetTest, ClickWhileConnectedAsksBeforeSwitching) {
  open(json::array({row(1, 5, kFuture), row(2, 5, kFuture + kDay)}));
  const LinePtr first = lineById(1);
  const LinePtr second = lineById(2);
  // Choosing through the controller records no connection, so `toggled` stays empty and the state
  // is set by hand. That isolates the click on the second line as the only cause of what follows.
  main_->setSelectedLine(first);
  connection_.state = ConnectState::connected;
  const QString question = QStringLiteral("是否断开当前线路，连接选中的新线路？");

  clickRow(second);
  ASSERT_TRUE(waitUntil([&] { return dialogAsks(question); }));
  pressDialog(QStringLiteral("取消"));
  EXPECT_EQ(main_->selectedLine(), first);
  EXPECT_TRUE(connection_.switched.empty());

  clickRow(second);
  ASSERT_TRUE(waitUntil([&] { return dialogAsks(question); }));
  window_->screenshot(QStringLiteral("line_page_dialog_switch_line"));
  pressDialog(QStringLiteral("确认"));
  EXPECT_FALSE(DialogUtil::isDialogOpen());
  EXPECT_EQ(main_->selectedLine(), second);
  // A change of line arrives as one switch carrying the new record, and not as a disconnect
  // followed by a connect.
  ASSERT_EQ(connection_.switched.size(), 1u);
  EXPECT_EQ(connection_.switched[0], second);
  EXPECT_TRUE(connection_.toggled.empty());
}

TEST_F(LineSelectWidgetTest, ClickInOtherStatesChecksThenDoesNothing) {
  open(json::array({row(1, 5, kFuture), row(2, 5, kFuture + kDay)}));
  const LinePtr first = lineById(1);
  struct Case {
    ConnectState state;
    std::int64_t clicked;
  };
  // Covers the connected line clicked again, a different line in each state other than connected
  // or disconnected, and the chosen line clicked while it is still connecting.
  const Case cases[] = {{ConnectState::connected, 1}, {ConnectState::connecting, 2}, {ConnectState::closing, 2},
                        {ConnectState::failed, 2},    {ConnectState::connecting, 1}};
  for (const Case& c : cases) {
    main_->setSelectedLine(first);
    connection_.state = c.state;
    // Clears the request count, so that exactly one check per case can be waited for.
    service().reset();
    answerLines(json::array({row(1, 5, kFuture), row(2, 5, kFuture + kDay)}));
    clickRow(lineById(c.clicked));
    // Waiting for the check proves that the click was handled. Otherwise the checks below, which
    // all expect nothing to happen, would pass before it had any effect.
    ASSERT_TRUE(waitUntil([&] { return requestsTo("/accelerate/mirel/check-ip") == 1; }));
    settle(100);
    EXPECT_FALSE(DialogUtil::isDialogOpen());
    EXPECT_EQ(main_->selectedLine(), first);
    EXPECT_TRUE(connection_.toggled.empty());
    EXPECT_TRUE(connection_.switched.empty());
  }
}

TEST_F(LineSelectWidgetTest, OddRecordsStillRender) {
  json missing = json::array();
  missing.push_back(json::object());                                        // every field absent
  missing.push_back({{"cbiId", 2}, {"endTime", 9'000'000'000'000'000'000LL}});  // beyond any date
  missing.push_back({{"cbiId", 3}, {"type", 9}, {"ip", std::string(500, '9')}});  // unknown kind, long text
  missing.push_back({{"cbiId", 4}, {"endTime", -9'000'000'000'000'000'000LL}});
  LineSelectWidget& page = open(missing);
  EXPECT_EQ(page.count(0), 4);
  // None of the four has kind 4, 5 or 6, so they appear under the first tab alone.
  EXPECT_EQ(page.count(1) + page.count(2) + page.count(3), 0);
  // Grabbing the window forces every visible row to be painted, which is where an impossible date
  // or a 500-character address would do harm. The picture's content is not checked.
  const QImage shot = window_->window.grab().toImage();
  EXPECT_FALSE(shot.isNull());
}

TEST_F(LineSelectWidgetTest, ClickInAScrolledListShowsTheChosenLineWhereItWent) {
  json lines = json::array();
  for (int id = 1; id <= 30; ++id) lines.push_back(row(id, 5, kFuture + id * kDay));
  LineSelectWidget& page = open(lines);
  LineListView* view = page.listView(0);
  LineListModel* rows = page.model(0);
  view->scrollToBottom();
  settle(20);
  ASSERT_GT(view->verticalScrollBar()->value(), 0);
  const LinePtr clicked = lineById(27);
  // A real click on the row as it shows near the bottom.
  const QRect before = view->visualRect(rows->index(26));
  ASSERT_TRUE(view->viewport()->rect().contains(before.center()));
  // clickRow would scroll first and change the position under test, so the click is sent directly.
  // The timer is started by hand after it, to keep the later clickRow from making a double click.
  QTest::mouseClick(view->viewport(), Qt::LeftButton, {}, before.center());
  lastClick_.start();
  ASSERT_TRUE(waitUntil([&] { return connection_.toggled.size() == 1; }));
  EXPECT_EQ(main_->selectedLine(), clicked);
  ASSERT_EQ(rows->lineAt(0), clicked) << "the chosen line is listed first";
  EXPECT_TRUE(rows->isChosen(0));
  // The list followed it to the top: its row is in view, whole.
  const QRect chosenRow = view->visualRect(rows->index(0));
  // A row's rectangle includes the gap below it. The gap is taken off, so the check asks for the
  // visible part of the row and not for the empty strip under it.
  EXPECT_TRUE(view->viewport()->rect().contains(chosenRow.adjusted(0, 0, 0, -LineRowDelegate::kRowGap)))
      << chosenRow.top() << " in " << view->viewport()->height();
  QDir().mkpath(QStringLiteral(MIREL_SCREENS_DIR));
  window_->screenshot(QStringLiteral("line_page_chosen_after_click_in_scrolled_list"));

  // Unchosen again, the line goes back to its place far below: the list goes with it.
  clickRow(clicked);
  ASSERT_TRUE(waitUntil([&] { return !main_->selectedLine(); }));
  ASSERT_EQ(rows->lineAt(26), clicked);
  // Touching the viewport is enough here: the list must follow the line down, but the row may be
  // partly cut off.
  EXPECT_TRUE(view->visualRect(rows->index(26)).intersects(view->viewport()->rect()));
}

TEST_F(LineSelectWidgetTest, HostileRecordsShowWhatTheyLackAndAreNotConnected) {
  json lines = json::array();
  lines.push_back(json::object());                                                            // no field at all
  lines.push_back({{"cbiId", 2}, {"ip", "10.0.0.2"}, {"port", 0}, {"endTime", kFuture}});     // port 0
  lines.push_back({{"cbiId", 3}, {"ip", "10.0.0.3"}, {"port", -1}, {"endTime", kFuture}});    // negative port
  lines.push_back({{"cbiId", 4}, {"ip", "10.0.0.4"}, {"port", 70000}, {"endTime", kFuture}}); // above 65535
  lines.push_back({{"cbiId", 5}, {"port", 1080}, {"endTime", kFuture}});                      // no address
  lines.push_back({{"cbiId", 6}, {"ip", "10.0.0.6"}, {"port", 1080}});                        // no expiry
  lines.push_back(row(7, 5, kFuture + kDay));                                                 // a good line
  LineSelectWidget& page = open(lines);
  ToastLoadingUtil::setPresenter(&presenter_);
  ASSERT_EQ(page.count(0), 7);
  struct Case {
    std::optional<std::int64_t> id;
    const char* shown;   // the row's address text
    const char* toast;   // what a click says
  };
  const Case cases[] = {
      {std::nullopt, "无地址", "该线路缺少地址，无法连接"},
      {2, "10.0.0.2", "该线路端口无效，无法连接"},
      {3, "10.0.0.3", "该线路端口无效，无法连接"},
      {4, "10.0.0.4", "该线路端口无效，无法连接"},
      {5, "无地址", "该线路缺少地址，无法连接"},
      {6, "10.0.0.6:1080", "该线路缺少有效的到期时间，无法连接"},
  };
  LineListModel* rows = page.model(0);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.shown);
    LinePtr line;
    for (const LinePtr& l : main_->lines())
      if (l->cbiId == c.id) line = l;
    ASSERT_TRUE(line);
    int at = -1;
    for (int r = 0; r < rows->rowCount(); ++r)
      if (rows->lineAt(r) == line) at = r;
    ASSERT_GE(at, 0);
    EXPECT_TRUE(rows->data(rows->index(at), Qt::DisplayRole).toString().startsWith(QString::fromUtf8(c.shown) + ' '))
        << rows->data(rows->index(at), Qt::DisplayRole).toString().toStdString();
    presenter_.toasts.clear();
    service().reset();
    answerLines(lines);
    clickRow(line);
    ASSERT_TRUE(waitUntil([&] { return !presenter_.toasts.empty(); }));
    EXPECT_EQ(presenter_.toasts[0].text, QString::fromUtf8(c.toast));
    EXPECT_EQ(presenter_.toasts[0].type, ToastType::error);
    // A second toast or a late request would appear in this pause, so the size and the request
    // count are checked after it.
    settle(50);
    EXPECT_EQ(presenter_.toasts.size(), 1u);
    EXPECT_EQ(requestsTo("/customer/realName"), 0) << "nothing is asked about such a line";
    EXPECT_EQ(main_->selectedLine(), nullptr);
  }
  EXPECT_TRUE(connection_.toggled.empty());
  window_->screenshot(QStringLiteral("line_page_hostile_records"));
  // The good line still connects.
  clickRow(lineById(7));
  ASSERT_TRUE(waitUntil([&] { return connection_.toggled.size() == 1; }));
}

TEST_F(LineSelectWidgetTest, LinesSharingACbiIdMarkOneRow) {
  LineInfo stored;
  stored.cbiId = 2;
  storeLastConnectedLine(&stored);
  LineSelectWidget& page = open(json::array({row(1, 5, kFuture), row(2, 5, kFuture + kDay), row(2, 5, kFuture + 2 * kDay),
                                             row(2, 6, kFuture + 3 * kDay)}));
  auto marked = [&](int tab) {
    std::vector<int> out;
    for (int r = 0; r < page.model(tab)->rowCount(); ++r)
      if (page.model(tab)->isChosen(r)) out.push_back(r);
    return out;
  };
  // The restored record is another one: the first row of its "cbiId" is marked, only that.
  EXPECT_EQ(marked(0), (std::vector<int>{1}));
  // Chosen by a click: that record, first, alone.
  LinePtr third;
  // Three records share the id 2, so the expiry is needed to tell them apart; lineById(2) would
  // return the first.
  for (const LinePtr& l : main_->lines())
    if (l->cbiId == 2 && l->endTime == kFuture + 2 * kDay) third = l;
  ASSERT_TRUE(third);
  clickRow(third);
  ASSERT_TRUE(waitUntil([&] { return main_->selectedLine() == third; }));
  EXPECT_EQ(page.model(0)->lineAt(0), third);
  EXPECT_EQ(marked(0), (std::vector<int>{0}));
  // A chosen line without a "cbiId" marks no other line without one.
  main_->setSelectedLine(makeLine(json{{"ip", "10.9.9.9"}}));
  EXPECT_EQ(marked(0), (std::vector<int>{}));
}

TEST_F(LineSelectWidgetTest, HugeListScrollsByWheelWithoutAScrollBar) {
  json lines = json::array();
  // Kinds 4, 5 and 6 take turns, and expiries rise by a millisecond per row.
  for (int i = 0; i < 10000; ++i) lines.push_back(row(i, 4 + i % 3, kFuture + i));
  // A big answer takes a while in a debug build on a busy machine.
  http::HttpSettings settings = testSettings(service().baseUrl());
  // The timeouts are raised before open(), whose own wait of 30 s is longer still, so a slow
  // answer is not mistaken for a failed load.
  settings.connectTimeout = std::chrono::milliseconds(20000);
  settings.receiveTimeout = std::chrono::milliseconds(20000);
  http::applySettingsForTests(settings);
  LineSelectWidget& page = open(lines, 30000);
  EXPECT_EQ(page.count(0), 10000);
  LineListView* view = page.listView(0);
  EXPECT_FALSE(view->verticalScrollBar()->isVisible());
  // Uniform sizes let Qt measure one row and reuse its height, instead of asking for all 10000
  // during layout.
  EXPECT_TRUE(view->uniformItemSizes());

  const QPoint at = view->viewport()->rect().center();
  // One wheel notch downwards: Qt counts 120 per notch, and negative values scroll down. The pixel
  // delta is empty, as with an ordinary mouse, so the list moves by its own fixed step.
  QWheelEvent notch(at, view->viewport()->mapToGlobal(at), QPoint(), QPoint(0, -120), Qt::NoButton, Qt::NoModifier,
                    Qt::NoScrollPhase, false);
  QCoreApplication::sendEvent(view->viewport(), &notch);
  EXPECT_EQ(view->verticalScrollBar()->value(), LineListView::kWheelStep);
  // A touchpad's pixel steps are followed as they come.
  QWheelEvent pad(at, view->viewport()->mapToGlobal(at), QPoint(0, -7), QPoint(0, -10), Qt::NoButton, Qt::NoModifier,
                  Qt::ScrollUpdate, false);
  QCoreApplication::sendEvent(view->viewport(), &pad);
  EXPECT_EQ(view->verticalScrollBar()->value(), LineListView::kWheelStep + 7);

  // With animations on, a notch glides to its place.
  Animation::setEnabled(true);
  QCoreApplication::sendEvent(view->viewport(), &notch);
  // The target is final as soon as the event is handled, while the scroll bar still moves towards
  // it. It adds up from the step, the 7 pixels and a second step.
  EXPECT_EQ(view->scrollTarget(), 2 * LineListView::kWheelStep + 7);
  ASSERT_TRUE(waitUntil([&] { return view->verticalScrollBar()->value() == 2 * LineListView::kWheelStep + 7; }, 10000));
  Animation::setEnabled(false);
}

// ----- latency -----

// The page's order written the plain way: the lines of the tab, stably sorted by expiry, with
// the chosen record itself moved to the front.
std::vector<LinePtr> plainPageOrder(const LineList& lines, int tab, const LinePtr& chosen) {
  // The expected order the model is compared with, so it must stay independent of splitByTab and
  // LineListModel. The sort has to be stable, since lines with equal expiry keep the service's
  // order.
  std::vector<LinePtr> out;
  for (const LinePtr& line : lines)
    if (lineInTab(*line, tab)) out.push_back(line);
  std::stable_sort(out.begin(), out.end(), endsEarlier);
  auto it = std::find(out.begin(), out.end(), chosen);
  // Rotating the range up to and including the chosen line moves it to the front and leaves the
  // rest in order: a, b, c, d with c chosen becomes c, a, b, d. The search is by pointer, so
  // another record with the same "cbiId" moves nothing.
  if (chosen && it != out.end()) std::rotate(out.begin(), it, it + 1);
  return out;
}

TEST(LinePageOrder, RowsFollowThePlainOrderForEveryTabAndChoice) {
  auto make = [](std::int64_t id, std::optional<std::int64_t> type, std::optional<std::int64_t> end) {
    auto line = std::make_shared<LineInfo>();
    line->cbiId = id;
    line->type = type;
    line->endTime = end;
    return LinePtr(line);
  };
  struct Case {
    const char* name;
    LineList lines;
    int chosen;  // index into lines; -1 none; -2 a different record with the first line's "cbiId"
  };
  const LineList mixed{make(1, 5, 30), make(2, 6, std::nullopt), make(3, 4, 10), make(4, 5, 10),
                       make(5, 7, 20), make(6, std::nullopt, 5),  make(7, 6, 40), make(8, 4, std::nullopt)};
  LineList sorted = mixed;
  sortByEndTime(sorted);
  LineList many;
  for (int i = 0; i < 500; ++i) many.push_back(make(i, 4 + i % 4, (i * 7919) % 97));
  // The service sends a "cbiId" more than once.
  const LineList twins{make(1, 5, 30), make(2, 5, 10), make(1, 5, 20), make(1, 6, 5)};
  const Case cases[] = {
      {"empty", {}, -1},
      {"unsorted, nothing chosen", mixed, -1},
      {"unsorted, chosen without expiry", mixed, 1},
      {"unsorted, chosen of unknown kind", mixed, 4},
      {"sorted, chosen first already", sorted, 0},
      {"sorted, chosen last", sorted, 7},
      {"equal record that is not the chosen one", sorted, -2},
      {"many with ties, chosen in the middle", many, 250},
      {"twins, one of them chosen", twins, 2},
      {"twins, another record of theirs chosen", twins, -2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LinePtr chosen;
    if (c.chosen >= 0) chosen = c.lines[c.chosen];
    // Makes a new record with the first line's id, so it matches by "cbiId" but never by pointer.
    // A case with -2 needs at least one line.
    if (c.chosen == -2) chosen = make(c.lines[0]->cbiId.value_or(0), 5, 1);
    const TabLines tabs = splitByTab(c.lines);
    for (int tab = 0; tab < kLineTabCount; ++tab) {
      SCOPED_TRACE(tab);
      LineListModel model;
      model.setLines(tabs[static_cast<std::size_t>(tab)], chosen);
      const std::vector<LinePtr> expected = plainPageOrder(c.lines, tab, chosen);
      ASSERT_EQ(model.rowCount(), static_cast<int>(expected.size()));
      // One row marked: the record itself when listed, else the first one of its "cbiId".
      int marked = -1;
      // The record itself is looked for through the whole list before any match by id is tried. In
      // a single pass, an earlier line with the same id could take the mark from it.
      for (int r = 0; r < static_cast<int>(expected.size()) && chosen && marked < 0; ++r)
        if (expected[static_cast<std::size_t>(r)] == chosen) marked = r;
      for (int r = 0; r < static_cast<int>(expected.size()) && chosen && chosen->cbiId && marked < 0; ++r)
        if (expected[static_cast<std::size_t>(r)]->cbiId == chosen->cbiId) marked = r;
      for (int r = 0; r < model.rowCount(); ++r) {
        EXPECT_EQ(model.lineAt(r), expected[static_cast<std::size_t>(r)]) << "row " << r;
        EXPECT_EQ(model.isChosen(r), r == marked) << "row " << r;
      }
    }
  }
}

TEST(LineLatencyColor, GreenThenAmberAbove200ThenRedAbove500AndForFailures) {
  using Kind = LineLatencyResult::Kind;
  const struct {
    // Both limits belong to the better colour: 200 is still green and 500 still amber. The
    // failures carry 0 ms, which would be green if measured, so the kind must be looked at before
    // the time.
    Kind kind;
    int ms;
    QRgb color;
  } cases[] = {
      {Kind::measured, 0, 0xFF0EAA39},   {Kind::measured, 200, 0xFF0EAA39}, {Kind::measured, 201, 0xFFFF7D00},
      {Kind::measured, 500, 0xFFFF7D00}, {Kind::measured, 501, 0xFFF53F3F}, {Kind::timedOut, 0, 0xFFF53F3F},
      {Kind::failed, 0, 0xFFF53F3F},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ms);
    LineLatencyResult result;
    result.kind = c.kind;
    result.ms = c.ms;
    EXPECT_EQ(latencyColor(result), c.color);
  }
}

TEST(LineLatencyText, MillisecondsOrLessThanOneAndTheFailures) {
  using Kind = LineLatencyResult::Kind;
  const struct {
    // 0 ms reads "<1 ms" only for a measured result; the two failures also carry 0 and must show
    // their own words.
    Kind kind;
    int ms;
    const char* text;
  } cases[] = {
      {Kind::measured, 0, "<1 ms"}, {Kind::measured, 1, "1 ms"},   {Kind::measured, 734, "734 ms"},
      {Kind::timedOut, 0, "超时"},  {Kind::failed, 0, "失败"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    LineLatencyResult result;
    result.kind = c.kind;
    result.ms = c.ms;
    EXPECT_EQ(LineLatency::text(result), QString::fromUtf8(c.text));
  }
}

// Lines on a loopback server of the test's own that counts the probes it sees and never
// answers; each line its own endpoint (its own user name).
json probedRow(int id, int port) {
  // The expiry grows with the id, so the rows come out in id order and row r holds line r + 1. The
  // address, port and account from row() are then overwritten.
  json r = row(id, 5, kFuture + id);
  r["ip"] = "127.0.0.1";
  r["port"] = port;
  r["account"] = "user" + std::to_string(id);
  return r;
}

// Adds real probes to the page. They are off outside these tests, so the switch is set after the
// base set-up and cleared again before the page is taken down.
class LineLatencyRows : public LineSelectWidgetTest {
 protected:
  void SetUp() override {
    LineSelectWidgetTest::SetUp();
    LineLatency::setProbesAllowed(true);
  }
  void TearDown() override {
    LineLatency::setProbesAllowed(false);
    LineSelectWidgetTest::TearDown();
  }
  // Opens the page with `count` lines on the counting server; probes give up after 400 ms.
  LineSelectWidget& openProbed(int count) {
    json lines = json::array();
    for (int id = 1; id <= count; ++id) lines.push_back(probedRow(id, server_.port()));
    LineSelectWidget& page = open(lines);
    // The measuring object belongs to the controller's line part and exists only once open() has
    // run, which is why target and timeout are set here and not in SetUp.
    LineLatency& latency = main_->lineSelectController().latency();
    latency.setTarget({QStringLiteral("127.0.0.1"), target_.port()});
    latency.setTimeoutMs(400);
    return page;
  }
  QString latencyOf(int row) {
    // Asks the list's own delegate, so the tests see the text meant for the row. It is empty while
    // a line has no result.
    auto* delegate = qobject_cast<LineRowDelegate*>(widget_->listView(0)->itemDelegate());
    return delegate->latencyText(*widget_->model(0)->lineAt(row));
  }
  // Rows the list shows now, by the view's own geometry.
  std::vector<int> rowsShown() {
    LineListView* view = widget_->listView(0);
    std::vector<int> rows;
    // A row counts as shown even when only part of it is inside the viewport.
    for (int r = 0; r < widget_->model(0)->rowCount(); ++r)
      if (view->visualRect(widget_->model(0)->index(r)).intersects(view->viewport()->rect())) rows.push_back(r);
    return rows;
  }

  // The proxy the rows point at. It counts connections in total, open now and at the peak, and
  // these numbers are what the tests reason with.
  testing::CountingListener server_;
  socks5::testing::SilentListener target_;
};

TEST_F(LineLatencyRows, OnlyRowsOnScreenAreProbedAndTheRowsNeverWaitForThem) {
  LineSelectWidget& page = openProbed(40);
  const std::vector<int> shown = rowsShown();
  ASSERT_FALSE(shown.empty());
  // Some rows must be off screen, or the later comparison of probes with visible rows would say
  // nothing.
  ASSERT_LT(shown.size(), 40u);
  // The rows are there at once, before any probe has answered.
  EXPECT_EQ(page.model(0)->rowCount(), 40);
  EXPECT_EQ(latencyOf(shown.front()), QString());
  ASSERT_TRUE(waitUntil([&] {
    return std::all_of(shown.begin(), shown.end(), [&](int r) { return latencyOf(r) == QStringLiteral("超时"); });
  }, 5000));
  // Probes still running could add connections, so the count is compared only once none are left.
  ASSERT_TRUE(waitUntil([&] { return main_->lineSelectController().latency().running() == 0; }, 3000));
  EXPECT_EQ(server_.accepted(), static_cast<int>(shown.size())) << "only the rows on screen are probed";
  EXPECT_EQ(latencyOf(39), QString());
  window_->screenshot(QStringLiteral("line_page_latency"));

  // Scrolled to the end: once the list rests, the rows now on screen are measured.
  page.listView(0)->scrollToBottom();
  const std::vector<int> end = rowsShown();
  ASSERT_EQ(end.back(), 39);
  ASSERT_TRUE(waitUntil([&] {
    return std::all_of(end.begin(), end.end(), [&](int r) { return latencyOf(r) == QStringLiteral("超时"); });
  }, 5000));
  // An upper bound, as a row visible both before and after the scroll already has its result and
  // needs no second probe.
  EXPECT_LE(server_.accepted(), static_cast<int>(shown.size() + end.size()));
  EXPECT_LE(server_.peak(), LineLatency::kMaxConcurrent);
}

TEST_F(LineLatencyRows, TheChosenLineIsMeasuredOffScreenAndARefreshMeasuresAgain) {
  LineSelectWidget& page = openProbed(30);
  // A restored chosen line not in the list (another record of line 30, far below the rows
  // on screen) is measured too.
  const LinePtr chosen = makeLine(probedRow(30, server_.port()));
  main_->setSelectedLine(chosen);
  LineLatency& latency = main_->lineSelectController().latency();
  ASSERT_TRUE(waitUntil([&] { return latency.result(*chosen).has_value(); }, 5000));
  // Lets the running probes finish, so that `measured` is a steady baseline for the comparison
  // after the refresh.
  ASSERT_TRUE(waitUntil([&] { return latency.running() == 0; }, 3000));
  const int measured = server_.accepted();

  // A refresh brings a new list: the old results go, the rows on screen are measured anew.
  page.refreshButton()->setFocus();
  QTest::mouseClick(page.refreshButton(), Qt::LeftButton);
  ASSERT_TRUE(waitUntil([&] { return main_->linesLoaded(); }));
  EXPECT_EQ(latencyOf(0), QString());
  ASSERT_TRUE(waitUntil([&] { return latencyOf(0) == QStringLiteral("超时"); }, 5000));
  // The text alone could come from a kept result; more connections than before show that the rows
  // were probed again.
  EXPECT_GT(server_.accepted(), measured);
}

TEST_F(LineLatencyRows, ALogoutDropsWhatProbesUnderWayFind) {
  openProbed(5);
  LineLatency& latency = main_->lineSelectController().latency();
  latency.setTimeoutMs(800);
  // At least one connection must be open when the logout comes, otherwise no probe would be under
  // way whose result could be dropped. The longer timeout above leaves room for that.
  ASSERT_TRUE(waitUntil([&] { return server_.open() > 0; }, 3000));
  main_->clearLine();
  ASSERT_TRUE(waitUntil([&] { return latency.running() == 0; }, 3000));
  settle(50);
  // The records are built anew from the same data, so the question does not depend on whether the
  // list still holds the lines after the logout.
  for (int id = 1; id <= 5; ++id) EXPECT_FALSE(latency.result(*makeLine(probedRow(id, server_.port())))) << id;
}

}  // namespace
}  // namespace mirel
