// The tunnel channel's client: the configuration file's exact text, how it is written, and
// how the channel's replies are read.
#include "plugins/orvo_plugin.h"

#include <QCoreApplication>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QTest>

#include <gtest/gtest.h>

#ifdef _WIN32
#include <windows.h>
#include <knownfolders.h>
#include <shlobj.h>
#else
#include <sys/stat.h>
#endif

#include "mirel/platform/folders.h"
#include "mirel/platform/outside_file.h"
#include "tunnel_config.h"

namespace mirel {
namespace {

using plugin_host::MethodReply;
using plugin_host::Value;

// The per-user data root, moved into a test folder for the life of this object.
class DataRoot {
 public:
  // The override sits outside this object, so a test builds it before the first createFile() or
  // startProxy() call that should see the folder and keeps it until the last one.
  explicit DataRoot(const QString& root) {
    platform::setDataRootForTests(platform::pathFromUtf8(root.toStdString()));
  }
  // A default value ends the override. Tests declare the temporary folder first and this second,
  // so the override goes before the folder it points at is deleted.
  ~DataRoot() { platform::setDataRootForTests({}); }
  // A copy would clear the override at its own end, while the original still counts on it.
  DataRoot(const DataRoot&) = delete;
  DataRoot& operator=(const DataRoot&) = delete;
};

// A baseline that configText() accepts as it stands, so a refusal after an edit can be put down to
// that edit. It sets no direct IP ranges: the rules are then one keyword and the closing FINAL.
TunnelConfig lineConfig(const QString& password = QStringLiteral("pw")) {
  TunnelConfig c;
  c.host = QStringLiteral("203.0.113.7");
  c.port = 1080;
  c.user = QStringLiteral("user-1");
  c.password = password;
  c.dnsServers = {QStringLiteral("8.8.8.8")};
  c.directDomainKeywords = {QStringLiteral("bypass.example")};
  return c;
}

TEST(OrvoPluginConfig, OneKeywordGivesExactlyThirteenLines) {
  // The password holds a blank and an equals sign inside. Both must come out unquoted and
  // unescaped.
  const auto text = OrvoPlugin::configText(lineConfig(QStringLiteral("p w=1")));
  ASSERT_TRUE(text);
  EXPECT_EQ(*text,
            "[Env]\nDATAGRAM_BUFFER_SIZE=4\n[General]\nloglevel = error\nalways-fake-ip = *\ndns-server=8.8.8.8\n"
            "tun = Mirel Manager,10.0.0.1,255.255.255.252,10.0.0.2,1400\n[Proxy]\nDirect = direct\n"
            "Socks = socks,203.0.113.7,1080,username = user-1,password = p w=1,udp-over-tcp = false\n[Rule]\n"
            "DOMAIN-KEYWORD,bypass.example,Direct\nFINAL, Socks\n");
  // The last line ends in a line feed too: 2 lines for [Env], 5 for [General], 3 for [Proxy] and 3
  // for [Rule] make 13.
  EXPECT_EQ(text->count('\n'), 13);
}

TEST(OrvoPluginConfig, RulesFollowTheirListsInOrderAndTextStaysUtf8) {
  TunnelConfig c = lineConfig(QStringLiteral("密码"));
  c.dnsServers = {QStringLiteral("8.8.8.8"), QStringLiteral("1.1.1.1")};
  c.directIpCidrs = {QStringLiteral("10.0.0.0/8"), QStringLiteral("192.168.0.0/16")};
  // Given as b before a, so a writer that sorted its rules would fail.
  c.directDomainKeywords = {QStringLiteral("b"), QStringLiteral("a")};
  const auto text = OrvoPlugin::configText(c);
  ASSERT_TRUE(text);
  EXPECT_TRUE(text->contains("dns-server=8.8.8.8,1.1.1.1\n"));
  // Checking the end of the text fixes the order of the groups as well: IP ranges, then keywords,
  // then FINAL with nothing behind it.
  EXPECT_TRUE(text->endsWith("[Rule]\nIP-CIDR,10.0.0.0/8,Direct\nIP-CIDR,192.168.0.0/16,Direct\n"
                             "DOMAIN-KEYWORD,b,Direct\nDOMAIN-KEYWORD,a,Direct\nFINAL, Socks\n"));
  // The two characters are three UTF-8 bytes each, E5 AF 86 and E7 A0 81, and the comma of the
  // next field follows at once.
  EXPECT_TRUE(text->contains("password = \xE5\xAF\x86\xE7\xA0\x81,"));
  // EF BB BF would be a byte order mark ahead of the first section heading.
  EXPECT_FALSE(text->startsWith("\xEF\xBB\xBF"));
}

// Values go into the text without escaping, so a separator inside one would act as a separator.
// The password `a\nFINAL, Direct` would end the Socks line early and leave `FINAL, Direct` as a
// line of its own; the one with a comma would put a second udp-over-tcp field ahead of the
// writer's.
TEST(OrvoPluginConfig, ValuesThatWouldChangeTheRulesAreRefused) {
  const std::pair<const char*, std::function<void(TunnelConfig&)>> cases[] = {
      {"comma in password", [](TunnelConfig& c) { c.password = QStringLiteral("a,udp-over-tcp = true"); }},
      {"line feed in password", [](TunnelConfig& c) { c.password = QStringLiteral("a\nFINAL, Direct"); }},
      {"carriage return in user", [](TunnelConfig& c) { c.user = QStringLiteral("u\r"); }},
      {"comma in host", [](TunnelConfig& c) { c.host = QStringLiteral("1.2.3.4,80"); }},
      {"comma in a keyword", [](TunnelConfig& c) { c.directDomainKeywords = {QStringLiteral("a,Socks")}; }},
      // The reader takes the blanks around a value away: these would reach the tunnel as
      // other credentials than the line's.
      {"leading blank in user", [](TunnelConfig& c) { c.user = QStringLiteral(" user-1"); }},
      {"trailing tab in user", [](TunnelConfig& c) { c.user = QStringLiteral("user-1\t"); }},
      {"leading tab in password", [](TunnelConfig& c) { c.password = QStringLiteral("\tpw"); }},
      {"trailing blank in password", [](TunnelConfig& c) { c.password = QStringLiteral("pw "); }},
      {"password of blanks only", [](TunnelConfig& c) { c.password = QStringLiteral("  "); }},
      {"trailing ideographic space in password", [](TunnelConfig& c) { c.password = QStringLiteral("pw\u3000"); }},
      {"trailing blank in host", [](TunnelConfig& c) { c.host = QStringLiteral("203.0.113.7 "); }},
      {"NUL in password", [](TunnelConfig& c) { c.password = QString(QStringLiteral("p")) + QChar(u'\0') + u'w'; }},
      {"empty keyword", [](TunnelConfig& c) { c.directDomainKeywords = {QString()}; }},
      {"keyword with a trailing blank", [](TunnelConfig& c) { c.directDomainKeywords = {QStringLiteral("b.example ")}; }},
  };
  for (const auto& [name, edit] : cases) {
    // Each row starts from a fresh baseline, so edits do not add up.
    TunnelConfig c = lineConfig();
    edit(c);
    QString why;
    EXPECT_FALSE(OrvoPlugin::configText(c, &why)) << name;
    EXPECT_FALSE(why.isEmpty()) << name;
    // The line feed row is the one with FINAL in its value. The value may be a credential, and a
    // reason that quoted it would carry it wherever the reason is shown.
    EXPECT_FALSE(why.contains(QStringLiteral("FINAL"))) << "the value itself is not repeated: " << name;
  }
}

// What the tunnel component reads from the file is what the line says, for every
// credential the writer accepts; anything it could not carry unchanged is refused.
TEST(OrvoPluginConfig, AcceptedCredentialsReachTheTunnelUnchanged) {
  const QString values[] = {
      QStringLiteral("plain"),     QStringLiteral("in ner"),   QStringLiteral("a\tb"),
      QStringLiteral("k=v = w"),   QStringLiteral("#hash"),    QStringLiteral("[Rule]"),
      QStringLiteral("密码 Ω"),    QStringLiteral(""),         QStringLiteral(" edge"),
      QStringLiteral("edge\t"),    QStringLiteral("\u00a0nbsp"), QStringLiteral("x,y"),
  };
  // User and password share one line, so each value is tried beside each other one, 12 x 12 = 144
  // pairs: a fault in one field could spill into its neighbour.
  for (const QString& user : values) {
    for (const QString& password : values) {
      TunnelConfig c = lineConfig(password);
      c.user = user;
      const auto text = OrvoPlugin::configText(c);
      // A refusal is a valid outcome here, for `x,y` or ` edge` for example. What must not happen
      // is that a pair is written and then read back as something else.
      if (!text) continue;
      const auto parsed = orvo_plugin::parseTunnelFile(text->toStdString());
      ASSERT_TRUE(parsed.file) << parsed.error;
      const orvo_plugin::ProxyEntry& socks = parsed.file->finalProxy();
      EXPECT_EQ(QString::fromStdString(socks.username), user) << "password '" << password.toStdString() << "'";
      EXPECT_EQ(QString::fromStdString(socks.password), password) << "user '" << user.toStdString() << "'";
    }
  }
  // The values in the middle of the table are written, not refused wholesale.
  EXPECT_TRUE(OrvoPlugin::configText(lineConfig(QStringLiteral("in ner"))));
}

TEST(OrvoPluginConfig, FileIsReplacedWholeAndReadableByItsOwnerOnly) {
  QTemporaryDir dir;
  const QString path = dir.filePath(QStringLiteral("config.conf"));
  {
    QFile old(path);
    ASSERT_TRUE(old.open(QIODevice::WriteOnly));
    // 4096 bytes against the 6 of the new text: writing over the start without cutting the file
    // would leave 4090 old bytes behind.
    old.write(QByteArray(4096, 'x'));
  }
#ifndef _WIN32
  // Opened up to group and others first, so the 0600 below cannot simply be the old file's mode.
  ASSERT_EQ(::chmod(path.toLocal8Bit().constData(), 0644), 0);
#endif
  // An empty string means success; otherwise it holds the reason.
  ASSERT_EQ(OrvoPlugin::writeConfigFile(path, "short\n"), QString());
  QFile file(path);
  ASSERT_TRUE(file.open(QIODevice::ReadOnly));
  EXPECT_EQ(file.readAll(), "short\n");
#ifndef _WIN32
  struct stat st {};
  ASSERT_EQ(::stat(path.toLocal8Bit().constData(), &st), 0);
  // The mask drops the file type bits and keeps the permissions.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
#endif
  // (On Windows the file takes the access list of the per-user folder it lies in: see
  // FileLiesInTheUsersOwnFolder.)
  // Nothing is left beside it.
  EXPECT_EQ(QDir(dir.path()).entryList(QDir::Files), QStringList{QStringLiteral("config.conf")});
}

TEST(OrvoPluginConfig, UnwritablePlaceGivesAReason) {
  QTemporaryDir dir;
  // A folder already has the file's name, so no file can take its place.
  ASSERT_TRUE(QDir(dir.path()).mkdir(QStringLiteral("config.conf")));
  EXPECT_FALSE(OrvoPlugin::writeConfigFile(dir.filePath(QStringLiteral("config.conf")), "x\n").isEmpty());
  EXPECT_FALSE(OrvoPlugin::writeConfigFile(QString(), "x\n").isEmpty());
}

// A channel that answers every call with `reply` through the event loop, recording the calls.
struct ScriptedChannel {
  MethodReply reply;
  std::vector<std::pair<std::string, Value>> calls;
  // Runs once the call is recorded and before the reply is queued, which lets a test look at the
  // state of things at the moment of the call.
  std::function<void()> onCall;
  // The function returned keeps `this`, so the channel must stay where it is and outlive the
  // plugin that uses it. The tests declare it before the plugin for that reason.
  ChannelCall call() {
    return [this](const std::string& method, Value args, std::function<void(MethodReply)> onReply) {
      calls.emplace_back(method, std::move(args));
      if (onCall) onCall();
      // Queued, so the answer comes when the event loop next runs and not inside the plugin's own
      // call; tests therefore have to wait for it. The reply is copied into the event.
      QMetaObject::invokeMethod(QCoreApplication::instance(), [r = reply, onReply] { onReply(r); }, Qt::QueuedConnection);
    };
  }
};

// Nothing but a success holding the boolean true counts as loaded. The integer 1, the text "true",
// an empty success and both kinds of failure read as false.
TEST(OrvoPluginChannel, LoadLibraryReplyReadsAsAFlag) {
  const std::pair<MethodReply, bool> rows[] = {
      {MethodReply::success(Value(true)), true},          {MethodReply::success(Value(false)), false},
      {MethodReply::success(), false},                    {MethodReply::success(Value(std::int32_t{1})), false},
      {MethodReply::success(Value("true")), false},       {MethodReply::error("x"), false},
      {MethodReply::notImplemented(), false}};
  for (const auto& [reply, expected] : rows) {
    ScriptedChannel channel{reply, {}, {}};
    OrvoPlugin plugin(channel.call());
    // Stays empty until the callback runs, which tells "no answer yet" from an answer of false.
    std::optional<bool> got;
    plugin.loadLibrary([&](bool loaded) { got = loaded; });
    ASSERT_TRUE(QTest::qWaitFor([&] { return got.has_value(); }, 2000));
    EXPECT_EQ(*got, expected);
    ASSERT_EQ(channel.calls.size(), 1u);
    EXPECT_EQ(channel.calls[0].first, "loadLibrary");
    EXPECT_TRUE(channel.calls[0].second.isNull()) << "sent without arguments";
  }
}

TEST(OrvoPluginChannel, StartWritesTheFileBeforeCallingWithItsPath) {
  QTemporaryDir home;
  const DataRoot root(home.path());
  ScriptedChannel channel{MethodReply::success(Value("OK")), {}, {}};
  QByteArray atCall;
  // Reads the file while the call is being made. Read after the wait, it would look right even if
  // it had been written too late.
  channel.onCall = [&] {
    QFile f(OrvoPlugin::createFile());
    if (f.open(QIODevice::ReadOnly)) atCall = f.readAll();
  };
  OrvoPlugin plugin(channel.call());
  std::optional<OrvoPlugin::StartOutcome> outcome;
  plugin.startProxy(lineConfig(), [&](OrvoPlugin::StartOutcome o) { outcome = std::move(o); });
  ASSERT_TRUE(QTest::qWaitFor([&] { return outcome.has_value(); }, 3000));
  EXPECT_EQ(outcome->reply, QStringLiteral("OK"));
  EXPECT_EQ(outcome->error, QString());
  EXPECT_EQ(atCall, *OrvoPlugin::configText(lineConfig()));
  ASSERT_EQ(channel.calls.size(), 1u);
  EXPECT_EQ(channel.calls[0].first, "startProxy");
  // The native form matters, as the path is compared as text: on Windows it has backslashes.
  const QString expectedPath = QDir::toNativeSeparators(home.path() + QStringLiteral("/MirelManager/config.conf"));
  EXPECT_EQ(OrvoPlugin::createFile(), expectedPath);
  // The path is the single argument, and it travels as UTF-8.
  EXPECT_EQ(channel.calls[0].second,
            Value(plugin_host::Map{{Value("configPath"), Value(expectedPath.toStdString())}}));
}

// User folders named outside ASCII and outside any ANSI code page ("ł" is in no Chinese or
// Western one): the file lands there, whole, and the tunnel is told that very path.
TEST(OrvoPluginChannel, ApplicationFolderOutsideAsciiKeepsItsName) {
  for (const QString& user : {QStringLiteral("用户 Ωμέγα 😀"), QStringLiteral("测试用户ł")}) {
    SCOPED_TRACE(user.toStdString());
    QTemporaryDir base;
    const QString home = base.filePath(user + QStringLiteral("/AppData/Roaming"));
    // Only the data root is made here. The MirelManager folder below it has to come from
    // startProxy().
    ASSERT_TRUE(QDir().mkpath(home));
    const DataRoot root(home);
    ScriptedChannel channel{MethodReply::success(Value("OK")), {}, {}};
    OrvoPlugin plugin(channel.call());
    std::optional<OrvoPlugin::StartOutcome> outcome;
    plugin.startProxy(lineConfig(), [&](OrvoPlugin::StartOutcome o) { outcome = std::move(o); });
    ASSERT_TRUE(QTest::qWaitFor([&] { return outcome.has_value(); }, 3000));
    EXPECT_EQ(outcome->error, QString());
    const QString expectedPath = QDir::toNativeSeparators(home + QStringLiteral("/MirelManager/config.conf"));
    EXPECT_EQ(OrvoPlugin::createFile(), expectedPath);
    ASSERT_EQ(channel.calls.size(), 1u);
    EXPECT_EQ(channel.calls[0].second,
              Value(plugin_host::Map{{Value("configPath"), Value(expectedPath.toStdString())}}));
    // Opened by the expected name, so a name changed on its way to the disk would leave nothing to
    // open.
    QFile written(expectedPath);
    ASSERT_TRUE(written.open(QIODevice::ReadOnly));
    EXPECT_EQ(written.readAll(), *OrvoPlugin::configText(lineConfig()));
  }
}

#ifdef _WIN32
// The file holds the line's password. Windows gives the per-user roaming folder an access
// list of the user, SYSTEM and the administrators only, and files made in it inherit it: the
// counterpart of the owner-only mode on Linux. So the file must lie there, not in a shared place.
TEST(OrvoPluginChannel, FileLiesInTheUsersOwnFolder) {
  // No DataRoot in this test: it asks for the real roaming folder.
  PWSTR raw = nullptr;
  ASSERT_TRUE(SUCCEEDED(SHGetKnownFolderPath(FOLDERID_RoamingAppData, 0, nullptr, &raw)) && raw);
  const QString roaming = QString::fromWCharArray(raw);
  // The shell allocates the string and the caller frees it, which can be done now that `roaming`
  // has its own copy.
  CoTaskMemFree(raw);
  EXPECT_EQ(OrvoPlugin::createFile(), QDir::toNativeSeparators(roaming + QStringLiteral("/MirelManager/config.conf")));
}
#endif

TEST(OrvoPluginChannel, RefusedValuesWriteNothingAndCallNothing) {
  QTemporaryDir home;
  const DataRoot root(home.path());
  ScriptedChannel channel{MethodReply::success(Value("OK")), {}, {}};
  OrvoPlugin plugin(channel.call());
  std::optional<OrvoPlugin::StartOutcome> outcome;
  plugin.startProxy(lineConfig(QStringLiteral("a,b")), [&](OrvoPlugin::StartOutcome o) { outcome = std::move(o); });
  ASSERT_TRUE(QTest::qWaitFor([&] { return outcome.has_value(); }, 3000));
  EXPECT_FALSE(outcome->error.isEmpty());
  // No reply at all, as opposed to an empty one: the outcome comes from the check of the values,
  // before the channel is used.
  EXPECT_FALSE(outcome->reply);
  EXPECT_TRUE(channel.calls.empty());
  // The home folder is new, so a file found here could only come from this call.
  EXPECT_FALSE(QFileInfo::exists(OrvoPlugin::createFile()));
}

}  // namespace
}  // namespace mirel
