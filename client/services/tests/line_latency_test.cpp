// Line latency measured for real: microsocks as the line (with a user name and password),
// loopback listeners as the target, a line that never answers, and a listener that counts
// from the server's side how many probes are open at once.
#include "services/line_latency.h"

#include "counting_listener.h"
#include "testing/microsocks_server.h"

#include <QElapsedTimer>
#include <QSignalSpy>
#include <QTest>

#include <gtest/gtest.h>

#include <functional>
#include <memory>

namespace mirel {
namespace {

// The shared microsocks is started with this pair, and lineAt uses it by default, so a line passes
// the login unless a test hands it something else.
constexpr const char* kUser = "latency_user";
constexpr const char* kPassword = "latency-Pa55";

// Polls about every 10 ms, and QTest::qWait keeps the event loop turning in between, so signals
// and timers of this thread go on running. A condition that already holds returns at once; false
// means more than `ms` passed without it.
bool waitUntil(const std::function<bool()>& done, int ms) {
  QElapsedTimer clock;
  clock.start();
  while (!done()) {
    if (clock.elapsed() > ms) return false;
    QTest::qWait(10);
  }
  return true;
}

// Each call builds a new LineInfo, so two lines with equal values are still separate objects.
LinePtr lineAt(int port, const QString& user = QString::fromUtf8(kUser),
               const QString& password = QString::fromUtf8(kPassword)) {
  auto line = std::make_shared<LineInfo>();
  line->ip = QStringLiteral("127.0.0.1");
  line->port = port;
  line->account = user;
  line->password = password;
  return line;
}

// One microsocks serves a whole suite, while the quiet target is made anew for each test. The
// permission to probe is static and so outlives a test: SetUp turns it on and TearDown takes it
// back.
class LineLatencyTest : public ::testing::Test {
 protected:
  // LatencyOutcome inherits this pair, so the server is started once for each of the two suites.
  // They share socks_, which is emptied at the end of one suite before the next fills it.
  static void SetUpTestSuite() {
    socks_ = std::make_unique<socks5::testing::MicrosocksServer>(MICROSOCKS_PATH, kUser, kPassword);
  }
  static void TearDownTestSuite() { socks_.reset(); }
  void SetUp() override {
    ASSERT_TRUE(socks_->running()) << "microsocks did not start";
    LineLatency::setProbesAllowed(true);
  }
  void TearDown() override { LineLatency::setProbesAllowed(false); }

  // Probes `line` alone and waits for its result.
  std::optional<LineLatencyResult> measure(LineLatency& latency, const LinePtr& line, int ms = 6000) {
    // A result already held ends the wait at once. When the time runs out the test is marked
    // failed but goes on, and the returned optional is empty, so callers check it before reading.
    latency.want({line});
    EXPECT_TRUE(waitUntil([&] { return latency.result(*line).has_value(); }, ms));
    return latency.result(*line);
  }

  static inline std::unique_ptr<socks5::testing::MicrosocksServer> socks_;
  socks5::testing::SilentListener target_;  // accepts (through its backlog) and stays quiet
};

// In targetRefuses the line itself works and the fault lies behind it; in the other failing kinds
// the line is at fault.
enum class LineKind { answers, neverAnswers, wrongPassword, targetRefuses, nobodyListens };

struct OutcomeCase {
  const char* name;
  LineKind line;
  LineLatencyResult::Kind kind;
  const char* text;  // expected text, or nullptr for "<n> ms"
};

// GoogleTest finds this by argument-dependent lookup and prints the case's name instead of the
// bytes of the struct.
void PrintTo(const OutcomeCase& c, std::ostream* os) { *os << c.name; }

class LatencyOutcome : public LineLatencyTest, public ::testing::WithParamInterface<OutcomeCase> {};

TEST_P(LatencyOutcome, ShowsWhatTheLineDid) {
  const OutcomeCase& c = GetParam();
  socks5::testing::SilentListener silentLine;
  LineLatency::Target target{QStringLiteral("127.0.0.1"), target_.port()};
  LinePtr line = lineAt(socks_->port());
  switch (c.line) {
    case LineKind::answers: break;
    case LineKind::neverAnswers: line = lineAt(silentLine.port()); break;
    case LineKind::wrongPassword: line = lineAt(socks_->port(), QString::fromUtf8(kUser), QStringLiteral("wrong")); break;
    // Changes the target, not the line, so it has to happen before `latency` is built from
    // `target`.
    case LineKind::targetRefuses: target.port = socks5::testing::freePort(); break;
    case LineKind::nobodyListens: line = lineAt(socks5::testing::freePort()); break;
  }
  // The real budget: a line that never answers shows "超时" after 3 s, not before.
  LineLatency latency(target);
  QElapsedTimer clock;
  clock.start();
  const auto result = measure(latency, line);
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(result->kind, c.kind);
  if (c.text) {
    EXPECT_EQ(LineLatency::text(*result), QString::fromUtf8(c.text));
  } else {
    EXPECT_GE(result->ms, 0);
    EXPECT_LT(result->ms, 3000);
    // Zero is a valid measurement: 0 gives "<1 ms", 12 gives "12 ms".
    EXPECT_EQ(LineLatency::text(*result),
              result->ms < 1 ? QStringLiteral("<1 ms") : QStringLiteral("%1 ms").arg(result->ms));
  }
  // The clock started before the probe, so a timeout must take nearly the whole budget, with 50 ms
  // of slack. Every other outcome has to arrive sooner: a refusal must not be found by waiting the
  // budget out.
  if (c.kind == LineLatencyResult::Kind::timedOut) {
    EXPECT_GE(clock.elapsed(), LineLatency::kTimeoutMs - 50);
  } else {
    EXPECT_LT(clock.elapsed(), LineLatency::kTimeoutMs);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Lines, LatencyOutcome,
    ::testing::Values(OutcomeCase{"LineAnswers", LineKind::answers, LineLatencyResult::Kind::measured, nullptr},
                      OutcomeCase{"LineNeverAnswers", LineKind::neverAnswers, LineLatencyResult::Kind::timedOut, "超时"},
                      OutcomeCase{"CredentialsRefused", LineKind::wrongPassword, LineLatencyResult::Kind::failed, "失败"},
                      OutcomeCase{"TargetResets", LineKind::targetRefuses, LineLatencyResult::Kind::failed, "失败"},
                      OutcomeCase{"NobodyListens", LineKind::nobodyListens, LineLatencyResult::Kind::failed, "失败"}),
    [](const auto& info) { return std::string(info.param.name); });

// Lines that differ only in their user name: one endpoint each as the probe sees them.
std::vector<LinePtr> linesAt(int port, int count, int first = 0) {
  // `first` keeps two lists apart: 12 lines from 0 are user0 to user11, 3 lines from 100 are
  // user100 to user102.
  std::vector<LinePtr> lines;
  for (int i = first; i < first + count; ++i) lines.push_back(lineAt(port, QStringLiteral("user%1").arg(i)));
  return lines;
}

// The listener never answers, so each probe holds its place for the full 600 ms. With eight at a
// time, 20 lines go as 8, 8 and 4, about 1.8 s in all, well inside the 10 s wait.
TEST_F(LineLatencyTest, AtMostEightProbesAreOpenAtOnceAndEveryLineIsMeasured) {
  // Inside mirel, `testing::` means mirel::testing; GoogleTest's own names need the leading `::`.
  testing::CountingListener server;
  LineLatency latency({QStringLiteral("127.0.0.1"), target_.port()}, 600);
  const auto lines = linesAt(server.port(), 20);
  latency.want(lines);
  ASSERT_TRUE(waitUntil(
      [&] { return std::all_of(lines.begin(), lines.end(), [&](const LinePtr& l) { return latency.result(*l).has_value(); }); },
      10000));
  // Equality checks both sides: the limit is never passed, and it is really reached.
  EXPECT_EQ(server.peak(), LineLatency::kMaxConcurrent);
  EXPECT_EQ(server.accepted(), 20);
  EXPECT_TRUE(waitUntil([&] { return server.open() == 0; }, 2000)) << "every probe closes its connection";
  for (const LinePtr& l : lines) EXPECT_EQ(LineLatency::text(*latency.result(*l)), QStringLiteral("超时"));
}

TEST_F(LineLatencyTest, LinesNoLongerOnScreenAreNotProbed) {
  testing::CountingListener server;
  LineLatency latency({QStringLiteral("127.0.0.1"), target_.port()}, 400);
  const auto first = linesAt(server.port(), 12);        // 8 start, 4 wait
  const auto scrolledTo = linesAt(server.port(), 3, 100);  // asked for before those 4 started
  latency.want(first);
  // The second list may come only once the first eight are under way; otherwise the split into
  // started and waiting lines would not be fixed.
  ASSERT_TRUE(waitUntil([&] { return server.accepted() == 8; }, 2000));
  // A new call replaces the waiting lines instead of adding to them. The eight running probes
  // still finish and keep their results, so the server sees 11 connections, not 15.
  latency.want(scrolledTo);
  ASSERT_TRUE(waitUntil([&] { return latency.running() == 0 && latency.result(*scrolledTo.back()); }, 5000));
  QTest::qWait(100);
  EXPECT_EQ(server.accepted(), 8 + 3);
  for (int i = 0; i < 12; ++i) EXPECT_EQ(latency.result(*first[static_cast<std::size_t>(i)]).has_value(), i < 8) << i;
  for (const LinePtr& l : scrolledTo) EXPECT_TRUE(latency.result(*l).has_value());
}

// A timeout is a result too and is kept like any other. After the 400 ms wait it is younger than
// the 1500 ms limit, so asking again opens no connection; after 1200 ms more it is about 1600 ms
// old and has expired.
TEST_F(LineLatencyTest, AResultIsKeptForItsTimeThenMeasuredAgain) {
  testing::CountingListener server;
  LineLatency latency({QStringLiteral("127.0.0.1"), target_.port()}, 200);
  latency.setKeepMs(1500);
  const LinePtr line = lineAt(server.port());
  ASSERT_TRUE(measure(latency, line).has_value());
  // Another record of the same line (the restored chosen line) shares the result.
  const LinePtr sameLine = lineAt(server.port());
  latency.want({line, sameLine});
  QTest::qWait(400);
  EXPECT_EQ(server.accepted(), 1);
  QTest::qWait(1200);
  latency.want({line});
  EXPECT_TRUE(waitUntil([&] { return server.accepted() == 2; }, 2000)) << "an aged result is measured again";
}

TEST_F(LineLatencyTest, ResultsOfAReplacedListAreDropped) {
  LineLatency latency({QStringLiteral("127.0.0.1"), target_.port()});
  const LinePtr line = lineAt(socks_->port());
  ASSERT_TRUE(measure(latency, line).has_value());

  // A probe under way when the list is replaced reports into nothing.
  socks5::testing::SilentListener slow;
  // Shortens only the probes still to come; the first line was measured with the default budget.
  latency.setTimeoutMs(500);
  const LinePtr slowLine = lineAt(slow.port());
  latency.want({slowLine});
  ASSERT_EQ(latency.running(), 1);
  // Attached after the first measurement and before the reset, so it would catch only a signal
  // from the abandoned probe.
  QSignalSpy measured(&latency, &LineLatency::measured);
  latency.reset();
  EXPECT_FALSE(latency.result(*line).has_value()) << "the old list's results go with it";
  ASSERT_TRUE(waitUntil([&] { return latency.running() == 0; }, 3000));
  QTest::qWait(50);
  EXPECT_FALSE(latency.result(*slowLine).has_value());
  EXPECT_EQ(measured.count(), 0);

  // The new list is measured afresh.
  EXPECT_EQ(measure(latency, line)->kind, LineLatencyResult::Kind::measured);
}

TEST_F(LineLatencyTest, NothingIsProbedWhileProbesAreNotAllowed) {
  testing::CountingListener server;
  LineLatency::setProbesAllowed(false);
  LineLatency latency({QStringLiteral("127.0.0.1"), target_.port()}, 200);
  latency.want({lineAt(server.port())});
  // Longer than the 200 ms budget, so a probe could have come and gone by now. The server's total
  // would still show it, when running() no longer could.
  QTest::qWait(300);
  EXPECT_EQ(server.accepted(), 0);
  EXPECT_EQ(latency.running(), 0);
}

}  // namespace
}  // namespace mirel
