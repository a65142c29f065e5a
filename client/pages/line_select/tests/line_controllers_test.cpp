// The main controller and the line list controller against the stand-in service.
#include "models/stored_line.h"
#include "recording_connection.h"
#include "pages/line_select/line_connection.h"
#include "pages/line_select/line_select_controller.h"
#include "pages/main/main_controller.h"
#include "services/accelerate_service.h"
#include "services/user_service.h"
#include "test_support.h"
#include "utils/logger.h"

#include <QSignalSpy>
#include <QThreadPool>

#include <future>

#include <QDateTime>

#include <gtest/gtest.h>

namespace mirel {
namespace {

using nlohmann::json;
using testing::settle;
using testing::waitUntil;

class LineControllersTest : public testing::ServiceTest {
 protected:
  void SetUp() override {
    ServiceTest::SetUp();
    // The controllers' requests need a session. Opening it comes before the reset, so whatever it
    // leaves in the request record is not counted.
    UserService::to().setToken(service().openSession(QStringLiteral("13900000001")));
    service().reset();  // count only the requests of the test itself
    // The connection is a member of the fixture, so the locator must not delete it.
    ServiceLocator::putUnowned<LineConnection>(&connection_);
  }
  void TearDown() override {
    // The controller goes first, while the service and the connection it uses still exist.
    main_.reset();
    // A test's log sink may refer to its local variables. A failed ASSERT leaves the test before
    // it removes the sink, so it is removed here too.
    log.setSink({});
    ServiceTest::TearDown();
  }

  // Compares the whole path after the "/client" prefix, so "/local/mirel/ip" does not count
  // requests for "/local/mirel/region".
  int requestsTo(const char* path) {
    int n = 0;
    for (const auto& r : service().requests())
      if (r.value("path", "") == std::string("/client") + path) ++n;
    return n;
  }

  // Has the list request answered with `body` exactly as written, which allows malformed answers
  // as well. Tests pass 1 for `times` when the answer is meant for a single fetch.
  void answerLines(const std::string& body, int times = -1) {
    service().fault(QStringLiteral("/purchasedIp/mirel/list"), json{{"kind", "raw"}, {"body", body}, {"times", times}});
  }

  // A main controller started as "/main" starts it, with its first fetch answered.
  MainController& startMain(int ms = 5000, std::vector<MainController::PageControllerMaker> pages = {}) {
    main_ = std::make_unique<MainController>();
    // The makers have to be in place before onInit, which is what gets the page controllers made.
    main_->setPageControllers(std::move(pages));
    bool done = false;
    main_->onInit([&] { done = true; });
    // EXPECT instead of ASSERT, because a fatal assertion cannot be used in a function that
    // returns a value.
    EXPECT_TRUE(waitUntil([&] { return done; }, ms));
    return *main_;
  }

  RecordingConnection connection_;
  std::unique_ptr<MainController> main_;
};

TEST_F(LineControllersTest, StartListsTheLinesSortedAndAsksAddressThenRegionOnce) {
  answerLines(R"({"data":[{"cbiId":1,"endTime":4102444800300},{"cbiId":2},{"cbiId":3,"endTime":4102444800100}]})");
  QSignalSpy loaded(&*(main_ = std::make_unique<MainController>()), &MainController::linesLoadedChanged);
  bool done = false;
  main_->onInit([&] { done = true; });
  ASSERT_TRUE(waitUntil([&] { return done; }));
  // Lines are ordered by end time, the earliest first and those without one last: 3 ends at
  // ...100, 1 at ...300 and 2 has no end, which gives 3, 1, 2.
  ASSERT_EQ(main_->lines().size(), 3);
  EXPECT_EQ(main_->lines()[0]->cbiId, 3);
  EXPECT_EQ(main_->lines()[1]->cbiId, 1);
  EXPECT_EQ(main_->lines()[2]->cbiId, 2);
  EXPECT_TRUE(main_->linesLoaded());
  // The list and the full list are the same records.
  EXPECT_EQ(main_->lineSelectController().allLines()[0].get(), main_->lines()[0].get());

  // The region is asked for with the address from the first answer, so both requests are through
  // once the region is there.
  ASSERT_TRUE(waitUntil([&] { return main_->ipRegion() == QStringLiteral("美国 洛杉矶"); }));
  EXPECT_EQ(main_->ipAddress(), QStringLiteral("198.51.100.7"));
  // Gives a surplus request time to show up before the counts are checked.
  settle(100);
  EXPECT_EQ(requestsTo("/local/mirel/ip"), 1);
  EXPECT_EQ(requestsTo("/local/mirel/region"), 1);
  for (const auto& r : service().requests())
    if (r["path"] == "/client/local/mirel/region") {
      EXPECT_EQ(r["query"]["ip"], "198.51.100.7");
    }
}

TEST_F(LineControllersTest, OnlyLinesInForceAreListed) {
  // Read before the fetch, so the row ending at now - 1 has expired by the time the list is
  // filtered, while the one ending in an hour stays in force even on a slow run.
  const std::int64_t now = QDateTime::currentMSecsSinceEpoch();
  const std::int64_t hour = 3'600'000;
  // An expired line ends first, so the service's order would list it at the top.
  struct Row {
    std::int64_t id;
    std::optional<std::int64_t> end;
    bool listed;
  };
  const Row rows[] = {
      {1, now - hour, false},                       // expired an hour ago
      {2, now + hour, true},                        // in force
      {3, -62'135'596'800'000LL, false},            // "1-01-01": long gone
      {4, std::nullopt, true},                      // no expiry: listed, marked as unusable
      {5, 9'000'000'000'000'000'000LL, true},       // beyond any date: likewise
      {6, now - 1, false},                          // expired just now
  };
  json lines = json::array();
  for (const Row& r : rows) {
    json line{{"cbiId", r.id}, {"ip", "10.0.0.1"}, {"port", 1080}};
    // A row without an end leaves the field out altogether.
    if (r.end) line["endTime"] = *r.end;
    lines.push_back(line);
  }
  answerLines(json{{"data", lines}}.dump());
  main_ = std::make_unique<MainController>();
  bool done = false;
  main_->onInit([&] { done = true; });
  ASSERT_TRUE(waitUntil([&] { return done; }));
  std::vector<std::int64_t> shown;
  for (const LinePtr& l : main_->lines()) shown.push_back(l->cbiId.value_or(-1));
  // Rows 1, 3 and 6 have expired. The rest are ordered by end time: 2 in an hour, 5 far in the
  // future, then 4, which has none.
  EXPECT_EQ(shown, (std::vector<std::int64_t>{2, 5, 4}));
  EXPECT_EQ(main_->lineSelectController().allLines().size(), 3);
  // A search works on the lines in force only.
  main_->lineSelectController().searchInput()->setText(QStringLiteral("10.0"));
  main_->lineSelectController().onLineSearch();
  // All six rows have an address containing "10.0", so an expired line let back in by the search
  // would raise this number above three.
  EXPECT_EQ(main_->lines().size(), 3);
}

// Each case first loads one good line, so that the empty list afterwards is shown to come from the
// bad answer and not from the start.
TEST_F(LineControllersTest, UnusableListDataEndsLoadedWithNoLinesAndLogsTheCause) {
  struct Case {
    const char* name;
    std::string body;
  };
  // Two cases hold a usable row beside a bad one. A single bad row rejects the whole list, so the
  // usable one is not shown either.
  const Case cases[] = {
      {"object instead of list", R"({"data":{"cbiId":1}})"},
      {"one row with a text port", R"({"data":[{"cbiId":1,"port":1080},{"cbiId":2,"port":"1080"}]})"},
      {"a row that is a number", R"({"data":[{"cbiId":1},5]})"},
      {"not JSON at all", "<html>"},
      {"data null", R"({"data":null,"message":"x"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    answerLines(R"({"data":[{"cbiId":9}]})", 1);
    MainController& main = startMain();
    ASSERT_EQ(main.lines().size(), 1);

    QStringList logged;
    log.setSink([&](const QString& line) { logged << line; });
    answerLines(c.body, 1);
    // Cleared so that the check for true below proves that the failed fetch itself ended the
    // loading state.
    main.setLinesLoaded(false);
    bool done = false;
    main.lineSelectController().getLineData([&](const LineList&) { done = true; });
    ASSERT_TRUE(waitUntil([&] { return done; }));
    EXPECT_TRUE(main.lines().isEmpty());
    EXPECT_TRUE(main.lineSelectController().allLines().isEmpty());
    EXPECT_TRUE(main.linesLoaded());
    // The other three bodies are valid JSON whose data cannot be decoded as lines, and they must
    // log this rejection exactly once.
    if (std::string(c.name) != "data null" && std::string(c.name) != "not JSON at all") {
      EXPECT_EQ(logged.filter(QStringLiteral("ERROR line list rejected")).size(), 1) << logged.join('\n').toStdString();
    }
    // The sink refers to `logged`, which ends with this round of the loop.
    log.setSink({});
    main_.reset();
  }
}

TEST_F(LineControllersTest, HugeListIsDecodedWhole) {
  json lines = json::array();
  // End times fall as the ids rise, so sorting has to turn the list round: id 19999 ends at +1 and
  // comes first, id 0 ends at +20000 and comes last.
  for (int i = 0; i < 20000; ++i)
    lines.push_back({{"cbiId", i}, {"ip", "10.0.0.1"}, {"port", 1000 + i % 5000}, {"endTime", 4'102'444'800'000LL + 20000 - i}, {"type", 4 + i % 3}});
  answerLines(json{{"data", lines}}.dump());
  // A big answer takes a while in a debug build on a busy machine.
  http::HttpSettings settings = testSettings(service().baseUrl());
  settings.connectTimeout = std::chrono::milliseconds(20000);
  settings.receiveTimeout = std::chrono::milliseconds(20000);
  http::applySettingsForTests(settings);
  // Waits longer than the 20 second timeouts above, so that a request running into them still ends
  // within the wait.
  MainController& main = startMain(30000);
  // Puts the text of an error shown to the user into the test output, which explains a wrong size
  // below.
  for (const auto& toast : presenter_.toasts) ADD_FAILURE() << toast.text.toStdString();
  ASSERT_EQ(main.lines().size(), 20000);
  EXPECT_EQ(main.lines().front()->cbiId, 19999);
  EXPECT_EQ(main.lines().back()->cbiId, 0);
}

TEST_F(LineControllersTest, SearchFiltersWithoutRequestAndFetchShowsTheFullListAgain) {
  answerLines(R"({"data":[{"cbiId":1,"addressStr":"日本 东京","ip":"10.1.2.3","endTime":4102444800001},
                          {"cbiId":2,"addressStr":"美国","ip":"8.8.8.8","endTime":4102444800002}]})");
  MainController& main = startMain();
  LineSelectController& lines = main.lineSelectController();
  // The answer is set again after the reset, so that the later fetch gets the same two lines.
  service().reset();
  answerLines(R"({"data":[{"cbiId":1,"addressStr":"日本 东京","ip":"10.1.2.3","endTime":4102444800001},
                          {"cbiId":2,"addressStr":"美国","ip":"8.8.8.8","endTime":4102444800002}]})");

  lines.searchInput()->setText("1.2");
  lines.onLineSearch();
  ASSERT_EQ(main.lines().size(), 1);
  EXPECT_EQ(main.lines()[0]->cbiId, 1);
  lines.searchInput()->setText("");
  lines.onLineSearch();
  EXPECT_EQ(main.lines().size(), 2);
  // A wrongly sent request would need a moment to arrive, so the zero is checked after a pause.
  settle(50);
  EXPECT_EQ(requestsTo("/purchasedIp/mirel/list"), 0);

  // A fetch puts the full list in place whatever the search field holds.
  lines.searchInput()->setText("美国");
  lines.onLineSearch();
  ASSERT_EQ(main.lines().size(), 1);
  bool done = false;
  lines.getLineData([&](const LineList&) { done = true; });
  ASSERT_TRUE(waitUntil([&] { return done; }));
  EXPECT_EQ(main.lines().size(), 2);
  // The fetch leaves the text alone even though the list no longer matches it; a caller that wants
  // an empty field has to clear it, as the page's refresh does.
  EXPECT_EQ(lines.searchInput()->text(), QStringLiteral("美国"));
}

// Each keystroke's lists, however the text grew or shrank, are those of a search from scratch:
// the matches of the fetched list in its order, split by kind.
TEST_F(LineControllersTest, EveryKeystrokeListsWhatASearchFromScratchFinds) {
  json rows = json::array();
  const char* places[] = {"日本 东京", "日本 大阪", "美国 洛杉矶", "东京湾"};
  // 37 and 60 have no common factor, so (i * 37) % 60 gives sixty different end times in mixed
  // order: ids 0, 1 and 2 get 0, 37 and 14. No two lines tie, and the expected order is definite.
  for (int i = 0; i < 60; ++i)
    rows.push_back({{"cbiId", i}, {"addressStr", places[i % 4]}, {"ip", "10.0." + std::to_string(i % 7) + "." + std::to_string(i)},
                    {"type", 4 + i % 4}, {"endTime", 4'102'444'800'000LL + (i * 37) % 60}});
  answerLines(json{{"data", rows}}.dump());
  MainController& main = startMain();
  LineSelectController& lines = main.lineSelectController();
  ASSERT_EQ(lines.allLines().size(), 60);
  const QString typed[] = {"1", "10", "10.", "10.0.3", "10.0.3.1", "10.0", "东", "东京", "日本 东京", "东京", "", "京",
                           "京湾", "洛", "X", "", "0.1", "0.12"};
  int first = 0;
  for (const QString& text : typed) {
    SCOPED_TRACE(text.toStdString());
    lines.searchInput()->setText(text);
    lines.onLineSearch();
    // Worked out from the full list for each text, so it cannot carry over a mistake from the
    // keystroke before.
    const LineList expected = filterLines(lines.allLines(), text);
    const TabLines tabs = splitByTab(expected);
    // The counts before any tab's list is made, then the lists starting from another tab each
    // time (the shown one is made first, the others later).
    EXPECT_EQ(main.lineCount(), expected.size());
    for (int tab = 0; tab < kLineTabCount; ++tab)
      EXPECT_EQ(main.tabCount(tab), tabs[static_cast<std::size_t>(tab)].size()) << tab;
    first = (first + 1) % kLineTabCount;
    for (int i = 0; i < kLineTabCount; ++i) {
      const int tab = (first + i) % kLineTabCount;
      EXPECT_EQ(main.tabLines(tab), tabs[static_cast<std::size_t>(tab)]) << tab;
    }
    EXPECT_EQ(main.lines(), expected);
  }
  // The one request is the fetch at the start; none of the searches sent another.
  EXPECT_EQ(requestsTo("/purchasedIp/mirel/list"), 1);
}

// A list put in place while a text is searched: the next keystroke searches the new list, not
// the positions the last one matched in the old, even when it extends the text; tabs of the
// search shown before are still made from the list it searched.
TEST_F(LineControllersTest, AListReplacedDuringASearchIsSearchedAfresh) {
  // Decodes rows directly, without the service, so that the test decides exactly when a list is
  // put in place.
  auto listOf = [](const json& rows) {
    QString why;
    std::optional<LineList> decoded = decodeLines(rows, &why);
    EXPECT_TRUE(decoded) << why.toStdString();
    return decoded.value_or(LineList());
  };
  // The end time rises with the id, which keeps the lines in id order.
  auto place = [](int id, const char* where, int type) {
    return json{{"cbiId", id}, {"addressStr", where}, {"ip", "10.9.0." + std::to_string(id)}, {"type", type}, {"endTime", 4'102'444'800'000LL + id}};
  };
  const LineList before = listOf(json::array({place(1, "东京 1", 4), place(2, "大阪", 5), place(3, "东京 2", 5), place(4, "东京 10", 6)}));
  // Fewer lines, the matches elsewhere: positions of the old matches would name other lines
  // or none.
  const LineList after = listOf(json::array({place(7, "东京 1", 6), place(8, "东京 12", 4), place(9, "京都", 5)}));
  main_ = std::make_unique<MainController>();
  MainController& main = *main_;
  LineSelectController& lines = main.lineSelectController();
  lines.setAllLines(before);
  lines.searchInput()->setText(QStringLiteral("东京"));
  lines.onLineSearch();
  // Ids 1, 3 and 4 match, at positions 0, 2 and 3 of the old list.
  ASSERT_EQ(main.lineCount(), 3);
  // The new list has positions 0 to 2 only, so position 3 from the last search would lie outside
  // it and position 2 would name 京都.
  lines.setAllLines(after);
  // What was shown stays shown until the next search, and its tabs come from the old list.
  EXPECT_EQ(main.tabLines(2), splitByTab(filterLines(before, QStringLiteral("东京")))[2]);
  // "东京 1" extends the earlier text and finds 7 and 8, "东京 12" finds 8 alone, and the shorter "京"
  // finds all three again.
  for (const char* text : {"东京 1", "东京 12", "京"}) {
    SCOPED_TRACE(text);
    lines.searchInput()->setText(QString::fromUtf8(text));
    lines.onLineSearch();
    const LineList expected = filterLines(after, QString::fromUtf8(text));
    const TabLines tabs = splitByTab(expected);
    // Goes backwards through the tabs, so the lists are asked for in an order other than their
    // numbering.
    for (int tab = kLineTabCount - 1; tab >= 0; --tab) {
      EXPECT_EQ(main.tabCount(tab), tabs[static_cast<std::size_t>(tab)].size()) << tab;
      EXPECT_EQ(main.tabLines(tab), tabs[static_cast<std::size_t>(tab)]) << tab;
    }
    EXPECT_EQ(main.lines(), expected);
  }
}

// Holds the worker threads' queue at a chosen point: with one worker, every task queued after
// a gate waits until the gate opens. The answer is read and then ordered on those threads, so
// gates let a test put a logout or a newer answer between those steps.
class WorkerGates {
 public:
  // Waits for running tasks before going down to one thread, so that no earlier task runs beside a
  // gate. The old thread count is kept for the destructor to restore.
  WorkerGates() : _threads(QThreadPool::globalInstance()->maxThreadCount()) {
    QThreadPool::globalInstance()->waitForDone();
    QThreadPool::globalInstance()->setMaxThreadCount(1);
  }
  ~WorkerGates() {
    // Opens gates that are still closed, as after a failed ASSERT; otherwise waitForDone would
    // wait for a blocked worker without end.
    for (auto& gate : _gates) open(gate);
    QThreadPool::globalInstance()->waitForDone();
    QThreadPool::globalInstance()->setMaxThreadCount(_threads);
  }
  // Queues a gate behind everything queued so far; returns its number.
  int close() {
    auto gate = std::make_shared<std::promise<void>>();
    std::shared_future<void> opened = gate->get_future().share();
    // The task holds its own copy of the shared future, so it stays valid after the promise has
    // been released by open.
    QThreadPool::globalInstance()->start([opened] { opened.wait(); });
    _gates.push_back(gate);
    return static_cast<int>(_gates.size()) - 1;
  }
  // Takes a number returned by close. Opening a gate twice is harmless, so the destructor may go
  // over those already opened.
  void open(int gate) { open(_gates[static_cast<std::size_t>(gate)]); }

 private:
  static void open(std::shared_ptr<std::promise<void>>& gate) {
    if (gate) gate->set_value();
    // The empty pointer marks the gate as open. Setting the same promise a second time would
    // throw.
    gate.reset();
  }
  int _threads;
  std::vector<std::shared_ptr<std::promise<void>>> _gates;
};

// Clears the lines at two points of a fetch, before its answer is read and between reading and
// ordering, and expects the same in both: no list, no completion, not loaded.
TEST_F(LineControllersTest, ALogoutBetweenAskingAndShowingDropsTheAnswer) {
  enum class When { beforeTheAnswerIsRead, whileTheAnswerIsOrdered };
  for (When when : {When::beforeTheAnswerIsRead, When::whileTheAnswerIsOrdered}) {
    SCOPED_TRACE(static_cast<int>(when));
    answerLines(R"({"data":[{"cbiId":9}]})", 1);
    MainController& main = startMain();
    service().reset();
    answerLines(R"({"data":[{"cbiId":1,"endTime":4102444800005},{"cbiId":2,"endTime":4102444800003}]})");
    main.setLinesLoaded(false);
    // Created after the setup's own changes, so that it counts from the pending fetch on.
    QSignalSpy changed(&main, &MainController::linesChanged);
    {
      WorkerGates gates;
      // Closed before the fetch begins, so the reading of the answer is queued behind it.
      const int reading = gates.close();
      bool done = false;
      main.lineSelectController().getLineData([&](const LineList&) { done = true; });
      ASSERT_TRUE(waitUntil([&] { return requestsTo("/purchasedIp/mirel/list") == 1; }));
      settle(300);  // the answer is in and waits to be read
      if (when == When::whileTheAnswerIsOrdered) {
        // The queue now holds the reading and then this gate. Once the first gate opens, the
        // answer is read, and the ordering it leads to lands behind the second one.
        const int ordering = gates.close();
        gates.open(reading);
        settle(300);  // read; its ordering waits behind the second gate
        main.clearLine();
        gates.open(ordering);
      } else {
        main.clearLine();
        gates.open(reading);
      }
      settle(300);
      // A dropped answer does not call its completion, so callers must not count on it after a
      // logout.
      EXPECT_FALSE(done);
    }
    // The gates' destructor has drained the workers by now; this lets results already sent to the
    // main thread arrive before the final checks.
    settle(100);
    EXPECT_TRUE(main.lines().isEmpty());
    EXPECT_TRUE(main.lineSelectController().allLines().isEmpty());
    EXPECT_FALSE(main.linesLoaded());
    // The logout's own change only: nothing was published after it.
    EXPECT_EQ(changed.count(), 1);
    main_.reset();
  }
}

// Two fetches overlap. The older answer must not replace the newer one, yet both callers have to
// hear that their fetch has ended.
TEST_F(LineControllersTest, ANewerAnswerIsShownAndTheOlderFetchStillCompletes) {
  MainController& main = startMain();
  LineSelectController& lines = main.lineSelectController();
  service().reset();
  std::vector<std::vector<std::int64_t>> seen;  // what each completion found listed
  auto record = [&](const LineList& shown) {
    std::vector<std::int64_t> ids;
    for (const LinePtr& line : shown) ids.push_back(line->cbiId.value_or(-1));
    seen.push_back(ids);
  };
  {
    WorkerGates gates;
    const int first = gates.close();
    answerLines(R"({"data":[{"cbiId":1,"endTime":4102444800001}]})", 1);
    lines.getLineData(record);
    ASSERT_TRUE(waitUntil([&] { return requestsTo("/purchasedIp/mirel/list") == 1; }));
    settle(300);
    // Queued behind the reading of the first answer and ahead of the reading of the second.
    const int second = gates.close();
    answerLines(R"({"data":[{"cbiId":3,"endTime":4102444800009},{"cbiId":2,"endTime":4102444800004}]})", 1);
    lines.getLineData(record);
    ASSERT_TRUE(waitUntil([&] { return requestsTo("/purchasedIp/mirel/list") == 2; }));
    settle(300);
    // The older answer is read and waits to be ordered while the newer one is read.
    gates.open(first);
    settle(300);
    EXPECT_TRUE(seen.empty());
    // The worker now reads the newer answer, and the ordering of the older one, queued after that,
    // runs next. The older answer is thus ordered when it is already out of date.
    gates.open(second);
    ASSERT_TRUE(waitUntil([&] { return seen.size() == 2; }));
  }
  // Id 2 ends at ...004 and id 3 at ...009. Both completions must find these two; id 1 from the
  // older answer may appear in neither.
  const std::vector<std::int64_t> newer{2, 3};
  EXPECT_EQ(seen[0], newer);
  EXPECT_EQ(seen[1], newer);
  ASSERT_EQ(main.lines().size(), 2);
  EXPECT_EQ(main.lines()[0]->cbiId, 2);
  EXPECT_EQ(main.lineSelectController().allLines()[1]->cbiId, 3);
  EXPECT_TRUE(main.linesLoaded());
}

TEST_F(LineControllersTest, TabChangeFetchesOnlyWithAnEmptySearchField) {
  MainController& main = startMain();
  LineSelectController& lines = main.lineSelectController();
  service().reset();

  lines.searchInput()->setText("东京");
  lines.onLineSearch();
  lines.tabController()->setIndex(2);
  // Leaves time for a request that should not be sent.
  settle(150);
  EXPECT_EQ(requestsTo("/purchasedIp/mirel/list"), 0);

  lines.searchInput()->setText("");
  // Turned off so that its return to true shows that the fetch caused by the tab change has ended.
  main.setLinesLoaded(false);
  lines.tabController()->setIndex(3);
  ASSERT_TRUE(waitUntil([&] { return main.linesLoaded(); }));
  EXPECT_EQ(requestsTo("/purchasedIp/mirel/list"), 1);
}

TEST_F(LineControllersTest, StoredLineIsChosenAndCurrentBeforeTheListArrives) {
  RecordingConnection& connection = connection_;
  LineInfo stored;
  stored.cbiId = 1;
  stored.ip = "127.0.0.1";
  stored.password = "secret";
  // Stored before the controller exists, since the line is read back while it starts.
  storeLastConnectedLine(&stored);
  // The list is slow, so the chosen line is seen before it arrives.
  service().fault(QStringLiteral("/purchasedIp/mirel/list"), json{{"kind", "slow"}, {"delayMs", 300}});

  main_ = std::make_unique<MainController>();
  bool done = false;
  main_->onInit([&] { done = true; });
  // Checked right after onInit returns, without waiting, so the stored line has to be chosen
  // during that call and not when the list arrives.
  ASSERT_TRUE(main_->selectedLine());
  EXPECT_EQ(main_->selectedLine()->cbiId, 1);
  EXPECT_EQ(main_->selectedLine()->password, QStringLiteral("secret"));
  // The connection gets the very record that is chosen, not a copy of it.
  EXPECT_EQ(connection.current.get(), main_->selectedLine().get());
  EXPECT_FALSE(main_->linesLoaded());
  ASSERT_TRUE(waitUntil([&] { return done; }));
  // The list's record for the same line is another record; the chosen one stays.
  ASSERT_FALSE(main_->lines().isEmpty());
  EXPECT_EQ(main_->selectedLine()->cbiId, 1);
  EXPECT_NE(main_->selectedLine().get(), main_->lines()[0].get());
}

TEST_F(LineControllersTest, StoredLineBecomesTheAccelerationServicesCurrentLine) {
  // The application's own acceleration service, its channel answering nothing useful.
  ServiceLocator::remove<LineConnection>();
  // Takes over from the fixture's RecordingConnection, which was removed just before, so that
  // LineConnection::current() below reaches the real service.
  ServiceLocator::put<AccelerateService>(std::make_unique<AccelerateService>(AccelerateService::Channels{
      [](const std::string&, plugin_host::Value, std::function<void(plugin_host::MethodReply)> reply) {
        // Replies at once, so no call to the channel is left waiting for an answer.
        reply(plugin_host::MethodReply::notImplemented());
      }}));
  LineInfo stored;
  stored.cbiId = 7;
  storeLastConnectedLine(&stored);
  MainController& main = startMain();
  ASSERT_TRUE(main.selectedLine());
  EXPECT_EQ(AccelerateService::to().currentLine().get(), main.selectedLine().get());
  EXPECT_EQ(LineConnection::current().connectState(), ConnectState::disconnected);
}

TEST_F(LineControllersTest, NothingStoredLeavesNoChosenLine) {
  MainController& main = startMain();
  EXPECT_FALSE(main.selectedLine());
}

TEST_F(LineControllersTest, ServerChecksAnswerTheServiceAndFalseOnFailureOrWithoutFeature) {
  MainController& main = startMain();
  struct Case {
    const char* name;
    std::optional<QString> feature;
    const char* fault;  // a raw answer of the check, or nullptr
    bool expected;
    int requests;
  };
  // The text "true" is not accepted as the truth value, and a missing feature is answered with
  // false without asking the service.
  const Case cases[] = {
      {"usable line", QStringLiteral("feat-ok"), nullptr, true, 1},
      {"disabled line", QStringLiteral("feat-off"), nullptr, false, 1},
      {"no feature", std::nullopt, nullptr, false, 0},
      {"text true", QStringLiteral("feat-ok"), R"({"data":"true"})", false, 1},
      {"server error", QStringLiteral("feat-ok"), R"({"data":null,"message":"坏了"})", false, 1},
  };
  for (const Case& c : cases) {
    service().reset();
    if (c.fault)
      service().fault(QStringLiteral("/accelerate/mirel/check-ip"), json{{"kind", "raw"}, {"body", c.fault}, {"times", 1}});
    // Stays empty until the callback runs, which tells a check not yet answered from one answered
    // with false.
    std::optional<bool> answer;
    main.getIsLineEnable(c.feature, [&](bool ok) { answer = ok; });
    ASSERT_TRUE(waitUntil([&] { return answer.has_value(); })) << c.name;
    EXPECT_EQ(*answer, c.expected) << c.name;
    EXPECT_EQ(requestsTo("/accelerate/mirel/check-ip"), c.requests) << c.name;
  }

  service().reset();
  std::optional<bool> realName;
  main.getIsRealName([&](bool ok) { realName = ok; });
  ASSERT_TRUE(waitUntil([&] { return realName.has_value(); }));
  EXPECT_TRUE(*realName);
  service().fault(QStringLiteral("/customer/realName"), json{{"kind", "raw"}, {"status", 500}, {"body", "x"}, {"times", 1}});
  // Emptied again, or the wait below would pass at once on the first answer.
  realName.reset();
  main.getIsRealName([&](bool ok) { realName = ok; });
  ASSERT_TRUE(waitUntil([&] { return realName.has_value(); }));
  EXPECT_FALSE(*realName);
}

TEST_F(LineControllersTest, FailedAddressLeavesFieldsAndRegionAsksWithEmptyAddress) {
  // The address is a number and the region a list, where text is expected in both; neither may end
  // up in the fields.
  service().fault(QStringLiteral("/local/mirel/ip"), json{{"kind", "raw"}, {"body", R"({"data":{"ipAddress":5}})"}});
  service().fault(QStringLiteral("/local/mirel/region"), json{{"kind", "raw"}, {"body", R"({"data":{"region":["x"]}})"}});
  MainController& main = startMain();
  // A failed address does not stop the chain: the region is still asked for.
  ASSERT_TRUE(waitUntil([&] { return requestsTo("/local/mirel/region") == 1; }));
  settle(50);
  EXPECT_EQ(main.ipAddress(), QString());
  EXPECT_EQ(main.ipRegion(), QString());
  for (const auto& r : service().requests())
    if (r["path"] == "/client/local/mirel/region") {
      // The default value tells a missing parameter from an empty one; the request has to carry
      // `ip` with empty text.
      EXPECT_EQ(r["query"].value("ip", "absent"), "");
    }
}

// A page controller that other folders add to the main window.
class PanelController : public QObject {
 public:
  explicit PanelController(MainController& main) : main(&main) { ++alive; }
  ~PanelController() override { --alive; }
  MainController* main;
  // Counts the living instances across controllers, which shows whether a main controller ended
  // the ones it made.
  static inline int alive = 0;
};

TEST_F(LineControllersTest, RegistersItselfAndOwnsItsPageControllersWhileItLives) {
  PanelController* made = nullptr;
  // Keeps a plain pointer for the checks and hands the ownership to the main controller, so `made`
  // must not be used after that one is gone.
  const MainController::PageControllerMaker panel = [&made](MainController& m) -> std::unique_ptr<QObject> {
    auto controller = std::make_unique<PanelController>(m);
    made = controller.get();
    return controller;
  };
  {
    MainController& main = startMain(5000, {panel});
    EXPECT_EQ(MainController::find(), &main);
    // One controller is found under its own type and as SelectedLineOwner, and its line controller
    // under a third; all three must disappear with it.
    EXPECT_EQ(ServiceLocator::find<SelectedLineOwner>(), static_cast<SelectedLineOwner*>(&main));
    EXPECT_EQ(ServiceLocator::find<LineSelectController>(), &main.lineSelectController());
    ASSERT_NE(made, nullptr);
    EXPECT_EQ(made->main, &main);
    EXPECT_EQ(PanelController::alive, 1);
    // Ends the reference `main` as well, so the checks that follow go through the locator.
    main_.reset();
  }
  EXPECT_EQ(PanelController::alive, 0) << "page controllers end with their main controller";
  EXPECT_FALSE(MainController::find());
  EXPECT_FALSE(ServiceLocator::has<SelectedLineOwner>());
  EXPECT_FALSE(ServiceLocator::has<LineSelectController>());

  // A second main page made before the first one is gone keeps its own registrations.
  auto first = std::make_unique<MainController>();
  first->setPageControllers({panel});
  first->onInit();
  auto second = std::make_unique<MainController>();
  second->setPageControllers({panel});
  second->onInit();
  EXPECT_EQ(PanelController::alive, 2);
  // The second controller has taken over the registrations, so the end of the first must not
  // remove them. Its own page controller does end, which brings the number from 2 to 1.
  first.reset();
  EXPECT_EQ(MainController::find(), second.get());
  EXPECT_EQ(ServiceLocator::find<LineSelectController>(), &second->lineSelectController());
  EXPECT_EQ(PanelController::alive, 1);
  second.reset();
  // Answers to the requests begun by onInit may still arrive, now that both controllers are gone.
  settle(50);
}

TEST_F(LineControllersTest, ReadyRunsOnceAndLogoutForgetsTheLines) {
  MainController& main = startMain();
  int actions = 0;
  main.setReadyAction([&](MainController& m) {
    EXPECT_EQ(&m, &main);
    ++actions;
  });
  QSignalSpy ready(&main, &MainController::ready);
  // The second call must neither emit the signal nor run the action again.
  main.onReady();
  main.onReady();
  EXPECT_EQ(ready.count(), 1);
  EXPECT_EQ(actions, 1);

  // A fatal check, because the next line takes the first element of the list.
  ASSERT_FALSE(main.lines().isEmpty());
  main.setSelectedLine(main.lines()[0]);
  bool loggedOut = false;
  // Logs out through the user service, not by a call on the controller, so the test covers the
  // link between the two.
  UserService::to().logout([&] { loggedOut = true; });
  ASSERT_TRUE(waitUntil([&] { return loggedOut; }));
  EXPECT_TRUE(main.lines().isEmpty());
  EXPECT_FALSE(main.selectedLine());
  EXPECT_TRUE(main.lineSelectController().allLines().isEmpty());
}

}  // namespace
}  // namespace mirel
