// The tunnel component: its reader of the configuration file, its line check against a real
// SOCKS5 server (microsocks) and its channel through the real loader and host.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <vector>
#include <fstream>
#include <ostream>

#include "orvo_plugin/orvo_plugin_c_api.h"
#include "plugin_host/host.h"
#include "plugin_test_support.h"
#include "testing/microsocks_server.h"
#include "helper_process.h"
#include "tunnel_config.h"
#include "tunnel_plugin.h"

#if !defined(_WIN32)
#include <signal.h>
#endif

namespace {

using orvo_plugin::parseTunnelFile;
using plugin_host::Map;
using plugin_host::Value;

// What a start with a working line on this machine answers: the line's server being on this
// machine is refused (its own traffic would loop through the tunnel).
constexpr const char* kLocalLineReply = "the line's server is on this machine";

// The same pair starts the server and fills in the cases meant to sign in, so the two cannot drift
// apart.
constexpr const char* kUser = SOCKS5_TEST_USER;
constexpr const char* kPassword = SOCKS5_TEST_PASSWORD;

// The file as the client writes it, with the line's settings filled in.
std::string clientFile(const std::string& host, int port, const std::string& user, const std::string& password) {
  return "[Env]\nDATAGRAM_BUFFER_SIZE=4\n[General]\nloglevel = error\nalways-fake-ip = *\ndns-server=8.8.8.8\n"
         "tun = Mirel Manager,10.0.0.1,255.255.255.252,10.0.0.2,1400\n[Proxy]\nDirect = direct\n"
         "Socks = socks," + host + "," + std::to_string(port) + ",username = " + user + ",password = " + password +
         ",udp-over-tcp = false\n[Rule]\nDOMAIN-KEYWORD,example.org,Direct\nFINAL, Socks\n";
}

// Checks that order and inner text survive the reading. The "tun" setting is the fourth of its
// section, hence index 3, and keeps its commas because only proxy and rule lines are split. The
// blank inside the password stays, since trimming touches the ends alone.
TEST(TunnelFileReader, ReadsTheClientsFile) {
  const auto parsed = parseTunnelFile(clientFile("203.0.113.7", 1080, "user-1", "p@ss word"));
  ASSERT_TRUE(parsed.file) << parsed.error;
  const auto& file = *parsed.file;
  ASSERT_EQ(file.env.size(), 1u);
  EXPECT_EQ(file.env[0], std::make_pair(std::string("DATAGRAM_BUFFER_SIZE"), std::string("4")));
  ASSERT_EQ(file.general.size(), 4u);
  EXPECT_EQ(file.general[3].second, "Mirel Manager,10.0.0.1,255.255.255.252,10.0.0.2,1400");
  const auto& line = file.finalProxy();
  EXPECT_EQ(line.name, "Socks");
  EXPECT_EQ(line.protocol, "socks");
  EXPECT_EQ(line.host, "203.0.113.7");
  EXPECT_EQ(line.port, 1080);
  EXPECT_EQ(line.username, "user-1");
  EXPECT_EQ(line.password, "p@ss word");
  EXPECT_FALSE(line.udpOverTcp);
  ASSERT_EQ(file.rules.size(), 2u);
  EXPECT_EQ(file.rules[0].type, "DOMAIN-KEYWORD");
  EXPECT_EQ(file.rules[0].argument, "example.org");
  EXPECT_EQ(file.rules[0].target, "Direct");
}

// One text that the reader must refuse. The text is a std::string because several cases are put
// together from kProxies.
struct Refusal {
  const char* name;
  std::string text;
  const char* reason;  // part of the error
};
// GoogleTest finds this by argument-dependent lookup and prints the case name instead of the raw
// bytes of the struct.
void PrintTo(const Refusal& r, std::ostream* os) { *os << r.name; }

class TunnelFileRefusal : public ::testing::TestWithParam<Refusal> {};

TEST_P(TunnelFileRefusal, IsRefusedWithTheLineAndTheReason) {
  const auto parsed = parseTunnelFile(GetParam().text);
  EXPECT_FALSE(parsed.file);
  EXPECT_NE(parsed.error.find(GetParam().reason), std::string::npos) << parsed.error;
}

// Valid proxies to put before the rule cases, so that the rules decide the outcome. Without them a
// known rule would already fail on its target.
const std::string kProxies = "[Proxy]\nDirect = direct\nSocks = socks,127.0.0.1,1080,username = u,password = p\n";

INSTANTIATE_TEST_SUITE_P(
    Files, TunnelFileRefusal,
    ::testing::Values(
        Refusal{"settingOutsideASection", "loglevel = error\n", "line 1: setting outside a section"},
        Refusal{"unknownSection", "[Extra]\n", "unknown section"},
        Refusal{"unclosedSection", "[Proxy\n", "unclosed"},
        Refusal{"carriageReturn", "[General]\r\nloglevel = error\r\n", "carriage return"},
        Refusal{"settingWithoutValue", "[General]\nloglevel\n", "line 2: expected key = value"},
        Refusal{"unknownProtocol", "[Proxy]\nX = shadowsocks,1.2.3.4,80\n", "unknown protocol"},
        Refusal{"portNotANumber", "[Proxy]\nS = socks,1.2.3.4,80a\n", "port"},
        Refusal{"portOutOfRange", "[Proxy]\nS = socks,1.2.3.4,65536\n", "port"},
        Refusal{"socksWithoutPort", "[Proxy]\nS = socks,1.2.3.4\n", "host and a port"},
        Refusal{"unknownSocksSetting", "[Proxy]\nS = socks,1.2.3.4,80,cipher = x\n", "unknown socks setting"},
        // A comma inside a password leaves a piece that is no setting at all.
        Refusal{"commaInPassword", "[Proxy]\nS = socks,1.2.3.4,80,username = u,password = a,b\n", "key = value"},
        Refusal{"proxyTwice", "[Proxy]\nD = direct\nD = direct\n", "defined twice"},
        Refusal{"ruleTargetUnknown", kProxies + "[Rule]\nFINAL, Elsewhere\n", "not a proxy"},
        Refusal{"unknownRule", kProxies + "[Rule]\nGEOSITE,cn,Direct\nFINAL, Socks\n", "unknown rule"},
        Refusal{"ruleAfterFinal", kProxies + "[Rule]\nFINAL, Socks\nDOMAIN,a.b,Direct\n", "rule after FINAL"},
        Refusal{"noFinal", kProxies + "[Rule]\nDOMAIN,a.b,Direct\n", "no FINAL rule"},
        Refusal{"empty", "", "no FINAL rule"}),
    [](const auto& info) { return std::string(info.param.name); });

class TempFile {
 public:
  explicit TempFile(const std::string& text) {
    path_ = std::filesystem::temp_directory_path() /
            ("orvo_plugin_test_" + std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()) + ".conf");
    std::ofstream(path_, std::ios::binary) << text;
  }
  ~TempFile() { std::filesystem::remove(path_); }
  [[nodiscard]] bool exists() const { return std::filesystem::exists(path_); }
  [[nodiscard]] std::string path() const {
    const auto u8 = path_.u8string();
    return std::string(u8.begin(), u8.end());
  }

 private:
  std::filesystem::path path_;
};

// Shares one SOCKS5 server among the tests of a suite. Derived fixtures inherit the static setup,
// so each of their suites starts its own server and deletes it at the end; suites run one after
// another, so a single pointer is enough.
class TunnelStart : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { server_ = new socks5::testing::MicrosocksServer(MICROSOCKS_PATH, kUser, kPassword); }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  // A fatal failure here makes GoogleTest skip the test body, so a server that is not up shows as
  // such and not as a wrong reply.
  void SetUp() override { ASSERT_TRUE(server_->running()) << "microsocks does not listen"; }
  static int port() { return server_->port(); }

  static inline socks5::testing::MicrosocksServer* server_ = nullptr;
};

// One sign-in attempt and the reply it should get. With closedPort the file names a port other
// than the server's.
struct LineCase {
  const char* name;
  const char* user;
  const char* password;
  bool closedPort;
  const char* reply;  // the whole reply, or the start of it
};
void PrintTo(const LineCase& c, std::ostream* os) { *os << c.name; }

class TunnelStartLine : public TunnelStart, public ::testing::WithParamInterface<LineCase> {};

// The test's line runs on this machine, which a start refuses before anything is sent to it:
// these cases look at it as if it were another machine's (none of the machine's addresses is
// taken for local). None of them gets as far as the helper.
bool noAddressIsLocal(std::uint32_t) { return false; }

TEST_P(TunnelStartLine, AnswersWhatTheLineSays) {
  const auto& c = GetParam();
  const int p = c.closedPort ? socks5::testing::freePort() : port();
  const TempFile file(clientFile("127.0.0.1", p, c.user, c.password));
  const auto result = orvo_plugin::startFromFile(file.path(), std::chrono::seconds(5), orvo_plugin::helperPath(),
                                                 noAddressIsLocal);
  EXPECT_EQ(result.reply.rfind(c.reply, 0), 0u) << result.reply;
  EXPECT_FALSE(result.file.has_value());
  // Read, the file with the line's password is gone, whatever the start's outcome.
  EXPECT_FALSE(file.exists());
}

INSTANTIATE_TEST_SUITE_P(
    Lines, TunnelStartLine,
    ::testing::Values(LineCase{"wrongPassword", kUser, "wrong", false, "UNAUTHORIZED"},
                      LineCase{"wrongUser", "nobody", kPassword, false, "UNAUTHORIZED"},
                      LineCase{"closedPort", kUser, kPassword, true, "line unreachable"}),
    [](const auto& info) { return std::string(info.param.name); });

// True when a connection waits to be accepted on `listener`.
bool connectionWaits(const socks5::testing::SilentListener& listener) {
  fd_set readable;
  FD_ZERO(&readable);
  FD_SET(listener.handle(), &readable);
  timeval now{0, 0};
  return select(static_cast<int>(listener.handle()) + 1, &readable, nullptr, nullptr, &now) == 1;
}

// Whatever listens at an address of this machine (another user's program) must not get the
// line's user name and password: the line's address is checked before anything is sent, and
// nothing connects to it. The line's server is named by address and by name.
TEST(TunnelStartLocalLine, IsRefusedBeforeItIsContacted) {
  for (const char* host : {"127.0.0.1", "localhost"}) {
    const socks5::testing::SilentListener listener;
    const TempFile file(clientFile(host, listener.port(), kUser, kPassword));
    const auto result = orvo_plugin::startFromFile(file.path(), std::chrono::milliseconds(500));
    EXPECT_EQ(result.reply.rfind(kLocalLineReply, 0), 0u) << host << ": " << result.reply;
    EXPECT_FALSE(connectionWaits(listener)) << host << ": the line's check connected to a local listener";
  }
}

TEST(TunnelStartLimit, ALineThatNeverAnswersEndsWithinTheBudget) {
  const socks5::testing::SilentListener silent;
  const TempFile file(clientFile("127.0.0.1", silent.port(), kUser, kPassword));
  const auto begin = std::chrono::steady_clock::now();
  const auto result =
      orvo_plugin::startFromFile(file.path(), std::chrono::milliseconds(300), orvo_plugin::helperPath(), noAddressIsLocal);
  const auto took = std::chrono::steady_clock::now() - begin;
  EXPECT_EQ(result.reply.rfind("line unreachable", 0), 0u) << result.reply;
  // Generous: the point is that the budget ends the wait, not how precisely.
  EXPECT_LT(took, std::chrono::seconds(3));
}

TEST(TunnelStartFile, MissingOrUnreadableFileIsRefusedWithoutAnyCheck) {
  EXPECT_EQ(orvo_plugin::startFromFile("", std::chrono::seconds(1)).reply, "bad arguments: configPath is empty");
  const auto missing = (std::filesystem::temp_directory_path() / "orvo_plugin_no_such.conf").string();
  EXPECT_EQ(orvo_plugin::startFromFile(missing, std::chrono::seconds(1)).reply,
            "no configuration file at the given path");
  const TempFile bad("[Proxy]\nS = socks,1.2.3.4\n");
  EXPECT_EQ(orvo_plugin::startFromFile(bad.path(), std::chrono::seconds(1)).reply,
            "bad configuration: line 2: socks needs a host and a port");
  EXPECT_FALSE(bad.exists()) << "a file that was read is removed, even one that is refused";
  const TempFile huge(std::string(100 * 1024, '#'));
  EXPECT_EQ(orvo_plugin::startFromFile(huge.path(), std::chrono::seconds(1)).reply.rfind("the configuration file is too large", 0), 0u);
  EXPECT_TRUE(huge.exists()) << "a file the component never read is not its to remove";
}

#if !defined(_WIN32)
// The component's handling of its helper process, with small scripts standing in for the
// privileged helper (which needs root and a namespace; the end-to-end test runs the real one).
class HelperScript {
 public:
  explicit HelperScript(const std::string& body) {
    path_ = std::filesystem::temp_directory_path() /
            ("orvo_helper_" + std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()));
    marker_ = path_.string() + ".ended";
    std::ofstream(path_) << "#!/bin/bash\nmarker='" << marker_ << "'\n" << body;
    std::filesystem::permissions(path_, std::filesystem::perms::owner_all);
  }
  ~HelperScript() {
    std::filesystem::remove(path_);
    std::filesystem::remove(marker_);
  }
  [[nodiscard]] std::string path() const { return path_.string(); }
  [[nodiscard]] bool ended() const { return std::filesystem::exists(marker_); }

 private:
  std::filesystem::path path_;
  std::string marker_;
};

// Reads the request as the helper does: "<size>\n" and the bytes.
const std::string kReadRequest = "read -r size <&3; head -c \"$size\" <&3 > \"$marker.request\"\n";

TEST(TunnelHelperProcess, AMissingHelperIsReported) {
  orvo_plugin::HelperProcess helper;
  EXPECT_EQ(helper.start("/nonexistent/orvo_tunnel_helper", "x", std::chrono::seconds(2)), "the tunnel helper is missing");
  EXPECT_FALSE(helper.running());
}

// A stand-in's answer to "--remove-leftovers": it leaves a mark.
const std::string kRemovesLeftovers =
    "if [ \"$1\" = --remove-leftovers ]; then touch \"$marker.leftovers\"; exit 0; fi\n";

// A start that fails: the helper's reason is the reply and no helper is left. A helper that
// ended or went silent in the middle of its set-up may have left its rules, which hold back
// all traffic and which no later stop would remove (no start happened): they are removed
// before the reply. One that answered why has cleaned up itself.
struct SetUpEnd {
  const char* name;
  std::string body;     // after reading the request
  std::string reply;
  bool leftoversRemoved;
};
void PrintTo(const SetUpEnd& c, std::ostream* os) { *os << c.name; }

class TunnelHelperSetUp : public ::testing::TestWithParam<SetUpEnd> {};

TEST_P(TunnelHelperSetUp, FailsWithWhyAndLeavesNothing) {
  const auto& c = GetParam();
  const HelperScript script(kRemovesLeftovers + kReadRequest + c.body);
  const std::string leftovers = script.path() + ".ended.leftovers";
  orvo_plugin::HelperProcess helper;
  const auto begin = std::chrono::steady_clock::now();
  EXPECT_EQ(helper.start(script.path(), "[General]\n", std::chrono::milliseconds(500)), c.reply);
  EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(3));
  EXPECT_FALSE(helper.running());
  EXPECT_EQ(std::filesystem::exists(leftovers), c.leftoversRemoved);
  std::filesystem::remove(leftovers);
  std::filesystem::remove(script.path() + ".ended.request");
}

INSTANTIATE_TEST_SUITE_P(
    Ends, TunnelHelperSetUp,
    ::testing::Values(
        SetUpEnd{"answersWhy", "echo 'cannot add a routing rule: busy' >&3\nexit 1\n", "cannot add a routing rule: busy", false},
        SetUpEnd{"killedAfterItsRules", "kill -9 $$\n", "the tunnel helper was killed during set-up (signal 9)", true},
        SetUpEnd{"endsWithoutAWord", "exit 4\n", "the tunnel helper ended during set-up (exit status 4)", true},
        SetUpEnd{"staysSilent", "exec sleep 30\n", "the tunnel helper did not answer", true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(TunnelHelperProcess, ItGetsTheConfigurationText) {
  const HelperScript script(kReadRequest + "cmp -s \"$marker.request\" <(printf 'a\\nb\\n') && echo OK >&3 || echo wrong >&3\n"
                            "read -r _ <&3\nrm -f \"$marker.request\"\n");
  orvo_plugin::HelperProcess helper;
  EXPECT_EQ(helper.start(script.path(), "a\nb\n", std::chrono::seconds(5)), "OK");
}

// The 0.3 s before the marker is the proof: if stop returned early, the marker would not exist
// yet. Any line other than "stop" makes the script leave without a marker, so the word sent is
// checked too.
TEST(TunnelHelperProcess, StopReturnsOnlyOnceTheHelperHasEnded) {
  // The stand-in takes its time to clean up after "stop", then leaves a mark as it ends.
  const HelperScript script(kReadRequest + "echo OK >&3\nread -r line <&3\n[ \"$line\" = stop ] || exit 1\n"
                            "sleep 0.3\ntouch \"$marker\"\n");
  orvo_plugin::HelperProcess helper;
  ASSERT_EQ(helper.start(script.path(), "x", std::chrono::seconds(5)), "OK");
  EXPECT_TRUE(helper.running());
  EXPECT_FALSE(script.ended());
  helper.stop();
  EXPECT_TRUE(script.ended());
  EXPECT_FALSE(helper.running());
}

// The watch over a running helper: an end nobody asked for is reported with its cause (the
// helper's own last word when it gave one), a helper that stops answering the heartbeat
// (SIGSTOP) is killed and reported, and the stop that follows has the helper remove what the
// dead one left (its rules and the routes that hold traffic back); a stop asked for is no loss
// and leaves nothing to remove.
struct HelperEnd {
  const char* name;
  std::string afterOk;  // what the stand-in does once it has answered "OK"
  int signal;           // the test sends it this signal (0: none)
  const char* why;      // the report; empty: none
};
void PrintTo(const HelperEnd& c, std::ostream* os) { *os << c.name; }

class TunnelHelperWatch : public ::testing::TestWithParam<HelperEnd> {};

// The stand-in answers the heartbeat until "stop" (or the end of the socket).
const std::string kServe =
    "while read -r line <&3; do case \"$line\" in ping) echo pong >&3;; stop) break;; esac; done\n";

TEST_P(TunnelHelperWatch, ReportsAnEndNobodyAskedForAndRemovesWhatItLeft) {
  const auto& c = GetParam();
  const HelperScript script(kRemovesLeftovers + kReadRequest + "echo OK >&3\n" + c.afterOk);
  const std::string leftovers = script.path() + ".ended.leftovers";
  orvo_plugin::HelperProcess helper({std::chrono::milliseconds(100), std::chrono::milliseconds(800)});
  ASSERT_EQ(helper.start(script.path(), "x", std::chrono::seconds(5)), "OK");
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::string> reports;
  helper.watch([&](const std::string& why) {
    std::lock_guard lock(mutex);
    reports.push_back(why);
    changed.notify_all();
  });
  const pid_t pid = helper.pid();
  if (c.signal) kill(pid, c.signal);
  {
    std::unique_lock lock(mutex);
    if (*c.why) {
      ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(5), [&] { return !reports.empty(); })) << "no report";
      EXPECT_EQ(reports.front(), c.why);
      EXPECT_TRUE(helper.endedByItself());
    } else {
      // Several heartbeats' time: a helper that answers them is not taken for stuck.
      EXPECT_FALSE(changed.wait_for(lock, std::chrono::milliseconds(1500), [&] { return !reports.empty(); }))
          << reports.front();
    }
  }
  helper.stop();
  EXPECT_FALSE(helper.running());
  EXPECT_NE(kill(pid, 0), 0) << "the helper still runs";
  EXPECT_EQ(std::filesystem::exists(leftovers), *c.why != '\0');
  std::filesystem::remove(leftovers);
  std::lock_guard lock(mutex);
  EXPECT_EQ(reports.size(), *c.why ? 1u : 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Ends, TunnelHelperWatch,
    ::testing::Values(HelperEnd{"killed", "exec sleep 30\n", SIGKILL, "the tunnel helper was killed (signal 9)"},
                      HelperEnd{"endedByItself", "sleep 0.2\nexit 3\n", 0, "the tunnel helper ended (exit status 3)"},
                      HelperEnd{"endedAndSaidWhy", "sleep 0.2\necho \"ended: the tunnel's routes were removed\" >&3\nexit 1\n", 0,
                                "the tunnel's routes were removed"},
                      HelperEnd{"stopped", kServe, SIGSTOP, "the tunnel helper stopped answering"},
                      HelperEnd{"answersTheHeartbeat", kServe + "touch \"$marker\"\n", 0, ""}),
    [](const auto& info) { return std::string(info.param.name); });
#endif

// The component through the real loader, host and channel.
class TunnelChannel : public TunnelStart {
 protected:
  // loadPlugin answers with an empty text on success and with the reason otherwise, so a failed
  // load prints its cause.
  void SetUp() override {
    TunnelStart::SetUp();
    host_ = std::make_unique<plugin_host::PluginHost>(loop_.poster());
    ASSERT_EQ(host_->loadPlugin(orvo_plugin::kPluginBaseName, orvo_plugin::kRegisterSymbol), "");
    channel_ = std::make_unique<plugin_host::MethodInvoker>(*host_, orvo_plugin::kChannelName);
  }
  // The invoker was built on the host, so it goes first. The host was given the poster of loop_,
  // which as a member outlives both.
  void TearDown() override {
    channel_.reset();
    host_.reset();
  }
  // Sends one call and waits for its answer. A missing answer fails the test but still yields an
  // error reply, so callers can read the result without testing for an empty optional.
  plugin_host::MethodReply call(const std::string& method, Value args = Value()) {
    auto reply = plugin_test::call(loop_, *channel_, method, std::move(args));
    EXPECT_TRUE(reply.has_value()) << method << " got no reply";
    return reply ? *reply : plugin_host::MethodReply::error("no_reply_in_test");
  }
  plugin_test::EventLoop loop_;
  std::unique_ptr<plugin_host::PluginHost> host_;
  std::unique_ptr<plugin_host::MethodInvoker> channel_;
};

TEST_F(TunnelChannel, RefusesALocalLineAndStops) {
  const auto loaded = call("loadLibrary");
  ASSERT_TRUE(loaded.isSuccess()) << (loaded.isNotImplemented() ? "not implemented" : loaded.errorCode + " " + loaded.errorMessage);
  EXPECT_EQ(loaded.value, Value(true));
  const TempFile file(clientFile("127.0.0.1", port(), kUser, kPassword));
  const auto started = call("startProxy", Value(Map{{Value("configPath"), Value(file.path())}}));
  ASSERT_TRUE(started.isSuccess());
  EXPECT_FALSE(file.exists()) << "the channel's start removes the file it has read";
  const auto* reply = started.value.get<std::string>();
  ASSERT_NE(reply, nullptr);
  EXPECT_EQ(reply->rfind(kLocalLineReply, 0), 0u) << *reply;
  const auto stopped = call("stopProxy");
  EXPECT_TRUE(stopped.isSuccess());
  EXPECT_TRUE(stopped.value.isNull());
}

TEST_F(TunnelChannel, ALocalLineGetsNoUserNameOrPassword) {
  const socks5::testing::SilentListener listener;
  const TempFile file(clientFile("127.0.0.1", listener.port(), kUser, "the-password"));
  const auto started = call("startProxy", Value(Map{{Value("configPath"), Value(file.path())}}));
  const auto* reply = started.value.get<std::string>();
  ASSERT_NE(reply, nullptr);
  EXPECT_EQ(reply->rfind(kLocalLineReply, 0), 0u) << *reply;
  EXPECT_FALSE(connectionWaits(listener));
}

// No arguments, a map without the key, a number under the key, and a text where a map belongs:
// each leaves the handler without a path text. It answers before endTunnel is reached, so such a
// call does not disturb a tunnel that is running.
TEST_F(TunnelChannel, ArgumentsThatAreNoPathGetAClearReply) {
  const Value cases[] = {Value(), Value(Map{}), Value(Map{{Value("configPath"), Value(std::int32_t{7})}}),
                         Value("configPath")};
  for (const Value& args : cases) {
    const auto reply = call("startProxy", args);
    ASSERT_TRUE(reply.isSuccess()) << args.typeName();
    EXPECT_EQ(reply.value, Value("bad arguments: configPath must be a text")) << args.typeName();
  }
}

// Without a helper the handler answers on the spot. Keeping the result for later would leave this
// call waiting for an end that never comes.
TEST_F(TunnelChannel, AWatchWithNothingRunningAnswersAtOnce) {
  EXPECT_EQ(call("watchProxy").value, Value(orvo_plugin::kWatchNotRunning));
}

// Method names are compared exactly, so a different case is a different method. The empty name
// takes the same way out.
TEST_F(TunnelChannel, OtherMethodsAreNotImplemented) {
  for (const char* method : {"startproxy", "StopProxy", "checkSocks5", ""}) {
    EXPECT_TRUE(call(method).isNotImplemented()) << method;
  }
}

}  // namespace
