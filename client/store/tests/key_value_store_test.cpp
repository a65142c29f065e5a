#include "store/key_value_store.h"

#include "mirel/platform/file_handle.h"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QProcess>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>

#include <fstream>
#include <random>
#include <sstream>

#ifndef _WIN32
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace fs = std::filesystem;
using mirel::KeyValueStore;
using mirel::Protection;
using mirel::StoredValue;
using nlohmann::json;

namespace {

std::optional<std::string> readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

void writeFile(const fs::path& p, const std::string& content) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << content;
}

// A store opened in a fresh folder, with the per-user key kept beside it.
class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dir_.isValid());
    oldConfig_ = qgetenv("XDG_CONFIG_HOME");
    qputenv("XDG_CONFIG_HOME", dir_.filePath(QStringLiteral("config")).toLocal8Bit());
    KeyValueStore::closeForTests();
  }
  void TearDown() override {
    KeyValueStore::closeForTests();
    qputenv("XDG_CONFIG_HOME", oldConfig_);
  }

  fs::path folder() const { return fs::path(dir_.path().toStdString()); }
  fs::path mainFile() const { return folder() / "MirelStorage.gs"; }
  fs::path backupFile() const { return folder() / "MirelStorage.bak"; }
  KeyValueStore& open() { return KeyValueStore::open(QStringLiteral("MirelStorage"), folder()); }
  KeyValueStore& reopen() {
    KeyValueStore::closeForTests();
    return open();
  }
  json mainJson() const { return json::parse(readFile(mainFile()).value_or("")); }
  // The end of this turn of the event loop: the flush it requested is handed to the writer.
  static void runEventLoopTurn() { QCoreApplication::sendPostedEvents(); }
  // The writer works on its own thread: waits until `spy` has seen `count` flushes, and a
  // moment more to see that no other one follows.
  static bool flushesArrive(QSignalSpy& spy, int count) {
    const bool arrived = QTest::qWaitFor([&] { return spy.count() >= count; }, 10000);
    QTest::qWait(20);
    return arrived && spy.count() == count;
  }

  QTemporaryDir dir_;
  QByteArray oldConfig_;
};

// ---------------------------------------------------------------------------------------

TEST_F(StoreTest, NullOrMistypedValuesReadAsDefaultWithoutWritingIt) {
  const std::string text =
      R"({"token":null,"deviceId":7,"proxy_type":null,"connectedTime":"12","lastConnectedLine":null,)"
      R"("QUELLO_APPS":null,"big":18446744073709551615})";
  writeFile(mainFile(), text);
  auto& store = open();
  QSignalSpy spy(&store, &KeyValueStore::flushed);

  EXPECT_EQ(StoredValue<QString>("token", "", Protection::perUser).get(), "");
  EXPECT_EQ(StoredValue<QString>("deviceId", "dflt").get(), "dflt");
  EXPECT_EQ(StoredValue<bool>("proxy_type", true).get(), true);
  EXPECT_EQ(StoredValue<qint64>("connectedTime", 5).get(), 5);
  EXPECT_EQ(StoredValue<qint64>("big", 3).get(), 3);
  EXPECT_EQ(StoredValue<json>("lastConnectedLine", json::object()).get(), json::object());
  EXPECT_EQ(StoredValue<QString>("QUELLO_APPS", "").get(), "");
  EXPECT_EQ(StoredValue<QString>("neverWritten", "x").get(), "x");
  EXPECT_FALSE(store.read("neverWritten").has_value());

  runEventLoopTurn();
  QTest::qWait(50);
  EXPECT_EQ(spy.count(), 0) << "reading must not write";
  EXPECT_EQ(readFile(mainFile()), text);
}

TEST_F(StoreTest, WritesOfOneTurnShareOneFlushThatHoldsThemAll) {
  auto& store = open();
  QSignalSpy spy(&store, &KeyValueStore::flushed);
  const StoredValue<qint64> time("connectedTime", 0);
  const StoredValue<bool> mode("proxy_type", true);
  const StoredValue<json> line("lastConnectedLine", json::object());

  time.set(1700000000123);
  mode.set(false);
  line.set(json{{"ip", "1.2.3.4"}, {"port", 1080}, {"名称", "线路"}});
  // Reads see the writes at once; the files follow later.
  EXPECT_EQ(time.get(), 1700000000123);
  EXPECT_FALSE(mode.get());
  EXPECT_EQ(spy.count(), 0);
  EXPECT_EQ(readFile(mainFile()), "{}");

  runEventLoopTurn();
  ASSERT_TRUE(flushesArrive(spy, 1));
  EXPECT_TRUE(spy.at(0).at(0).toBool());
  const std::string text = readFile(mainFile()).value();
  const json expected = {{"connectedTime", 1700000000123},
                         {"proxy_type", false},
                         {"lastConnectedLine", {{"ip", "1.2.3.4"}, {"port", 1080}, {"名称", "线路"}}}};
  EXPECT_EQ(json::parse(text), expected);
  EXPECT_EQ(text, expected.dump()) << "compact UTF-8 without escapes";
  EXPECT_EQ(text.rfind("\xEF\xBB\xBF", 0), std::string::npos);
  EXPECT_EQ(readFile(backupFile()), text);

  // A later turn is a flush of its own, with the whole map again.
  mode.set(true);
  runEventLoopTurn();
  ASSERT_TRUE(flushesArrive(spy, 2));
  EXPECT_EQ(mainJson()["proxy_type"], true);
  EXPECT_EQ(mainJson()["connectedTime"], 1700000000123);
}

TEST_F(StoreTest, TextThatIsNotUtf8IsWrittenWithReplacementCharacters) {
  auto& store = open();
  QSignalSpy spy(&store, &KeyValueStore::flushed);
  store.write("bad", std::string("a\xff\xfe" "b"));
  runEventLoopTurn();
  ASSERT_TRUE(flushesArrive(spy, 1));
  EXPECT_TRUE(spy.at(0).at(0).toBool());
  EXPECT_EQ(mainJson()["bad"], "a\xEF\xBF\xBD\xEF\xBF\xBD" "b");
  EXPECT_EQ(reopen().read("bad"), json("a\xEF\xBF\xBD\xEF\xBF\xBD" "b"));
}

// The disk work of a flush is not the UI thread's: the end of the turn only hands the
// snapshot on, and the signal follows later, on the UI thread.
TEST_F(StoreTest, EndOfTurnHandsTheFlushOnWithoutWaitingForTheDisk) {
  auto& store = open();
  QSignalSpy spy(&store, &KeyValueStore::flushed);
  std::vector<QThread*> signalThreads;
  QObject::connect(&store, &KeyValueStore::flushed, [&](bool) { signalThreads.push_back(QThread::currentThread()); });
  const std::string big(8u << 20, 'b');  // two 8 MB writes and a sync: far longer than a handover
  store.write("big", big);
  runEventLoopTurn();
  EXPECT_EQ(spy.count(), 0) << "the turn waited for the disk";

  ASSERT_TRUE(flushesArrive(spy, 1));
  EXPECT_TRUE(spy.at(0).at(0).toBool());
  EXPECT_EQ(signalThreads, std::vector<QThread*>{QCoreApplication::instance()->thread()});
  EXPECT_EQ(reopen().read("big"), json(big));
}

// Many turns in a row, each with its own flush of a different size: every flush is told,
// in order, on the UI thread, and the files end at the last turn's map (a flush that
// overtook another would leave an older map behind).
TEST_F(StoreTest, FlushesOfManyTurnsRunOneAfterAnotherInOrder) {
  auto& store = open();
  QSignalSpy spy(&store, &KeyValueStore::flushed);
  bool allOnUiThread = true;
  QObject::connect(&store, &KeyValueStore::flushed,
                   [&](bool) { allOnUiThread = allOnUiThread && QThread::currentThread() == qApp->thread(); });
  constexpr int kTurns = 40;
  for (int n = 0; n < kTurns; ++n) {
    store.write("n", n);
    store.write("pad", std::string(static_cast<std::size_t>((kTurns - n) * 9973 % 300000), 'p'));
    store.write("n2", n);
    runEventLoopTurn();
  }
  ASSERT_TRUE(flushesArrive(spy, kTurns));
  for (int i = 0; i < kTurns; ++i) EXPECT_TRUE(spy.at(i).at(0).toBool()) << i;
  EXPECT_TRUE(allOnUiThread);
  const json last = {{"n", kTurns - 1}, {"n2", kTurns - 1}, {"pad", std::string(9973 % 300000, 'p')}};
  EXPECT_EQ(mainJson(), last);
  EXPECT_EQ(readFile(backupFile()), last.dump());
}

// flushNow() is for code without an event loop (tests, tools): when it returns, every flush
// requested so far, including one already handed on, is on disk and has been told.
TEST_F(StoreTest, FlushNowWaitsForEveryRequestedFlushAndTellsThem) {
  auto& store = open();
  QSignalSpy spy(&store, &KeyValueStore::flushed);
  store.write("a", std::string(4u << 20, 'a'));
  runEventLoopTurn();  // handed on, maybe still being written
  store.write("b", 2);
  store.flushNow();
  ASSERT_EQ(spy.count(), 2);
  EXPECT_EQ(mainJson()["b"], 2);
  EXPECT_EQ(mainJson()["a"].get<std::string>().size(), 4u << 20);
  QTest::qWait(30);
  EXPECT_EQ(spy.count(), 2) << "each flush is told once";
}

struct OpenCase {
  const char* name;
  std::optional<std::string> main;    // nullopt: file missing
  std::optional<std::string> backup;  // nullopt: file missing
  json expected;
};

class StoreOpenTest : public StoreTest, public ::testing::WithParamInterface<OpenCase> {};

TEST_P(StoreOpenTest, OpensOrRecoversAndRewritesTheMainFile) {
  const OpenCase& c = GetParam();
  if (c.main) writeFile(mainFile(), *c.main);
  if (c.backup) writeFile(backupFile(), *c.backup);

  auto& store = open();
  for (const auto& [key, value] : c.expected.items()) EXPECT_EQ(store.read(key), value) << key;
  EXPECT_FALSE(store.read("fromMain").has_value() && !c.expected.contains("fromMain"));
  EXPECT_EQ(readFile(mainFile()), c.expected.dump());
  // After opening, the backup always matches the main file (a cut backup is mended).
  EXPECT_EQ(readFile(backupFile()), c.expected.dump());
  // The recovered store keeps working.
  store.write("after", 1);
  store.flushNow();
  json withAfter = c.expected;
  withAfter["after"] = 1;
  EXPECT_EQ(mainJson(), withAfter);
}

const std::string kBackup = R"({"token":"abc","deviceId":"d-1"})";
const json kBackupJson = json::parse(kBackup);

INSTANTIATE_TEST_SUITE_P(
    Files, StoreOpenTest,
    ::testing::Values(
        OpenCase{"MainValid", R"({"fromMain":[1,2,{"x":null}]})", kBackup, {{"fromMain", {1, 2, {{"x", nullptr}}}}}},
        OpenCase{"MainValidMendsCutBackup", R"({"a":"new"})", R"({"a":"ol)", {{"a", "new"}}},
        OpenCase{"MainMissing", std::nullopt, std::nullopt, json::object()},
        OpenCase{"MainInterruptedBeforeItsBrace", R"( "a":1})", kBackup, kBackupJson},
        OpenCase{"MainEmpty", "", std::nullopt, json::object()},
        OpenCase{"MainEmptyIgnoresBackup", "", kBackup, json::object()},
        OpenCase{"MainUnclosedBraceUsesBackup", "{", kBackup, kBackupJson},
        OpenCase{"MainArrayUsesBackup", "[1,2]", kBackup, kBackupJson},
        OpenCase{"MainStringUsesBackup", R"("text")", kBackup, kBackupJson},
        OpenCase{"MainNullUsesBackup", "null", kBackup, kBackupJson},
        OpenCase{"MainInvalidUtf8UsesBackup", "{\"token\":\"\xff\xfe\"}", kBackup, kBackupJson},
        OpenCase{"MainOldTailUsesBackup", R"({"a":1}"b":22})", kBackup, kBackupJson},
        OpenCase{"MainWithNulBytesUsesBackup", std::string("\0\0\0\0", 4), kBackup, kBackupJson},
        OpenCase{"BackupWithSpaceAround", "{", " \n\t" + kBackup + "\r\n ", kBackupJson},
        OpenCase{"BackupDamagedToo", "{", "{\"token\":", json::object()},
        OpenCase{"BackupNull", "{", "null", json::object()},
        OpenCase{"BackupArray", "{", "[]", json::object()},
        OpenCase{"BackupBlank", "{", "  \n", json::object()},
        OpenCase{"BackupMissing", "{", std::nullopt, json::object()},
        OpenCase{"BackupInvalidUtf8", "{", "{\"a\":\"\xc3\x28\"}", json::object()}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(StoreTest, LegacyPlainTokenIsReadAndStoredProtectedAtTheNextWrite) {
  writeFile(mainFile(), R"({"token":"legacy-plain-token"})");
  auto& store = open();
  const StoredValue<QString> token("token", "", Protection::perUser);
  EXPECT_EQ(token.get(), "legacy-plain-token");
  EXPECT_EQ(store.read("token"), json("legacy-plain-token")) << "reading does not rewrite";

  token.set(token.get());
  store.flushNow();
  const std::string raw = store.read("token")->get<std::string>();
  EXPECT_NE(raw, "legacy-plain-token");
  EXPECT_EQ(KeyValueStore::unprotect(raw), std::optional<std::string>("legacy-plain-token"));
  EXPECT_EQ(readFile(mainFile())->find("legacy-plain-token"), std::string::npos);
  EXPECT_EQ(readFile(backupFile())->find("legacy-plain-token"), std::string::npos);
  EXPECT_EQ(token.get(), "legacy-plain-token");
}

TEST_F(StoreTest, ProtectedTokenSurvivesReopenAndStaysOutOfTheFiles) {
  open();
  const StoredValue<QString> token("token", "", Protection::perUser);
  const StoredValue<QString> device("deviceId", "");
  for (const QString& value : {QStringLiteral("tok-Ωmega-1"), QString()}) {
    token.set(value);
    device.set(QStringLiteral("dev-1"));
    KeyValueStore::instance().flushNow();
    auto& again = reopen();
    EXPECT_EQ(token.get(), value);
    EXPECT_EQ(again.read("deviceId"), json("dev-1")) << "other keys are kept as they are";
    if (!value.isEmpty()) {
      EXPECT_EQ(readFile(mainFile())->find(value.toStdString()), std::string::npos);
    }
  }
  // Text that is not a blob of ours does not unprotect.
  for (const std::string& text : {std::string(""), std::string("not base64 !"), std::string("QUJDREVGR0g=")}) {
    EXPECT_FALSE(KeyValueStore::unprotect(text).has_value()) << text;
  }
}

TEST_F(StoreTest, FlushRefusedByAnotherLockIsDroppedAndTheNextWritesEverything) {
  auto& store = open();
  QSignalSpy spy(&store, &KeyValueStore::flushed);
  mirel::platform::FileHandle other;  // stands for another process holding the lock
  ASSERT_TRUE(other.open(mainFile()));
  ASSERT_TRUE(other.tryLock());

  store.write("a", "first");
  runEventLoopTurn();
  ASSERT_TRUE(flushesArrive(spy, 1));
  EXPECT_FALSE(spy.at(0).at(0).toBool());
  EXPECT_EQ(readFile(mainFile()), "{}");
  EXPECT_EQ(readFile(backupFile()), "{}");
  EXPECT_EQ(store.read("a"), json("first")) << "memory keeps the value";

  other.unlock();
  store.write("b", "second");
  runEventLoopTurn();
  ASSERT_TRUE(flushesArrive(spy, 2));
  EXPECT_TRUE(spy.at(1).at(0).toBool());
  const json expected = {{"a", "first"}, {"b", "second"}};
  EXPECT_EQ(mainJson(), expected);
  EXPECT_EQ(readFile(backupFile()), expected.dump());
}

TEST_F(StoreTest, MainFileLockedAtOpenStillOpensAndKeepsWorking) {
  writeFile(mainFile(), R"({"k":"v"})");
  writeFile(backupFile(), R"({"k":"v"})");
  mirel::platform::FileHandle other;
  ASSERT_TRUE(other.open(mainFile()));
  ASSERT_TRUE(other.tryLock());
  auto& store = open();
  EXPECT_EQ(store.read("k"), json("v"));
  other.close();
  store.write("k2", 2);
  store.flushNow();
  EXPECT_EQ(mainJson(), (json{{"k", "v"}, {"k2", 2}}));
}

// ---------------------------------------------------------------------------------------
// A writer killed at random moments: reopening finds the last completed flush (or the one
// that was under way), never a damaged or empty store.

TEST_F(StoreTest, WriterKilledAtRandomMomentsLeavesAWholeStore) {
  std::random_device rd;
  const unsigned seed = rd();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 random(seed);
  std::uniform_int_distribution<int> delayMs(0, 25);

  qint64 lastCompleted = -1;
  for (int round = 0; round < 12; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    QProcess writer;
    writer.start(QStringLiteral(MIREL_STORE_CRASH_WRITER), {dir_.path()});
    ASSERT_TRUE(writer.waitForStarted(5000));
    ASSERT_TRUE(writer.waitForReadyRead(10000)) << writer.readAllStandardError().toStdString();
    QThread::msleep(static_cast<unsigned long>(delayMs(random)));
    writer.kill();  // SIGKILL
    ASSERT_TRUE(writer.waitForFinished(5000));

    const QList<QByteArray> lines = writer.readAllStandardOutput().split('\n');
    for (const QByteArray& line : lines) {
      bool ok = false;
      const qint64 n = line.toLongLong(&ok);
      if (ok) lastCompleted = n;
    }
    ASSERT_GE(lastCompleted, 0);

    auto& store = reopen();
    const qint64 n = StoredValue<qint64>("n", -1).get();
    EXPECT_TRUE(n == lastCompleted || n == lastCompleted + 1) << "found " << n << ", last completed " << lastCompleted;
    EXPECT_EQ(StoredValue<QString>("token", "", Protection::perUser).get(), QStringLiteral("tok-%1").arg(n));
    for (int j = 0; j < 20; ++j) {
      EXPECT_EQ(store.read("v" + std::to_string(j)), json(n * 1000 + j)) << j;
    }
    EXPECT_EQ(store.read("pad"), json(std::string(static_cast<std::size_t>((n * 7919) % 400000), 'p')));
    EXPECT_TRUE(json::accept(readFile(mainFile()).value_or(""))) << "opening leaves a whole main file";
    lastCompleted = n;
    KeyValueStore::closeForTests();
    if (HasFailure()) return;
  }
}


#ifndef _WIN32
// ---------------------------------------------------------------------------------------
// Entries that are not plain files of our own: a link in the Documents folder must never make
// the store read or write the file it points to. Such an entry is set aside (renamed, the link
// itself) and a fresh file of the user's alone takes its place.

enum class Entry { symlinkToVictim, danglingSymlink, hardLinkToVictim, fifo, directory };

struct LinkCase {
  const char* name;
  bool onMain;  // else the backup
  Entry entry;
};

void PrintTo(const LinkCase& c, std::ostream* os) { *os << c.name; }

mode_t modeOf(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode;
}

class StoreLinkTest : public StoreTest, public ::testing::WithParamInterface<LinkCase> {
 protected:
  fs::path victim() const { return folder() / "victim" / "important.txt"; }
  fs::path missingTarget() const { return folder() / "victim" / "created-by-link.txt"; }
  // Puts the case's entry in place of `at`.
  void plant(const fs::path& at, Entry entry) {
    fs::remove(at);
    switch (entry) {
      case Entry::symlinkToVictim: fs::create_symlink(victim(), at); break;
      case Entry::danglingSymlink: fs::create_symlink(missingTarget(), at); break;
      case Entry::hardLinkToVictim: fs::create_hard_link(victim(), at); break;
      case Entry::fifo: ASSERT_EQ(::mkfifo(at.c_str(), 0600), 0); break;
      case Entry::directory: fs::create_directory(at); break;
    }
  }
  // Whatever was planted is still there under a set-aside name, untouched.
  void expectSetAside(const fs::path& entryPath, Entry entry) {
    int found = 0;
    for (const auto& e : fs::directory_iterator(folder())) {
      const std::string name = e.path().filename().string();
      if (name.rfind(entryPath.filename().string() + ".damaged", 0) != 0) continue;
      ++found;
      switch (entry) {
        case Entry::symlinkToVictim: EXPECT_EQ(fs::read_symlink(e.path()), victim()); break;
        case Entry::danglingSymlink: EXPECT_EQ(fs::read_symlink(e.path()), missingTarget()); break;
        case Entry::hardLinkToVictim: EXPECT_TRUE(fs::equivalent(e.path(), victim())); break;
        case Entry::fifo: EXPECT_TRUE(S_ISFIFO(modeOf(e.path()))); break;
        case Entry::directory: EXPECT_TRUE(fs::is_directory(e.path())); break;
      }
    }
    EXPECT_EQ(found, 1) << "one set-aside entry for " << entryPath;
  }
  void expectVictimUntouched() {
    EXPECT_EQ(readFile(victim()), kVictim);
    EXPECT_FALSE(fs::exists(missingTarget()));
  }
  void expectPlainUserOnlyFile(const fs::path& p) {
    const mode_t mode = modeOf(p);
    EXPECT_TRUE(S_ISREG(mode)) << p;
    EXPECT_EQ(mode & 0777, 0600u) << p;
  }

  // A victim that even parses as a store: reading through the link would be seen too.
  const std::string kVictim = R"({"token":"victim","deviceId":"victim"})";
};

TEST_P(StoreLinkTest, EntryIsSetAsideAndNeverReadOrWrittenThrough) {
  const LinkCase& c = GetParam();
  fs::create_directories(victim().parent_path());
  writeFile(victim(), kVictim);
  writeFile(mainFile(), R"({"deviceId":"main"})");
  writeFile(backupFile(), R"({"deviceId":"backup"})");
  const fs::path at = c.onMain ? mainFile() : backupFile();
  plant(at, c.entry);

  auto& store = open();
  // A main entry that is no file of ours is a damaged main file: the backup is used.
  EXPECT_EQ(store.read("deviceId"), json(c.onMain ? "backup" : "main"));
  store.write("after", 1);
  store.flushNow();

  expectVictimUntouched();
  expectSetAside(at, c.entry);
  const json expected = {{"deviceId", c.onMain ? "backup" : "main"}, {"after", 1}};
  EXPECT_EQ(mainJson(), expected);
  EXPECT_EQ(json::parse(readFile(backupFile()).value_or("")), expected);
  expectPlainUserOnlyFile(mainFile());
  expectPlainUserOnlyFile(backupFile());
}

INSTANTIATE_TEST_SUITE_P(
    Entries, StoreLinkTest,
    ::testing::Values(LinkCase{"MainSymlink", true, Entry::symlinkToVictim},
                      LinkCase{"MainDanglingSymlink", true, Entry::danglingSymlink},
                      LinkCase{"MainHardLink", true, Entry::hardLinkToVictim},
                      LinkCase{"MainFifo", true, Entry::fifo},
                      LinkCase{"MainDirectory", true, Entry::directory},
                      LinkCase{"BackupSymlink", false, Entry::symlinkToVictim},
                      LinkCase{"BackupDanglingSymlink", false, Entry::danglingSymlink},
                      LinkCase{"BackupHardLink", false, Entry::hardLinkToVictim},
                      LinkCase{"BackupFifo", false, Entry::fifo},
                      LinkCase{"BackupDirectory", false, Entry::directory}),
    [](const auto& info) { return std::string(info.param.name); });

// The backup is opened afresh for every flush: a link planted while the client runs is set
// aside at the next flush.
// (The main file stays open for the whole run: only the backup's entry is looked up again.)
class StoreBackupLinkTest : public StoreLinkTest {};

TEST_P(StoreBackupLinkTest, BackupReplacedWhileRunningIsSetAsideAtTheNextFlush) {
  const LinkCase& c = GetParam();
  fs::create_directories(victim().parent_path());
  writeFile(victim(), kVictim);
  auto& store = open();
  store.write("before", 1);
  store.flushNow();
  plant(backupFile(), c.entry);
  store.write("after", 2);
  store.flushNow();
  expectVictimUntouched();
  expectSetAside(backupFile(), c.entry);
  EXPECT_EQ(json::parse(readFile(backupFile()).value_or("")), json({{"before", 1}, {"after", 2}}));
  expectPlainUserOnlyFile(backupFile());
}

INSTANTIATE_TEST_SUITE_P(
    Entries, StoreBackupLinkTest,
    ::testing::Values(LinkCase{"BackupSymlink", false, Entry::symlinkToVictim},
                      LinkCase{"BackupDanglingSymlink", false, Entry::danglingSymlink},
                      LinkCase{"BackupHardLink", false, Entry::hardLinkToVictim},
                      LinkCase{"BackupFifo", false, Entry::fifo},
                      LinkCase{"BackupDirectory", false, Entry::directory}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(StoreTest, StoreFilesAreReadableByTheUserOnly) {
  const mode_t oldMask = ::umask(022);
  {
    auto& store = open();
    store.write("a", 1);
    store.flushNow();
  }
  ::umask(oldMask);
  for (const fs::path& p : {mainFile(), backupFile()}) EXPECT_EQ(modeOf(p) & 0777, 0600u) << p;

  // Files of an earlier version (world-readable) are made private when they are opened.
  KeyValueStore::closeForTests();
  fs::permissions(mainFile(), fs::perms(0644));
  fs::permissions(backupFile(), fs::perms(0644));
  auto& store = open();
  store.write("b", 2);
  store.flushNow();
  for (const fs::path& p : {mainFile(), backupFile()}) EXPECT_EQ(modeOf(p) & 0777, 0600u) << p;
  EXPECT_EQ(mainJson(), json({{"a", 1}, {"b", 2}}));
}
#endif

}  // namespace
