// The log for support: where it lies, that it stays within its bound across rotations and
// restarts, and that credentials never reach it.
#include "utils/log_file.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <QDateTime>

#include <iterator>
#include <memory>

#include "mirel/platform/folders.h"
#include "mirel/platform/outside_file.h"
#include "plugins/orvo_process_plugin.h"
#include "utils/logger.h"

namespace mirel {
namespace {

QByteArray readFile(const QString& path) {
  QFile f(path);
  return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

std::filesystem::path fsPath(const QString& path) { return platform::pathFromUtf8(path.toStdString()); }

class LogFileTest : public ::testing::Test {
 protected:
  QString folder() const { return dir_.filePath(QStringLiteral("logs")); }
  QString file(int n = 0) const {
    return QDir(folder()).filePath(QStringLiteral("mirel_manager.log") + (n ? QStringLiteral(".%1").arg(n) : QString()));
  }
  QTemporaryDir dir_;
};

// The program's file: in the application-support folder, with the logger's records and the
// diagnostic lines of the standard output, each stamped with the time.
TEST_F(LogFileTest, ProgramLogLiesInTheApplicationSupportFolderWithRecordsAndStdoutLines) {
  platform::setDataRootForTests(fsPath(dir_.path()));
  std::unique_ptr<LogFile> logFile(LogFile::openForApplication());
  ASSERT_TRUE(logFile);
  log.info(QStringLiteral("连接中"));
  log.error(QStringLiteral("connection start failed: the tunnel component answered: UNAUTHORIZED"));
  writeStdoutLine(QStringLiteral("result:UNAUTHORIZED"));
  logFile->flush();
  log.setFile(nullptr);

  const QString expected = QDir(dir_.path()).filePath(QStringLiteral("MirelManager/mirel_manager.log"));
  EXPECT_EQ(QFileInfo(QString::fromStdString(platform::pathToUtf8(logFile->path()))).absoluteFilePath(),
            QFileInfo(expected).absoluteFilePath());
  const QStringList lines = QString::fromUtf8(readFile(expected)).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
  ASSERT_EQ(lines.size(), 3) << readFile(expected).toStdString();
  EXPECT_TRUE(lines[0].endsWith(QStringLiteral(" INFO 连接中"))) << lines[0].toStdString();
  EXPECT_TRUE(lines[1].endsWith(QStringLiteral(" ERROR connection start failed: the tunnel component answered: UNAUTHORIZED")));
  EXPECT_TRUE(lines[2].endsWith(QStringLiteral(" STDOUT result:UNAUTHORIZED")));
  // "yyyy-MM-dd HH:mm:ss.zzz " before each.
  EXPECT_TRUE(QDateTime::fromString(lines[0].left(23), QStringLiteral("yyyy-MM-dd HH:mm:ss.zzz")).isValid());
#ifndef _WIN32
  EXPECT_EQ(QFileInfo(expected).permissions() & (QFileDevice::ReadGroup | QFileDevice::ReadOther), QFileDevice::Permissions())
      << "the log is the user's own";
#endif
  platform::setDataRootForTests({});
}

// Whatever is written, the files together stay within files × size (plus one line), the
// newest lines are kept in order, and a restart appends within the same bound.
TEST_F(LogFileTest, RotationKeepsTheNewestLinesWithinTheBound) {
  const LogFile::Limits limits{4096, 3};
  auto line = [](int i) { return QStringLiteral("INFO line %1 ").arg(i, 5, 10, QLatin1Char('0')) + QString(60, u'x'); };
  int next = 0;
  for (int run = 0; run < 2; ++run) {
    LogFile logFile(fsPath(folder()), limits);
    for (int i = 0; i < 600; ++i) logFile.append(line(next++));
    logFile.flush();
  }
  EXPECT_FALSE(QFileInfo::exists(file(3)));
  qint64 total = 0;
  QString kept;
  for (int n = 2; n >= 0; --n) {
    ASSERT_TRUE(QFileInfo::exists(file(n))) << n;
    const QByteArray content = readFile(file(n));
    EXPECT_LE(content.size(), 4096) << n;
    EXPECT_TRUE(content.endsWith('\n'));
    total += content.size();
    kept += QString::fromUtf8(content);
  }
  EXPECT_LE(total, 3 * 4096);
  EXPECT_GT(total, 2 * 4096) << "the rotated files are full";
  const QStringList lines = kept.split(QLatin1Char('\n'), Qt::SkipEmptyParts);
  ASSERT_FALSE(lines.isEmpty());
  EXPECT_TRUE(lines.last().endsWith(line(next - 1))) << "the newest line is the last one";
  // One unbroken run of the newest lines, oldest first.
  const int first = lines.first().mid(lines.first().indexOf(QStringLiteral("line ")) + 5, 5).toInt();
  for (int i = 0; i < lines.size(); ++i) EXPECT_TRUE(lines[i].endsWith(line(first + i))) << i;
}

TEST_F(LogFileTest, TakenNameIsReplacedByAFileOfItsOwn) {
#ifndef _WIN32
  ASSERT_TRUE(QDir().mkpath(folder()));
  const QString target = dir_.filePath(QStringLiteral("elsewhere.txt"));
  {
    QFile t(target);
    ASSERT_TRUE(t.open(QIODevice::WriteOnly));
    t.write("not the log\n");
  }
  ASSERT_TRUE(QFile::link(target, file()));
  {
    LogFile logFile(fsPath(folder()));
    logFile.append(QStringLiteral("INFO through no link"));
  }
  EXPECT_EQ(readFile(target), QByteArray("not the log\n")) << "written through the link";
  EXPECT_FALSE(QFileInfo(file()).isSymLink());
  EXPECT_TRUE(readFile(file()).endsWith("INFO through no link\n"));
#else
  GTEST_SKIP() << "links need a privilege on Windows";
#endif
}

struct ScrubCase {
  const char* line;
  const char* secret;  // must not be in the file
  const char* kept;    // must still be there
};

// Tokens, passwords, SMS codes and a line's password never reach the file, in whatever form
// a record carries them; the rest of the record stays readable.
TEST_F(LogFileTest, CredentialsNeverReachTheFile) {
  LogScrubber::hide(QStringLiteral("tok-7f3a9c1e55"));
  LogScrubber::hide(QStringLiteral("Line-Secret-42"));
  const ScrubCase cases[] = {
      {R"(POST /customer/mirel/loginC {"username":"13900000001","password":"pw-123456"})", "pw-123456",
       "/customer/mirel/loginC"},
      {R"({"username":"13900000001","code":"135790","promotionLink":"n6vl64"})", "135790", "promotionLink"},
      {"GET https://api.example/client/x?code=246810&next=1", "246810", "next=1"},
      {"Cookie: W_TOKEN=abc-def-ghi-jkl", "abc-def-ghi-jkl", "Cookie"},
      {"Authorization: Bearer eyJhbGciOiJIUzI1NiJ9.payload", "eyJhbGciOiJIUzI1NiJ9", "Authorization"},
      {"token = zz-other-token-99", "zz-other-token-99", "token"},
      {"Socks = socks,203.0.113.7,1080,username = line_user,password = Pa55-in-file,udp-over-tcp = false",
       "Pa55-in-file", "udp-over-tcp = false"},
      {"pwd: hunter2hunter2", "hunter2hunter2", "pwd"},
      // Values made known: found wherever a component's own words carry them.
      {"line unreachable: socks5 refused line_user/Line-Secret-42", "Line-Secret-42", "line unreachable"},
      {"HTTP response message[/x]: session tok-7f3a9c1e55 expired", "tok-7f3a9c1e55", "expired"},
      // An ordinary text with the word stays as it is.
      {"the tunnel helper ended (exit status 3), error code: 5", "", "error code: 5"},
  };
  {
    LogFile logFile(fsPath(folder()));
    for (const ScrubCase& c : cases) logFile.append(QString::fromUtf8(c.line));
  }
  const QString text = QString::fromUtf8(readFile(file()));
  for (const ScrubCase& c : cases) {
    if (*c.secret) {
      EXPECT_FALSE(text.contains(QString::fromUtf8(c.secret))) << c.line;
    }
    EXPECT_TRUE(text.contains(QString::fromUtf8(c.kept))) << c.line;
  }
  EXPECT_EQ(text.count(QLatin1Char('\n')), static_cast<qsizetype>(std::size(cases)));
}

// One record is one line, and a runaway one is cut: neither can forge or push out others.
TEST_F(LogFileTest, RecordStaysOneBoundedLine) {
  {
    LogFile logFile(fsPath(folder()));
    logFile.append(QStringLiteral("ERROR ") + QString(100'000, u'y'));
    logFile.append(QStringLiteral("WARNING from outside\r\n2027-01-01 00:00:00.000 INFO forged"));
  }
  const QByteArray content = readFile(file());
  EXPECT_LT(content.size(), 10'000);
  EXPECT_EQ(content.count('\n'), 2);
  EXPECT_TRUE(content.contains("WARNING from outside  2027-01-01 00:00:00.000 INFO forged\n"));
}

}  // namespace
}  // namespace mirel
