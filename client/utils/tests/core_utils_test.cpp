/*
 * Checks the logger's line format, the easing curve and the animation's start, stop and end. Log
 * lines are caught by a sink that appends them to a list. The animation tests count the finished
 * signal with a spy and let the event loop run, because the end of a run is reported from there
 * and not from start(). The switch that turns animations off is shared by the whole process, so
 * the fixture turns it on again after each test.
 */
#include <QSignalSpy>
#include <QTest>

#include <gtest/gtest.h>

#include "utils/animation.h"
#include "utils/logger.h"

namespace {

using mirel::Animation;
using namespace std::chrono_literals;

struct LevelCase {
  // A pointer to the member function lets one loop call every level the same way.
  void (mirel::Logger::*method)(const QString&) const;
  const char* prefix;
};

TEST(LoggerTest, EveryLevelWritesOneLineStartingWithItsName) {
  const LevelCase cases[] = {
      {&mirel::Logger::trace, "TRACE "},     {&mirel::Logger::debug, "DEBUG "},
      {&mirel::Logger::info, "INFO "},       {&mirel::Logger::warning, "WARNING "},
      {&mirel::Logger::error, "ERROR "},     {&mirel::Logger::fatal, "FATAL "},
  };
  for (const LevelCase& c : cases) {
    // A new logger and list for each level, so the count of one below cannot include an earlier
    // level's line.
    mirel::Logger logger;
    QStringList lines;
    logger.setSink([&](const QString& line) { lines.append(line); });
    (logger.*c.method)(QStringLiteral("first\nsecond"));
    // Stops the test here on an empty list, since the next check reads lines[0].
    ASSERT_EQ(lines.size(), 1) << c.prefix;
    // The line break inside the message becomes a space: trace gives "TRACE first second" in a
    // single sink call.
    EXPECT_EQ(lines[0], QString::fromLatin1(c.prefix) + QStringLiteral("first second"));
  }
}

TEST(LoggerTest, WithoutSinkNothingIsWrittenAndSettingOneLaterWorks) {
  mirel::Logger logger;
  // A message logged before there is a sink is dropped, not queued: only "INFO kept" arrives
  // later.
  logger.info(QStringLiteral("lost"));
  QStringList lines;
  logger.setSink([&](const QString& line) { lines.append(line); });
  logger.info(QStringLiteral("kept"));
  EXPECT_EQ(lines, QStringList{QStringLiteral("INFO kept")});
}

TEST(EaseCurveTest, MatchesTheCssEaseCurve) {
  // Reference values of cubic-bezier(0.25, 0.1, 0.25, 1).
  const QEasingCurve ease = mirel::easeCurve();
  EXPECT_NEAR(ease.valueForProgress(0.0), 0.0, 1e-6);
  // The ends must be practically exact, the middle may be off by 0.01: at a quarter, 0.3985 to
  // 0.4185 passes.
  EXPECT_NEAR(ease.valueForProgress(0.25), 0.4085, 0.01);
  EXPECT_NEAR(ease.valueForProgress(0.5), 0.8024, 0.01);
  EXPECT_NEAR(ease.valueForProgress(1.0), 1.0, 1e-6);
}

class AnimationTest : public ::testing::Test {
 protected:
  void TearDown() override { Animation::setEnabled(true); }
};

TEST_F(AnimationTest, SwitchedOffJumpsToTheEndOnTheNextTurn) {
  Animation::setEnabled(false);
  Animation anim;
  QSignalSpy finished(&anim, &Animation::finished);
  anim.start(0.7, 1.8, 300ms);
  // Not inside start(): a caller connecting afterwards still sees the end.
  EXPECT_EQ(finished.count(), 0);
  EXPECT_DOUBLE_EQ(anim.value(), 0.7);
  EXPECT_TRUE(anim.isRunning());
  // One pass of the event loop is enough, although the run was started with 300 ms.
  QCoreApplication::processEvents();
  EXPECT_EQ(finished.count(), 1);
  EXPECT_DOUBLE_EQ(anim.value(), 1.8);
  EXPECT_FALSE(anim.isRunning());
}

TEST_F(AnimationTest, RunsToItsEndAndFinishesOnce) {
  Animation anim;
  QSignalSpy finished(&anim, &Animation::finished);
  QList<double> seen;
  QObject::connect(&anim, &Animation::valueChanged, [&](double v) { seen.append(v); });
  anim.start(0.0, 10.0, 60ms);
  ASSERT_TRUE(QTest::qWaitFor([&] { return finished.count() > 0; }, 2000));
  // Leaves time for a wrong second finished signal to arrive before the count is checked.
  QTest::qWait(30);
  EXPECT_EQ(finished.count(), 1);
  EXPECT_DOUBLE_EQ(anim.value(), 10.0);
  ASSERT_FALSE(seen.isEmpty());
  // Neighbouring values may be equal but must not go back.
  for (qsizetype i = 1; i < seen.size(); ++i) EXPECT_GE(seen[i], seen[i - 1]);
}

TEST_F(AnimationTest, StopAndRestartNeverReportTheAbandonedRun) {
  for (bool enabled : {true, false}) {
    Animation::setEnabled(enabled);
    Animation anim;
    QSignalSpy finished(&anim, &Animation::finished);
    anim.start(0.0, 1.0, 40ms);
    anim.stop();
    // Twice the length of the run, so an end that stop() failed to cancel would be counted by now.
    QTest::qWait(80);
    EXPECT_EQ(finished.count(), 0) << "enabled=" << enabled;

    anim.start(0.0, 1.0, 40ms);
    anim.start(5.0, 6.0, 40ms);  // restart mid-run: only the second run ends
    ASSERT_TRUE(QTest::qWaitFor([&] { return finished.count() > 0; }, 2000));
    QTest::qWait(80);
    EXPECT_EQ(finished.count(), 1) << "enabled=" << enabled;
    // 6.0 is the second run's end; the abandoned run would have left 1.0.
    EXPECT_DOUBLE_EQ(anim.value(), 6.0);
  }
}

TEST_F(AnimationTest, LoopDoesNotMoveWhenSwitchedOff) {
  Animation::setEnabled(false);
  Animation anim;
  // A loop has no end to jump to, so it stays at its start value and does not count as running.
  anim.startLoop(0.0, 360.0, 1000ms);
  QTest::qWait(30);
  EXPECT_DOUBLE_EQ(anim.value(), 0.0);
  EXPECT_FALSE(anim.isRunning());
}

}  // namespace
