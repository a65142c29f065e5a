// The acceleration service with the real parts: the stand-in service over TLS, the native
// host with the tunnel component and the per-process plugin (and its stand-in redirection
// library), and microsocks with a user name and password as the line.
#include "services/accelerate_service.h"

#include "accelerate_test_support.h"
#include "binding/global_binding.h"
#include "http/api.h"
#include "mirel/platform/outside_file.h"
#include "utils/log_file.h"

#include <QFile>
#include <QFileInfo>
#include <QSignalSpy>

#include <algorithm>

namespace mirel::testing {
namespace {

using nlohmann::json;

// The texts a toast must carry word for word; the tests compare them with presenter_.toasts. The
// first three answer a start refused by its own checks and are expected as info toasts, the next
// ones answer a start that got as far as the line's data or the component.
const QString kOverseasOnly = QStringLiteral("仅支持非中国大陆环境下使用，请切换环境后再试！");
const QString kNoLine = QStringLiteral("请先选择线路");
const QString kExpired = QStringLiteral("当前线路已过期，请选择有效期内线路连接");
const QString kRefusedLogin = QStringLiteral("线路认证失败，请刷新线路后重试");
const QString kUnreachable = QStringLiteral("线路无法连接，请稍后重试或更换线路");
const QString kIncomplete = QStringLiteral("线路信息有误，请刷新线路后重试");
// The fall-back wording. It is expected for component answers that have no message of their own,
// such as the rp_filter text, "OK " or a channel error, and when the configuration file cannot be
// written.
const QString kGeneric = QStringLiteral("加速启动失败，请稍后重试");

// Follows one whole connection in order: the file, the component calls, the requests, the stored
// values, the duration, then the stop. The state history at the end covers the entire run, so a
// repeated or extra state anywhere in it fails the test.
TEST_F(AccelerateTest, GlobalModeConnectsThroughTheCheckedLineAndStops) {
  auto& acc = service_();
  const LinePtr line = goodLine();
  acc.toggleConnection(line);
  // Everything below reads what the start left behind, so nothing may be looked at before this
  // state is reached.
  ASSERT_TRUE(waitFor(ConnectState::connected));

  // The file was written whole before the component was asked, user-only.
  const QString path = configPath();
  QFile file(path);
  ASSERT_TRUE(file.open(QIODevice::ReadOnly));
  const QByteArray text = file.readAll();
  // Compared byte for byte; the three checks after it name the likeliest differences, a changed
  // line count, Windows line ends or a byte order mark, so that a failure says which one it was.
  EXPECT_EQ(text, expectedConfig(socksPort(), kSocksUser, kSocksPassword));
  EXPECT_EQ(text.count('\n'), 13);
  EXPECT_FALSE(text.contains('\r'));
  EXPECT_FALSE(text.startsWith("\xEF\xBB\xBF"));
  // Removes the owner's read and write bits and expects nothing to be left, so any group, other or
  // execute bit fails. Qt reports the owner's and the current user's rights as separate flags,
  // which is why both pairs are removed.
  EXPECT_EQ(QFileInfo(path).permissions() & ~(QFileDevice::ReadUser | QFileDevice::WriteUser |
                                                QFileDevice::ReadOwner | QFileDevice::WriteOwner),
            QFileDevice::Permissions());
  // The exact list also fixes the order and the number of calls: the library is loaded once,
  // before the one start.
  EXPECT_EQ(tunnelCalls_, (std::vector<std::string>{"loadLibrary", "startProxy"}));

  const json requests = service().requests();
  // One connect asks for the address check twice; tests that slow down only its first answer rely
  // on "times": 1.
  EXPECT_EQ(countRequests(requests, "/client/local/check-ip"), 2);
  const json start = lastRequest(requests, "/client/accelerate/other/start");
  ASSERT_FALSE(start.is_null());
  // The body is compared as text, so the order of the keys and the absence of blanks count too.
  EXPECT_EQ(start.at("body"), R"({"proxyType":1,"feature":"feat-ok"})");

  // The stored time is in milliseconds since the epoch and 0 stands for "not connected", which the
  // checks after the stop expect again.
  EXPECT_GT(storedConnectedTime(), 0);
  const LinePtr stored = AccelerateService::lastConnectedLine();
  ASSERT_TRUE(stored);
  // Compares the lines themselves, not the pointers: the stored line has to carry the same
  // contents as the one that was connected.
  EXPECT_EQ(*stored, *line);
  EXPECT_TRUE(KeyValueStore::instance().read(keys::kAccReportId).has_value());
  EXPECT_TRUE(acc.tunnelStarted());

  // The duration: 0 during the first second, then whole seconds.
  EXPECT_EQ(acc.connectedDuration(), 0);
  // The duration moves only while the event loop runs, so the test polls for it. The bound of 2
  // below leaves room for a tick that is noticed late.
  ASSERT_TRUE(waitUntil([&] { return acc.connectedDuration() >= 1; }, 3000));
  EXPECT_LE(acc.connectedDuration(), 2);
  // Whole seconds, rounded toward zero: a tick 60.4 s after the start reads 60.
  KeyValueStore::instance().write(keys::kConnectedTime, QDateTime::currentMSecsSinceEpoch() - 59'400);
  // The wait above ended just after a tick, so the next one comes about 1 s after the write: 59.4
  // s + 1 s = 60.4 s, which must read 60, where rounding up would give 61. Moving the stored start
  // works because the duration is worked out from it and not by counting ticks.
  ASSERT_TRUE(waitUntil([&] { return acc.connectedDuration() >= 60; }, 3000));
  EXPECT_EQ(acc.connectedDuration(), 60);

  acc.toggleConnection();
  // Read with no event loop in between: toggleConnection() itself moves the state to closing, and
  // the rest of the stop follows later.
  EXPECT_EQ(acc.connectState(), ConnectState::closing);
  ASSERT_TRUE(waitFor(ConnectState::disconnected));
  EXPECT_EQ(states_, (std::vector<ConnectState>{ConnectState::connecting, ConnectState::connected,
                                                ConnectState::closing, ConnectState::disconnected}));
  EXPECT_EQ(tunnelCalls_.back(), "stopProxy");
  EXPECT_EQ(storedConnectedTime(), 0);
  EXPECT_EQ(acc.connectedDuration(), 0);
  // The stop clears what belongs to the running connection (line, stored time, duration, tunnel
  // flag) but not the last connected line, which is kept separately.
  EXPECT_FALSE(acc.currentLine());
  EXPECT_FALSE(acc.tunnelStarted());
  ASSERT_TRUE(AccelerateService::lastConnectedLine()) << "the last line stays for the next start";
  EXPECT_TRUE(presenter_.toasts.empty());
  // The four log lines go with the four states above; each carries its level as a prefix.
  const QStringList logged = logLines_;
  EXPECT_TRUE(logged.contains(QStringLiteral("INFO 连接中")));
  EXPECT_TRUE(logged.contains(QStringLiteral("INFO 连接成功")));
  EXPECT_TRUE(logged.contains(QStringLiteral("INFO 正常关闭中")));
  EXPECT_TRUE(logged.contains(QStringLiteral("INFO 未连接")));
}

// The component checks the line on the host's platform thread: a slow line does not hold
// the UI thread up.
TEST_F(AccelerateTest, SlowLineCheckLeavesTheUiThreadFree) {
  // The relay stands between the component and the real SOCKS5 server and holds the traffic back
  // by 1.5 s, so the line check is slow but still succeeds.
  DelayedRelay slow(socksPort(), std::chrono::milliseconds(1500));
  int ticks = 0;
  QTimer ticker;
  QObject::connect(&ticker, &QTimer::timeout, [&] { ++ticks; });
  // The timer fires on the test's own thread, the one that also drives the service, so its ticks
  // stop whenever that thread is blocked.
  ticker.start(50);
  auto& acc = service_();
  acc.toggleConnection(lineWith([&](json& j) { j["port"] = slow.port(); }));
  // The second call after loadLibrary is startProxy. Counting from here leaves out the ticks that
  // passed during the address checks, which would otherwise hide a blocked thread.
  ASSERT_TRUE(waitUntil([&] { return tunnelCalls_.size() == 2; }));  // startProxy sent
  const int ticksAtStart = ticks;
  ASSERT_TRUE(waitFor(ConnectState::connected, 8000));
  // About 30 ticks fit into the check's wait; a blocked UI thread would see none.
  EXPECT_GE(ticks - ticksAtStart, 10);
}

// The user is told what happened and what to do, once; the component's own words go to the log.
TEST_F(AccelerateTest, RefusedPasswordFailsWithoutAStartReport) {
  auto& acc = service_();
  // The line has all its fields and has not expired, so it passes the service's own checks; the
  // password is refused only when the component tries it against the SOCKS5 server.
  acc.toggleConnection(lineWith([](json& j) { j["password"] = "not-the-password"; }));
  ASSERT_TRUE(waitFor(ConnectState::disconnected, 8000));
  // A failure is a passing state: the service goes on from failed to disconnected by itself, so
  // the next click can start again.
  EXPECT_EQ(states_, (std::vector<ConnectState>{ConnectState::connecting, ConnectState::failed,
                                                ConnectState::disconnected}));
  // The start is reported only for a tunnel that came up, so a refused one must leave no request.
  EXPECT_EQ(countRequests(service().requests(), "/client/accelerate/other/start"), 0);
  EXPECT_EQ(tunnelCalls_, (std::vector<std::string>{"loadLibrary", "startProxy"}))
      << "a refused start is not stopped";
  EXPECT_TRUE(stdoutHas("result:UNAUTHORIZED"));
  // Fatal, because the lines below index the first toast; the exact size also rules out a second
  // message for the same failure.
  ASSERT_EQ(presenter_.toasts.size(), 1u);
  EXPECT_EQ(presenter_.toasts[0].text, kRefusedLogin);
  EXPECT_EQ(presenter_.toasts[0].type, ToastType::error);
  EXPECT_TRUE(logLines_.contains(QStringLiteral("ERROR connection start failed: the tunnel component answered: UNAUTHORIZED")))
      << logLines_.join(QLatin1Char('\n')).toStdString();
  EXPECT_EQ(storedConnectedTime(), 0);
}

// A line whose server does not answer at all (nothing listens on its port).
TEST_F(AccelerateTest, UnreachableLineSaysSo) {
  // Only a number is taken here and nothing is started on it, so the component's connection to
  // that port is refused.
  const int port = socks5::testing::freePort();
  service_().toggleConnection(lineWith([port](json& j) { j["port"] = port; }));
  ASSERT_TRUE(waitFor(ConnectState::failed, 8000));
  ASSERT_TRUE(waitFor(ConnectState::disconnected));
  ASSERT_EQ(presenter_.toasts.size(), 1u);
  EXPECT_EQ(presenter_.toasts[0].text, kUnreachable);
}

// One start that ends in the service's own checks. The two functions run inside the test body,
// once the fixture is set up, because they need its service and lines and because an expiry must
// be relative to the moment of the test.
struct RefusedStart {
  const char* name;
  // Optional preparation; it is empty in the cases where the line alone causes the refusal, so it
  // must be tested before it is called.
  std::function<void(AccelerateTest&)> arrange;
  std::function<LinePtr(AccelerateTest&)> line;
  QString toast;
};
// GoogleTest finds this overload through the type's namespace and prints the case's name in
// messages instead of the object's raw bytes.
void PrintTo(const RefusedStart& c, std::ostream* os) { *os << c.name; }

class AccelerateRefused : public AccelerateTest, public ::testing::WithParamInterface<RefusedStart> {};

// The checks come before the configuration file and before startProxy, so a refused start leaves
// no file, no tunnel call and no report. The library is already loaded by then, which is why
// loadLibrary is still in the list.
TEST_P(AccelerateRefused, ShowsItsToastAndCallsNoPlugin) {
  const auto& c = GetParam();
  if (c.arrange) c.arrange(*this);
  auto& acc = service_();
  acc.toggleConnection(c.line(*this));
  ASSERT_TRUE(waitFor(ConnectState::failed));
  ASSERT_TRUE(waitFor(ConnectState::disconnected));
  ASSERT_EQ(presenter_.toasts.size(), 1u);
  EXPECT_EQ(presenter_.toasts[0].text, c.toast);
  // A refusal by these checks is shown as info, while a failure answered by the component is shown
  // as an error.
  EXPECT_EQ(presenter_.toasts[0].type, ToastType::info);
  EXPECT_EQ(tunnelCalls_, (std::vector<std::string>{"loadLibrary"}));
  EXPECT_FALSE(QFileInfo::exists(configPath()));
  EXPECT_EQ(countRequests(service().requests(), "/client/accelerate/other/start"), 0);
}

// The names become part of the test names, so they have to be unique and made of letters, digits
// or underscores. The four cases are a negative address check, no line at all, an end time just
// passed and an end time that is absent, which counts as expired.
INSTANTIATE_TEST_SUITE_P(
    Checks, AccelerateRefused,
    ::testing::Values(
        RefusedStart{"notOverseas",
                     [](AccelerateTest&) {
                       // The answer is well formed and only its value is negative, so this is the
                       // refusal itself and not a failed request.
                       AccelerateTest::service().fault(QStringLiteral("/local/check-ip"),
                                                       json{{"kind", "raw"}, {"body", R"({"data":false})"}});
                     },
                     [](AccelerateTest& t) { return t.goodLine(); }, kOverseasOnly},
        RefusedStart{"noLine", {}, [](AccelerateTest&) { return LinePtr(); }, kNoLine},
        RefusedStart{"expiredOneMillisecondAgo", {},
                     [](AccelerateTest& t) {
                       // The smallest step past the end: the time is taken when the line is made,
                       // so by the time it is checked the line is at least one millisecond over.
                       return t.lineWith([](json& j) { j["endTime"] = QDateTime::currentMSecsSinceEpoch() - 1; });
                     },
                     kExpired},
        RefusedStart{"withoutEndTime", {},
                     [](AccelerateTest& t) { return t.lineWith([](json& j) { j.erase("endTime"); }); }, kExpired}),
    [](const auto& info) { return std::string(info.param.name); });

// Runs four attempts on one service. The states and the log are emptied for each round, but the
// toasts and the tunnel calls are left to add up: four toasts at the end mean one per attempt, and
// a single loadLibrary throughout means the library is not loaded again.
TEST_F(AccelerateTest, LineMissingAProxyFieldFailsBeforeTheFileIsWritten) {
  for (const char* field : {"ip", "port", "account", "password"}) {
    SCOPED_TRACE(field);
    logLines_.clear();
    states_.clear();
    service_().toggleConnection(lineWith([field](json& j) { j.erase(field); }));
    ASSERT_TRUE(waitFor(ConnectState::disconnected));
    EXPECT_EQ(states_, (std::vector<ConnectState>{ConnectState::connecting, ConnectState::failed,
                                                  ConnectState::disconnected}));
    EXPECT_FALSE(QFileInfo::exists(configPath()));
    EXPECT_EQ(tunnelCalls_, (std::vector<std::string>{"loadLibrary"}));
    EXPECT_TRUE(loggedError());
  }
  // One message per attempt.
  ASSERT_EQ(presenter_.toasts.size(), 4u);
  for (const auto& toast : presenter_.toasts) EXPECT_EQ(toast.text, kIncomplete);
}

// A comma separates the fields of a rule and a line break ends it, so a value holding either could
// add fields or whole rules to the configuration. For example "a\nFINAL, Direct" would turn the 13
// lines into 14, the new one a rule of its own. A lone carriage return is refused as well.
TEST_F(AccelerateTest, ValueThatWouldRewriteTheRulesIsRefusedBeforeAnythingIsWritten) {
  const std::pair<const char*, const char*> values[] = {
      {"password", "a,FINAL, Direct"}, {"password", "a\nFINAL, Direct"}, {"account", "u,x"},
      {"account", "u\r"},              {"ip", "127.0.0.1,1"}};
  for (const auto& [field, value] : values) {
    SCOPED_TRACE(std::string(field) + "=" + value);
    logLines_.clear();
    // The values are copied into new names because C++17 does not let a lambda capture structured
    // bindings directly.
    service_().toggleConnection(lineWith([f = field, v = value](json& j) { j[f] = v; }));
    ASSERT_TRUE(waitFor(ConnectState::disconnected));
    EXPECT_FALSE(QFileInfo::exists(configPath()));
    EXPECT_EQ(tunnelCalls_, (std::vector<std::string>{"loadLibrary"}));
    EXPECT_TRUE(loggedError());
    // Looks for the whole rejected value in each line of this round, so the error may say that a
    // field was refused but must not quote it.
    for (const QString& l : logLines_) EXPECT_FALSE(l.contains(QString::fromUtf8(value))) << "a secret in the log";
    // The toasts are not emptied between rounds, so the last one belongs to this attempt; back()
    // must not be called on an empty list.
    ASSERT_FALSE(presenter_.toasts.empty());
    EXPECT_EQ(presenter_.toasts.back().text, kIncomplete);
  }
}

// The password of the first start is longer than that of the second. If the old file were
// overwritten in place, its tail would remain after the new text, and the whole-file comparison at
// the end would show it.
TEST_F(AccelerateTest, SecondStartReplacesTheWholeFile) {
  auto& acc = service_();
  acc.toggleConnection(goodLine());
  ASSERT_TRUE(waitFor(ConnectState::connected));
  acc.toggleConnection();
  ASSERT_TRUE(waitFor(ConnectState::disconnected));
  // A shorter password (refused by the line, which does not matter here) leaves no rest.
  acc.toggleConnection(lineWith([](json& j) { j["password"] = "x"; }));
  // The refusal comes from the line after the file has been written, so the new file is in place
  // even though the attempt fails.
  ASSERT_TRUE(waitFor(ConnectState::failed, 8000));
  ASSERT_TRUE(waitFor(ConnectState::disconnected));
  QFile file(configPath());
  ASSERT_TRUE(file.open(QIODevice::ReadOnly));
  EXPECT_EQ(file.readAll(), expectedConfig(socksPort(), kSocksUser, "x"));
}

TEST_F(AccelerateTest, ClickWhileConnectingChangesNothing) {
  // Holds the first address check for 300 ms, so the attempt is still connecting when the two
  // further clicks arrive.
  service().fault(QStringLiteral("/local/check-ip"), json{{"kind", "slow"}, {"delayMs", 300}, {"times", 1}});
  auto& acc = service_();
  const LinePtr line = goodLine();
  acc.toggleConnection(line);
  // Neither a click with another line nor one without a line may act here: the first must not
  // replace the line, the second must not cancel the attempt.
  acc.toggleConnection(otherLine());
  acc.toggleConnection();
  EXPECT_EQ(acc.connectState(), ConnectState::connecting);
  EXPECT_EQ(acc.currentLine(), line);
  ASSERT_TRUE(waitFor(ConnectState::connected));
  // Checked again after the connection is up, since the ignored line could also have been taken
  // over later in the attempt.
  EXPECT_EQ(acc.currentLine(), line);
}

TEST_F(AccelerateTest, StartReportWithoutDataStillConnectsAndKeepsTheEarlierAnswer) {
  // The key holds the start report's answer. A value is put there first so that the test can tell
  // "left alone" from "never written": an answer whose data is null must neither overwrite it nor
  // fail the connection.
  KeyValueStore::instance().write(keys::kAccReportId, json{{"id", "earlier"}});
  service().fault(QStringLiteral("/accelerate/other/start"), json{{"kind", "raw"}, {"body", R"({"data":null})"}});
  service_().toggleConnection(goodLine());
  ASSERT_TRUE(waitFor(ConnectState::connected));
  EXPECT_EQ(KeyValueStore::instance().read(keys::kAccReportId), json({{"id", "earlier"}}));
}

// One answer given in the component's place and the toast it must lead to. The answer may be text,
// another type, nothing, an error or "not implemented".
struct ChannelFault {
  const char* name;
  plugin_host::MethodReply reply;
  QString toast;  // the one message the user sees
};
void PrintTo(const ChannelFault& c, std::ostream* os) { *os << c.name; }

class AccelerateTunnelReply : public AccelerateTest, public ::testing::WithParamInterface<ChannelFault> {};

// Whatever the component answers other than the exact text "OK" is a failed start, told to
// the user once, in the interface's words.
TEST_P(AccelerateTunnelReply, IsAFailedStartWithItsMessage) {
  const ChannelFault& c = GetParam();
  // Set before the start, because the override takes the place of the real component's answer to
  // startProxy.
  tunnelReplyOverride_ = c.reply;
  service_().toggleConnection(goodLine());
  ASSERT_TRUE(waitFor(ConnectState::disconnected, 8000));
  EXPECT_EQ(states_, (std::vector<ConnectState>{ConnectState::connecting, ConnectState::failed,
                                                ConnectState::disconnected}));
  EXPECT_FALSE(service_().tunnelStarted());
  // There is no stopProxy: a start that was not answered with "OK" counts as not running, so there
  // is nothing to stop.
  EXPECT_EQ(tunnelCalls_, (std::vector<std::string>{"loadLibrary", "startProxy"}));
  EXPECT_TRUE(QFileInfo::exists(configPath())) << "the file is written before the call";
  // Leaves time for a second message to appear; without the wait, the size check below could pass
  // before a late toast came.
  settle(300);
  ASSERT_EQ(presenter_.toasts.size(), 1u);
  EXPECT_EQ(presenter_.toasts[0].text, c.toast);
  EXPECT_EQ(presenter_.toasts[0].type, ToastType::error);
  // The component's own words are kept for support.
  if (const std::string* text = c.reply.value.get<std::string>(); text && !text->empty()) {
    // Reached only for a non-empty text: get<std::string>() gives null for flags, integers and
    // missing values, and an empty text would be "contained" in any log line and prove nothing.
    EXPECT_TRUE(loggedError());
    EXPECT_TRUE(std::any_of(logLines_.begin(), logLines_.end(),
                            [&](const QString& l) { return l.contains(QString::fromStdString(*text)); }));
  }
}

// A reply that succeeds as a channel call. The component tells its refusals in this way too, with
// the reason as the text, so a successful reply alone does not mean that the tunnel started.
plugin_host::MethodReply text(const char* reply) { return plugin_host::MethodReply::success(plugin_host::Value(reply)); }

// The first rows give the component's reasons that have their own message. From "unknownReason"
// on, most rows fall back to kGeneric: "OK " shows that the answer is not trimmed, "ok" that case
// counts, and true and 0 that no other type is taken for success. An unimplemented call has its
// own message again, since it means that the component is not loaded.
INSTANTIATE_TEST_SUITE_P(
    Replies, AccelerateTunnelReply,
    ::testing::Values(
        ChannelFault{"unauthorized", text("UNAUTHORIZED"), kRefusedLogin},
        ChannelFault{"unreachable", text("line unreachable: connection refused"), kUnreachable},
        ChannelFault{"lineOnThisMachine",
                     text("the line's server is on this machine: its own traffic would loop through the tunnel"),
                     QStringLiteral("线路服务器在本机上，无法使用全局模式，请改用部分应用代理")},
        ChannelFault{"noWintun", text("global mode needs wintun.dll beside the program: The specified module could not be found."),
                     QStringLiteral("全局模式缺少wintun.dll，请重新安装客户端")},
        ChannelFault{"notAdministrator",
                     text("cannot create the network adapter (global mode needs administrator rights and the wintun "
                          "driver) (error 5)"),
                     QStringLiteral("全局模式需要管理员权限，请以管理员身份运行客户端")},
        ChannelFault{"noService", text("the tunnel service is not installed"), QStringLiteral("全局模式需要安装系统服务")},
        ChannelFault{"noTun", text("cannot open /dev/net/tun: No such device"),
                     QStringLiteral("全局模式无法使用虚拟网卡（/dev/net/tun），请检查系统是否支持")},
        ChannelFault{"helperMissing", text("the tunnel helper is missing"),
                     QStringLiteral("全局模式所需的隧道助手未安装或无权使用，请重新安装客户端")},
        ChannelFault{"helperNotAllowed", text("the tunnel helper may not be run by this user"),
                     QStringLiteral("全局模式所需的隧道助手未安装或无权使用，请重新安装客户端")},
        ChannelFault{"anotherTunnel", text("another tunnel is running (the device MirelManager is in use)"),
                     QStringLiteral("已有其他隧道在运行，请关闭后重试")},
        ChannelFault{"helperSilent", text("the tunnel helper did not answer"),
                     QStringLiteral("全局模式组件无响应，请稍后重试")},
        ChannelFault{"unknownReason", text("strict reverse-path filtering (rp_filter=1) drops the tunnel's answers"),
                     kGeneric},
        ChannelFault{"okWithABlank", text("OK "), kGeneric},
        ChannelFault{"lowerCase", text("ok"), kGeneric},
        ChannelFault{"emptyText", text(""), kGeneric},
        ChannelFault{"nothing", plugin_host::MethodReply::success(), kGeneric},
        ChannelFault{"aFlag", plugin_host::MethodReply::success(plugin_host::Value(true)), kGeneric},
        ChannelFault{"anInteger", plugin_host::MethodReply::success(plugin_host::Value(std::int32_t{0})), kGeneric},
        ChannelFault{"anError", plugin_host::MethodReply::error("boom", "failed"), kGeneric},
        ChannelFault{"notLoaded", plugin_host::MethodReply::notImplemented(),
                     QStringLiteral("全局模式组件未能加载，请重新安装客户端")}),
    [](const auto& info) { return std::string(info.param.name); });

// These two answers to startProxy make the service ask the user. The similar "the tunnel service
// is not installed" in the list above is an ordinary failure with its own toast.
constexpr const char* kNeedsInstall = "global mode needs the system service installed";
constexpr const char* kNeedsUpdate = "global mode needs the system service updated";

// Windows: global mode without the system service asks to install it, with one older than the
// program to update it (the confirm dialog stands in here as a prompt that records the
// question and is answered by the test).
class AccelerateServiceInstall : public AccelerateTest {
 protected:
  // Needs the base fixture first, as it sets up the service that the prompt is given to. The
  // prompt only stores the answer function, so the attempt stays open until the test calls it.
  void SetUp() override {
    AccelerateTest::SetUp();
    service_().setServicePrompt([this](AccelerateService::ServiceStep step, std::function<void(bool)> answer) {
      ++prompts_;
      steps_.push_back(step);
      // Kept instead of being called here, so a test can look at the waiting attempt before it
      // decides.
      answer_ = std::move(answer);
    });
    // The replies are used up in order, one for each startProxy. With only this one queued, the
    // first start asks for the service and the next gets the ordinary answer and connects; a test
    // that wants the second start to fail as well adds another.
    tunnelReplies_.push_back(text(kNeedsInstall));
  }
  // The first start finds an older service instead of none.
  void serviceIsOlder() { tunnelReplies_.front() = text(kNeedsUpdate); }
  // Starts, waits for the question and answers it.
  void startAndAnswer(bool install) {
    service_().toggleConnection(goodLine());
    // A failed ASSERT in this helper returns only from the helper. The calling test goes on and
    // then fails at its own checks.
    ASSERT_TRUE(waitUntil([&] { return prompts_ == 1; }, 5000));
    settle(200);
    // The user is deciding: the attempt waits, told nothing else.
    EXPECT_EQ(service_().connectState(), ConnectState::connecting);
    EXPECT_TRUE(presenter_.toasts.empty());
    ASSERT_TRUE(answer_);
    // Empties answer_ before the call: the answer runs once, and should the service ask again from
    // inside it, the new function is stored in a free place and not over the one that is running.
    std::exchange(answer_, {})(install);
  }

  // Counts the questions of the whole test; the "asked only once" tests compare it after a second
  // refusal.
  int prompts_ = 0;
  std::vector<AccelerateService::ServiceStep> steps_;
  // Empty while no question is open.
  std::function<void(bool)> answer_;
};

TEST_F(AccelerateServiceInstall, InstallingStartsAgainAndConnects) {
  startAndAnswer(true);
  ASSERT_TRUE(waitFor(ConnectState::connected));
  // After the install the service itself sends startProxy a second time; the user does not have to
  // click again.
  EXPECT_EQ(tunnelCalls_, (std::vector<std::string>{"loadLibrary", "startProxy", "installService", "startProxy"}));
  // The question, the install and the second start all happen within connecting, so to an observer
  // this is a single attempt.
  EXPECT_EQ(states_, (std::vector<ConnectState>{ConnectState::connecting, ConnectState::connected}));
  EXPECT_TRUE(service_().tunnelStarted());
  EXPECT_EQ(steps_, (std::vector<AccelerateService::ServiceStep>{AccelerateService::ServiceStep::install}));
  settle(200);
  EXPECT_TRUE(presenter_.toasts.empty());
}

// An older service is asked about as an update and replaced by the same elevated step.
TEST_F(AccelerateServiceInstall, AnOlderServiceIsUpdatedThenUsed) {
  // Must come before the start, because it replaces the reply that the first startProxy will take.
  serviceIsOlder();
  startAndAnswer(true);
  ASSERT_TRUE(waitFor(ConnectState::connected));
  EXPECT_EQ(tunnelCalls_, (std::vector<std::string>{"loadLibrary", "startProxy", "installService", "startProxy"}));
  // The component's answer decides the step the prompt is given, so the dialog can ask for an
  // update and not an install.
  EXPECT_EQ(steps_, (std::vector<AccelerateService::ServiceStep>{AccelerateService::ServiceStep::update}));
  settle(200);
  EXPECT_TRUE(presenter_.toasts.empty());
}

// Without a window to ask in, an older service ends the attempt with its own message.
TEST_F(AccelerateServiceInstall, WithoutAPromptAnOlderServiceEndsWithItsMessage) {
  serviceIsOlder();
  // An empty function takes away the prompt that SetUp() installed. The same reply that would open
  // the question now ends the attempt as an ordinary failure.
  service_().setServicePrompt({});
  service_().toggleConnection(goodLine());
  ASSERT_TRUE(waitFor(ConnectState::disconnected, 8000));
  EXPECT_EQ(tunnelCalls_, (std::vector<std::string>{"loadLibrary", "startProxy"}));
  settle(300);
  ASSERT_EQ(presenter_.toasts.size(), 1u);
  EXPECT_EQ(presenter_.toasts[0].text, QStringLiteral("全局模式需要更新系统服务"));
}

TEST_F(AccelerateServiceInstall, DecliningEndsTheAttemptWithoutAMessage) {
  // Declining goes through failed like other failures but shows no toast: the user made the choice
  // and needs no message about it. installService must not appear among the calls.
  startAndAnswer(false);
  ASSERT_TRUE(waitFor(ConnectState::disconnected, 8000));
  EXPECT_EQ(states_, (std::vector<ConnectState>{ConnectState::connecting, ConnectState::failed,
                                                ConnectState::disconnected}));
  EXPECT_EQ(tunnelCalls_, (std::vector<std::string>{"loadLibrary", "startProxy"}));
  settle(300);
  EXPECT_TRUE(presenter_.toasts.empty());
  EXPECT_EQ(prompts_, 1);
}

TEST_F(AccelerateServiceInstall, StillMissingAfterTheInstallIsAskedOnlyOnce) {
  // Queued behind the reply from SetUp(), so it answers the second startProxy, the one sent after
  // the install.
  tunnelReplies_.push_back(text(kNeedsInstall));
  startAndAnswer(true);
  ASSERT_TRUE(waitFor(ConnectState::disconnected, 8000));
  // The second start is made, but its refusal leads to no second installService. Asking again here
  // could go round without end when the install changes nothing.
  EXPECT_EQ(tunnelCalls_, (std::vector<std::string>{"loadLibrary", "startProxy", "installService", "startProxy"}));
  settle(300);
  EXPECT_EQ(prompts_, 1);
  ASSERT_EQ(presenter_.toasts.size(), 1u);
  EXPECT_EQ(presenter_.toasts[0].text, QStringLiteral("全局模式需要安装系统服务"));
}

TEST_F(AccelerateServiceInstall, StillOlderAfterTheUpdateIsAskedOnlyOnce) {
  // Replaces the first reply and then adds the second, so both starts find an older service.
  serviceIsOlder();
  tunnelReplies_.push_back(text(kNeedsUpdate));
  startAndAnswer(true);
  ASSERT_TRUE(waitFor(ConnectState::disconnected, 8000));
  EXPECT_EQ(tunnelCalls_, (std::vector<std::string>{"loadLibrary", "startProxy", "installService", "startProxy"}));
  settle(300);
  EXPECT_EQ(prompts_, 1);
  ASSERT_EQ(presenter_.toasts.size(), 1u);
  EXPECT_EQ(presenter_.toasts[0].text, QStringLiteral("全局模式需要更新系统服务"));
}

// A failed install or update: startReply decides which of the two the user is asked for, answer is
// what installService then returns, and toast is the message expected for that pair.
struct InstallFault {
  const char* name;
  const char* startReply;
  const char* answer;
  QString toast;
};
void PrintTo(const InstallFault& c, std::ostream* os) { *os << c.name; }

// Takes the prompt, the queued reply and startAndAnswer() from the install fixture and adds only
// the parameter.
class AccelerateServiceInstallFails : public AccelerateServiceInstall,
                                      public ::testing::WithParamInterface<InstallFault> {};

TEST_P(AccelerateServiceInstallFails, EndsWithItsOneMessage) {
  const InstallFault& c = GetParam();
  // Exchanges the queued reply for the one of this case before the start; adding it instead would
  // leave the default in front.
  tunnelReplies_.front() = text(c.startReply);
  installServiceReply_ = text(c.answer);
  startAndAnswer(true);
  ASSERT_TRUE(waitFor(ConnectState::disconnected, 8000));
  EXPECT_EQ(states_, (std::vector<ConnectState>{ConnectState::connecting, ConnectState::failed,
                                                ConnectState::disconnected}));
  // A failed install ends the attempt at once: startProxy is not sent a second time.
  EXPECT_EQ(tunnelCalls_, (std::vector<std::string>{"loadLibrary", "startProxy", "installService"}));
  settle(300);
  ASSERT_EQ(presenter_.toasts.size(), 1u);
  EXPECT_EQ(presenter_.toasts[0].text, c.toast);
  EXPECT_EQ(presenter_.toasts[0].type, ToastType::error);
  // The toast leaves out details such as the exit code, so the component's full answer has to be
  // in the log.
  EXPECT_TRUE(std::any_of(logLines_.begin(), logLines_.end(),
                          [&](const QString& l) { return l.contains(QString::fromUtf8(c.answer)); }));
}

// Each answer of the component is tried for both questions. The refused administrator prompt, for
// instance, must read as a cancelled install in one case and as a cancelled update in the other,
// so the message depends on the step as well as on the answer.
INSTANTIATE_TEST_SUITE_P(
    Answers, AccelerateServiceInstallFails,
    ::testing::Values(InstallFault{"promptRefused", kNeedsInstall, "the administrator prompt was refused",
                                   QStringLiteral("已取消安装系统服务")},
                      InstallFault{"exitCode", kNeedsInstall, "the system service could not be installed (exit code 5)",
                                   QStringLiteral("系统服务安装失败")},
                      InstallFault{"updatePromptRefused", kNeedsUpdate, "the administrator prompt was refused",
                                   QStringLiteral("已取消更新系统服务")},
                      InstallFault{"updateExitCode", kNeedsUpdate,
                                   "the system service could not be installed (exit code 1)",
                                   QStringLiteral("系统服务更新失败")}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(AccelerateTest, UnwritableApplicationSupportFolderFailsWithoutAskingTheComponent) {
  // A folder where the file should be: it cannot be replaced by a file.
  ASSERT_TRUE(QDir().mkpath(configPath()));
  service_().toggleConnection(goodLine());
  ASSERT_TRUE(waitFor(ConnectState::disconnected));
  // Index 0 is connecting, so this is the first state after it; at() throws if the attempt left no
  // second state.
  EXPECT_EQ(states_.at(1), ConnectState::failed);
  // The failed write stops the attempt before startProxy, so the component is never started on a
  // file that could not be replaced.
  EXPECT_EQ(tunnelCalls_, (std::vector<std::string>{"loadLibrary"}));
  EXPECT_TRUE(loggedError());
  ASSERT_EQ(presenter_.toasts.size(), 1u);
  EXPECT_EQ(presenter_.toasts[0].text, kGeneric);
}

// The log for support keeps why a start failed, with the component's own words and the
// diagnostic lines, and none of the credentials that passed through on the way: the login's
// password and SMS code, the session token (here in a service message), the line's password
// (here echoed by the component).
TEST_F(AccelerateTest, SupportLogKeepsTheReasonButNoCredential) {
  // Declared before the log file so that it is destroyed after it: the folder must still exist
  // while the file is open.
  QTemporaryDir logDir;
  LogFile file(platform::pathFromUtf8(logDir.path().toStdString()));
  // The log is shared by the whole program and gets the address of a local object, so it must be
  // detached again before this test returns.
  log.setFile(&file);
  std::optional<api::LoginData> byPassword;
  std::optional<api::LoginData> bySms;
  // The optional alone cannot tell "no answer yet" from "answered without data", so a separate
  // flag marks that the callback ran.
  bool passwordDone = false;
  bool smsDone = false;
  QObject context;
  api::loginByPassword(&context, QStringLiteral("13900000001"), QStringLiteral("pw-123456"),
                       [&](std::optional<api::LoginData> d) { byPassword = std::move(d), passwordDone = true; });
  api::loginBySms(&context, QStringLiteral("13900000001"), QStringLiteral("135790"),
                  [&](std::optional<api::LoginData> d) { bySms = std::move(d), smsDone = true; });
  ASSERT_TRUE(waitUntil([&] { return passwordDone && smsDone; }));
  ASSERT_TRUE(byPassword && bySms);
  // Taken after both logins, because the message made below must contain a token that is really in
  // use.
  const QString token = UserService::to().token();
  ASSERT_FALSE(token.isEmpty());
  // Puts the token into a service message, a place where it is plain text and no field name marks
  // it as a credential.
  service().fault(QStringLiteral("/customer/realName"),
                  json{{"kind", "raw"}, {"body", json{{"data", nullptr}, {"message", "session " + token.toStdString() + " expired"}}.dump()}});
  bool asked = false;
  api::realName(&context, [&](bool) { asked = true; });
  ASSERT_TRUE(waitUntil([&] { return asked; }));

  // Starts with the wording of a known reason and then repeats the user name and the password, so
  // the log has to keep the first part while removing the password from the second.
  tunnelReplyOverride_ = plugin_host::MethodReply::success(
      plugin_host::Value(std::string("line unreachable: ") + kSocksUser + "/" + kSocksPassword + " refused"));
  service_().toggleConnection(goodLine());
  ASSERT_TRUE(waitFor(ConnectState::failed, 8000));
  ASSERT_TRUE(waitFor(ConnectState::disconnected));
  // Brings what is still buffered into the file before it is read, and the line after it takes the
  // local file out of the shared log.
  file.flush();
  log.setFile(nullptr);

  QFile f(QString::fromStdString(platform::pathToUtf8(file.path())));
  ASSERT_TRUE(f.open(QIODevice::ReadOnly));
  const QString text = QString::fromUtf8(f.readAll());
  // The reason is checked before the secrets: an empty log would hold no credential either and
  // would pass the second half alone.
  EXPECT_TRUE(text.contains(QStringLiteral("ERROR connection start failed: the tunnel component answered: line unreachable")))
      << text.toStdString();
  EXPECT_TRUE(text.contains(QStringLiteral("STDOUT result:line unreachable")));
  EXPECT_TRUE(text.contains(QStringLiteral("/customer/mirel/loginC")));
  EXPECT_TRUE(text.contains(QStringLiteral("expired")));
  // The session token and the tokens of both login answers are looked for separately, as the two
  // logins may have been given different ones.
  for (const QString& secret : {QStringLiteral("pw-123456"), QStringLiteral("135790"), token, byPassword->token,
                                bySms->token, QString::fromLatin1(kSocksPassword)}) {
    EXPECT_FALSE(text.contains(secret)) << secret.toStdString() << " in the log";
  }
}

TEST_F(AccelerateTest, SwitchingLinesStopsAndConnectsWithTheNewLine) {
  auto& acc = service_();
  acc.toggleConnection(goodLine());
  ASSERT_TRUE(waitFor(ConnectState::connected));
  // Empties the history, so the four states expected below are those of the switch alone.
  states_.clear();
  const LinePtr next = otherLine();
  acc.switchLine(next);
  // The count is part of the condition because the service was connected before the switch too;
  // the state alone could be met by the old connection.
  ASSERT_TRUE(waitUntil([&] { return states_.size() >= 4 && acc.connectState() == ConnectState::connected; }, 8000));
  EXPECT_EQ(states_, (std::vector<ConnectState>{ConnectState::closing, ConnectState::disconnected,
                                                ConnectState::connecting, ConnectState::connected}));
  // stopProxy stands between the two starts: the old tunnel is stopped before the new one is asked
  // for, and the library is not loaded again.
  EXPECT_EQ(tunnelCalls_, (std::vector<std::string>{"loadLibrary", "startProxy", "stopProxy", "startProxy"}));
  EXPECT_EQ(acc.currentLine(), next);
  ASSERT_TRUE(AccelerateService::lastConnectedLine());
  EXPECT_EQ(AccelerateService::lastConnectedLine()->cbiId, next->cbiId);
  // The reaction was used up: a later stop stays stopped.
  acc.toggleConnection();
  ASSERT_TRUE(waitFor(ConnectState::disconnected));
  // Long enough for a left-over switch to start a new connection, which would show in the state
  // below.
  settle(700);
  EXPECT_EQ(acc.connectState(), ConnectState::disconnected);
}

// A switch stops the running connection and starts another: in any other state it is
// refused and the connection goes on as it would have.
struct RefusedSwitch {
  const char* name;
  // Brings the service into the state of the case; answers the line it connects with, if any.
  std::function<LinePtr(AccelerateTest&)> bringUp;
  // The state the service must reach without the switch; it also selects which group of checks
  // applies.
  ConnectState settlesIn;
};
void PrintTo(const RefusedSwitch& c, std::ostream* os) { *os << c.name; }

class AccelerateSwitchRefused : public AccelerateTest, public ::testing::WithParamInterface<RefusedSwitch> {};

TEST_P(AccelerateSwitchRefused, LeavesTheConnectionAsItWas) {
  const auto& c = GetParam();
  auto& acc = service_();
  const LinePtr line = c.bringUp(*this);
  // Both values are taken right before the switch, so the state can be compared at once and the
  // later history can be cut off from what bringUp() caused.
  const ConnectState at = acc.connectState();
  const std::size_t statesBefore = states_.size();
  acc.switchLine(otherLine());
  EXPECT_EQ(acc.connectState(), at) << "the switch changed the state at once";
  ASSERT_TRUE(waitFor(c.settlesIn, 8000));
  settle(1300);  // a pending switch would have started by now, and a duration tick come
  EXPECT_EQ(acc.connectState(), c.settlesIn);
  // Only the states added since the switch. Without the cut, the connecting or closing of
  // bringUp() itself would be counted against the switch.
  const std::vector<ConnectState> after(states_.begin() + static_cast<std::ptrdiff_t>(statesBefore), states_.end());
  EXPECT_EQ(std::count(after.begin(), after.end(), ConnectState::closing), 0) << "the switch stopped the connection";
  EXPECT_EQ(std::count(after.begin(), after.end(), ConnectState::connecting), 0) << "the switch started a connection";
  if (c.settlesIn == ConnectState::connected) {
    // The attempt went on: its line, its stored line, its duration.
    EXPECT_EQ(acc.currentLine(), line);
    ASSERT_TRUE(AccelerateService::lastConnectedLine());
    EXPECT_EQ(AccelerateService::lastConnectedLine()->cbiId, line->cbiId);
    EXPECT_TRUE(waitUntil([&] { return acc.connectedDuration() >= 1; }, 3000)) << "the duration does not run";
    EXPECT_GT(storedConnectedTime(), 0);
    EXPECT_TRUE(acc.tunnelStarted());
    // A connection that went on has never been stopped, so the call must be absent from the whole
    // run.
    EXPECT_EQ(std::count(tunnelCalls_.begin(), tunnelCalls_.end(), "stopProxy"), 0);
  } else {
    EXPECT_FALSE(acc.currentLine());
    EXPECT_EQ(acc.connectedDuration(), 0);
    // One start if bringUp() connected a line (whileClosing), none if it answered no line
    // (whileDisconnected); one more would be the refused switch going through.
    EXPECT_EQ(std::count(tunnelCalls_.begin(), tunnelCalls_.end(), "startProxy"), line ? 1 : 0);
  }
}

INSTANTIATE_TEST_SUITE_P(
    States, AccelerateSwitchRefused,
    ::testing::Values(
        RefusedSwitch{"whileDisconnected", [](AccelerateTest&) { return LinePtr(); }, ConnectState::disconnected},
        RefusedSwitch{"whileConnecting",
                      [](AccelerateTest& t) {
                        // Delays the first address check by 400 ms, so bringUp() returns while the
                        // attempt is still connecting.
                        AccelerateTest::service().fault(QStringLiteral("/local/check-ip"),
                                                        json{{"kind", "slow"}, {"delayMs", 400}, {"times", 1}});
                        const LinePtr line = t.goodLine();
                        AccelerateService::to().toggleConnection(line);
                        return line;
                      },
                      ConnectState::connected},
        RefusedSwitch{"whileClosing",
                      [](AccelerateTest& t) {
                        const LinePtr line = t.goodLine();
                        AccelerateService::to().toggleConnection(line);
                        // EXPECT and not ASSERT, because a fatal assertion returns without a value
                        // and so cannot be used in a function that returns one.
                        EXPECT_TRUE(waitUntil([] { return AccelerateService::to().isConnected(); }, 5000));
                        AccelerateService::to().toggleConnection();
                        // The event loop has not run since the click, so the stop cannot have
                        // finished and the switch really meets the closing state.
                        EXPECT_EQ(AccelerateService::to().connectState(), ConnectState::closing);
                        return line;
                      },
                      ConnectState::disconnected}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(AccelerateTest, LogoutWhileConnectedTakesTheConnectionDownFirst) {
  auto& acc = service_();
  acc.toggleConnection(goodLine());
  ASSERT_TRUE(waitFor(ConnectState::connected));
  bool done = false;
  // Starts as connected, the value that fails, so the check below passes only if the callback
  // really saw the connection down.
  ConnectState stateWhenTokenCleared = ConnectState::connected;
  // The token is cleared after the teardown; look at the connection at that moment.
  UserService::to().logout([&] {
    stateWhenTokenCleared = acc.connectState();
    done = true;
  });
  // The callback refers to local variables, so the test waits here until it has run.
  ASSERT_TRUE(waitUntil([&] { return done; }));
  EXPECT_EQ(stateWhenTokenCleared, ConnectState::disconnected);
  EXPECT_EQ(tunnelCalls_.back(), "stopProxy");
  EXPECT_FALSE(UserService::to().gotToken());
  EXPECT_FALSE(acc.currentLine());
  EXPECT_EQ(storedConnectedTime(), 0);
  // No passing through closing.
  EXPECT_EQ(std::count(states_.begin(), states_.end(), ConnectState::closing), 0);
}

TEST_F(AccelerateTest, CloseQuestionWhileConnectedStopsTheModeBeforeGoingOn) {
  auto& acc = service_();
  acc.toggleConnection(goodLine());
  ASSERT_TRUE(waitFor(ConnectState::connected));
  auto* teardown = ServiceLocator::find<ConnectionTeardown>();
  // The teardown interface and the service are the same object; the cast is needed because the
  // address of a base class part may differ from that of the whole object.
  ASSERT_EQ(teardown, static_cast<ConnectionTeardown*>(&acc));
  ASSERT_TRUE(teardown->isConnected());
  std::vector<std::string> callsAtDone;
  bool done = false;
  // Copies the calls at the moment the callback runs. Looking at them after the wait could not
  // show whether stopProxy came before the callback or just after it.
  teardown->disconnectVpn([&] {
    callsAtDone = tunnelCalls_;
    done = true;
  });
  ASSERT_TRUE(waitUntil([&] { return done; }));
  EXPECT_EQ(callsAtDone.back(), "stopProxy") << "the window may go only after the tunnel stopped";
  // Being sent is not enough: the component must also have answered the stop.
  EXPECT_TRUE(tunnelStopAnswered_);
  EXPECT_TRUE(acc.isDisconnected());
}

// Logout while a start still waits: the attempt must not bring the connection back.
TEST_F(AccelerateTest, LogoutWhileConnectingLeavesNothingRunning) {
  // Holds the start report for 600 ms, so the attempt is not yet finished when the logout comes,
  // even if the tunnel itself starts quickly.
  service().fault(QStringLiteral("/accelerate/other/start"), json{{"kind", "slow"}, {"delayMs", 600}});
  auto& acc = service_();
  acc.toggleConnection(goodLine());
  ASSERT_TRUE(waitUntil([&] { return tunnelCalls_.size() == 2; }, 5000));  // startProxy sent
  bool done = false;
  UserService::to().logout([&] { done = true; });
  ASSERT_TRUE(waitUntil([&] { return done; }, 8000));
  // Twice the report's delay, so its late answer has arrived by now and could have set the state
  // to connected.
  settle(1200);
  EXPECT_TRUE(acc.isDisconnected());
  EXPECT_EQ(std::count(states_.begin(), states_.end(), ConnectState::connected), 0);
  // The tunnel may already have been started when the user logs out, so it has to be stopped
  // although the service never reached connected.
  EXPECT_EQ(tunnelCalls_.back(), "stopProxy");
  EXPECT_FALSE(acc.tunnelStarted());
}

TEST_F(AccelerateTest, GlobalBindingMakesOneServiceAtItsFirstLookup) {
  // Clears what the fixture registered, so that the lookups below see only what
  // GlobalBinding::dependencies() adds.
  ServiceLocator::remove<AccelerateService>();
  ServiceLocator::remove<ConnectionTeardown>();
  GlobalBinding::dependencies();
  EXPECT_TRUE(ServiceLocator::has<AccelerateService>());
  EXPECT_EQ(ServiceLocator::find<ConnectionTeardown>(), nullptr) << "made before its first lookup";
  // This lookup makes the service, which then registers itself as the teardown too. The check for
  // null above therefore has to come first.
  auto* made = ServiceLocator::find<AccelerateService>();
  ASSERT_NE(made, nullptr);
  EXPECT_EQ(&AccelerateService::to(), made);
  EXPECT_EQ(ServiceLocator::find<AccelerateService>(), made);
  EXPECT_EQ(ServiceLocator::find<ConnectionTeardown>(), static_cast<ConnectionTeardown*>(made));
}

// The watch of a tunnel that was meant to end answers late: after the user's stop, after a
// logout, after a switch has brought up the next tunnel. It belongs to the stopped tunnel, so
// it neither fails anything nor tells the keeper to bring the connection back.
struct LateWatch {
  const char* name;
  // What happens between the start and the old watch's answer; answers the line that must
  // be connected afterwards, if any.
  std::function<LinePtr(AccelerateTest&)> meanwhile;
  // The state that must still hold after the late answer: disconnected after a stop or a logout,
  // connected after a switch.
  ConnectState settlesIn;
};
void PrintTo(const LateWatch& c, std::ostream* os) { *os << c.name; }

class AccelerateLateWatch : public AccelerateTest, public ::testing::WithParamInterface<LateWatch> {};

TEST_P(AccelerateLateWatch, ChangesNothing) {
  const LateWatch& c = GetParam();
  auto& acc = service_();
  // Attached before the start, so it records the signal for the whole life of both tunnels.
  QSignalSpy ended(&acc, &AccelerateService::tunnelEnded);
  acc.toggleConnection(goodLine());
  ASSERT_TRUE(waitFor(ConnectState::connected));
  ASSERT_TRUE(tunnelWatch_) << "the running tunnel is not watched";
  // Takes the waiting answer function of the first tunnel and empties the slot, so the watch of a
  // next tunnel cannot replace the one to be answered late.
  const auto oldWatch = std::exchange(tunnelWatch_, {});
  const LinePtr expected = c.meanwhile(*this);
  ASSERT_FALSE(HasFatalFailure());
  const std::size_t statesBefore = states_.size();
  // Gives the old watch the very answer that would mean a lost tunnel if the tunnel were still the
  // running one.
  oldWatch(plugin_host::MethodReply::success(plugin_host::Value("the tunnel helper ended")));
  ASSERT_TRUE(waitFor(c.settlesIn, 8000));
  settle(800);  // past a fall-back's half second
  EXPECT_EQ(acc.connectState(), c.settlesIn);
  EXPECT_EQ(ended.count(), 0) << "the keeper was told that a stopped tunnel ended";
  const std::vector<ConnectState> after(states_.begin() + static_cast<std::ptrdiff_t>(statesBefore), states_.end());
  EXPECT_EQ(std::count(after.begin(), after.end(), ConnectState::failed), 0) << "a late watch failed an attempt";
  EXPECT_TRUE(presenter_.toasts.empty());
  if (expected) {
    EXPECT_EQ(acc.currentLine(), expected);
    EXPECT_TRUE(acc.tunnelStarted());
    // A stopProxy after the switch's startProxy would mean that the old tunnel's end was taken for
    // the new one's.
    EXPECT_EQ(tunnelCalls_.back(), "startProxy") << "the running tunnel was stopped";
  } else {
    EXPECT_FALSE(acc.tunnelStarted());
  }
}

INSTANTIATE_TEST_SUITE_P(
    After, AccelerateLateWatch,
    ::testing::Values(
        LateWatch{"theUsersStop",
                  [](AccelerateTest&) {
                    // Returns while still closing, so the late answer arrives in the middle of the
                    // stop and not after it.
                    AccelerateService::to().toggleConnection();
                    EXPECT_EQ(AccelerateService::to().connectState(), ConnectState::closing);
                    return LinePtr();
                  },
                  ConnectState::disconnected},
        LateWatch{"aLogout",
                  [](AccelerateTest&) {
                    bool done = false;
                    UserService::to().logout([&] { done = true; });
                    EXPECT_TRUE(waitUntil([&] { return done; }, 8000));
                    return LinePtr();
                  },
                  ConnectState::disconnected},
        LateWatch{"aSwitchToTheNextTunnel",
                  [](AccelerateTest& t) {
                    const LinePtr next = t.otherLine();
                    auto& acc = AccelerateService::to();
                    acc.switchLine(next);
                    // The line is part of the condition: the service may still count as connected
                    // with the old line when the wait begins.
                    EXPECT_TRUE(waitUntil([&] { return acc.isConnected() && acc.currentLine() == next; }, 8000));
                    return next;
                  },
                  ConnectState::connected}),
    [](const auto& info) { return std::string(info.param.name); });

// What an earlier stop still waits for belongs to that stop: once a close question has
// finished it, the stop's late end (the tunnel's answer, the half-second fall-back) must not
// clear the next attempt's line or end that attempt while its checks still wait.
TEST_F(AccelerateTest, FallBackOfAnEarlierStopLeavesTheNextAttemptAlone) {
  auto& acc = service_();
  acc.toggleConnection(goodLine());
  ASSERT_TRUE(waitFor(ConnectState::connected));
  acc.toggleConnection();
  ASSERT_EQ(acc.connectState(), ConnectState::closing);
  bool stopped = false;
  // Called while the click's stop is still closing. It brings the stop to its end early, which
  // leaves the half-second fall-back of the first stop pending.
  acc.disconnectVpn([&] { stopped = true; });
  ASSERT_TRUE(waitUntil([&] { return stopped; }));
  ASSERT_TRUE(acc.isDisconnected());
  // The new attempt's first check waits past the earlier stop's half second.
  service().fault(QStringLiteral("/local/check-ip"), json{{"kind", "slow"}, {"delayMs", 900}, {"times", 1}});
  // Emptied here so that only the new attempt counts. With the check held for 900 ms, the
  // fall-back due at 500 ms falls into the connecting phase; if it still acted, a disconnected
  // would appear in the list expected below.
  states_.clear();
  acc.toggleConnection(otherLine());
  ASSERT_TRUE(waitFor(ConnectState::connected, 8000));
  EXPECT_EQ(states_, (std::vector<ConnectState>{ConnectState::connecting, ConnectState::connected}));
}

}  // namespace
}  // namespace mirel::testing
