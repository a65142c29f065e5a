// The connection kept across sleep and network changes, with the real parts: the stand-in
// service, the tunnel component and the per-process plugin, and a microsocks of the test's
// own as the line, which the test takes down and brings back.
#include "services/connection_keeper.h"

#include "accelerate_test_support.h"

#include <QTest>

#include <algorithm>

namespace mirel::testing {
namespace {

const QString kLineLost = QStringLiteral("线路连接已断开，请重新连接");
constexpr int kPauseMs[] = {300, 600};

enum class Trigger { networkLostAndBack, resumed, tunnelEnded };
enum class LineFate { stays, goneForGood, backAfterOneAttempt };
enum class Interrupt { none, logoutDuringPause, windowCloseDuringAttempt };

struct Case {
  const char* name;
  Trigger trigger;
  LineFate fate;
  Interrupt interrupt;
  ConnectState endState;
  int attempts;  // reconnect attempts made
  int toasts;    // "线路连接已断开，请重新连接" shown, and no other toast
  // The service then says the network is inside mainland China: the attempts fail quietly.
  bool overseasRefused = false;
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class ConnectionKeeperTest : public AccelerateTest, public ::testing::WithParamInterface<Case> {
 protected:
  void SetUp() override {
    AccelerateTest::SetUp();
    line_ = std::make_unique<socks5::testing::MicrosocksServer>(MICROSOCKS_PATH, kSocksUser, kSocksPassword);
    ASSERT_TRUE(line_->running());
    port_ = line_->port();
    keeper_ = std::make_unique<ConnectionKeeper>(service_(), events_,
                                                 std::vector<int>(std::begin(kPauseMs), std::end(kPauseMs)));
  }
  void TearDown() override {
    keeper_.reset();
    AccelerateTest::TearDown();
  }

  LinePtr ownLine() const {
    return lineWith([this](nlohmann::json& j) { j["port"] = port_; });
  }
  // Connected through the test's line, counted as begun 100 s ago.
  void connect() {
    service_().toggleConnection(ownLine());
    ASSERT_TRUE(waitFor(ConnectState::connected));
    since_ = QDateTime::currentMSecsSinceEpoch() - 100'000;
    KeyValueStore::instance().write(keys::kConnectedTime, since_);
    ASSERT_TRUE(waitUntil([&] { return service_().connectedDuration() >= 100; }, 3000));
    states_.clear();
    tunnelCalls_.clear();
  }
  void trigger(Trigger t) {
    if (t == Trigger::tunnelEnded) {
      // The tunnel component answers the watch: its helper was killed.
      ASSERT_TRUE(tunnelWatch_) << "the running tunnel is not watched";
      std::exchange(tunnelWatch_, {})(
          plugin_host::MethodReply::success(plugin_host::Value("the tunnel helper was killed (signal 9)")));
    } else if (t == Trigger::resumed) {
      emit events_.resumed();
    } else {
      emit events_.networkLost();
      emit events_.networkBack();
    }
  }
  int count(const std::string& call) const {
    return static_cast<int>(std::count(tunnelCalls_.begin(), tunnelCalls_.end(), call));
  }
  int lineLostToasts() const {
    return static_cast<int>(std::count_if(presenter_.toasts.begin(), presenter_.toasts.end(),
                                          [](const auto& t) { return t.text == kLineLost && t.type == ToastType::info; }));
  }

  ConnectionEvents events_;
  std::unique_ptr<ConnectionKeeper> keeper_;
  std::unique_ptr<socks5::testing::MicrosocksServer> line_;
  int port_ = 0;
  qint64 since_ = 0;
};

TEST_P(ConnectionKeeperTest, ChecksTheLineAndReconnectsAsNeeded) {
  const Case& c = GetParam();
  connect();
  if (c.overseasRefused) {
    service().fault(QStringLiteral("/local/check-ip"), nlohmann::json{{"kind", "raw"}, {"body", R"({"data":false})"}});
  }
  if (c.fate != LineFate::stays) line_.reset();
  trigger(c.trigger);
  ASSERT_TRUE(keeper_->busy());

  // The first attempt fails (the line is down): the keeper pauses in disconnected.
  auto inFirstPause = [&] {
    return keeper_->attempts() == 1 && service_().connectState() == ConnectState::disconnected;
  };
  if (c.fate == LineFate::backAfterOneAttempt || c.interrupt == Interrupt::logoutDuringPause) {
    ASSERT_TRUE(waitUntil(inFirstPause, 8000));
  }
  if (c.fate == LineFate::backAfterOneAttempt) {
    line_ = std::make_unique<socks5::testing::MicrosocksServer>(MICROSOCKS_PATH, kSocksUser, kSocksPassword, port_);
    ASSERT_TRUE(line_->running());
  }
  if (c.interrupt == Interrupt::logoutDuringPause) {
    bool done = false;
    UserService::to().logout([&] { done = true; });
    ASSERT_TRUE(waitUntil([&] { return done; }));
  }
  if (c.interrupt == Interrupt::windowCloseDuringAttempt) {
    ASSERT_TRUE(waitUntil([&] { return keeper_->attempts() == 2 && service_().connectState() == ConnectState::connecting; },
                          8000));
    ServiceLocator::find<ConnectionTeardown>()->stopWithoutWaiting();
  }

  ASSERT_TRUE(waitUntil([&] { return !keeper_->busy(); }, 15000));
  // Nothing may start after the end: wait out every pause and a slow start.
  const int startsAtEnd = count("startProxy");
  QTest::qWait(kPauseMs[0] + kPauseMs[1] + 1000);

  EXPECT_EQ(service_().connectState(), c.endState);
  EXPECT_EQ(keeper_->attempts(), c.attempts);
  EXPECT_EQ(lineLostToasts(), c.toasts);
  EXPECT_EQ(presenter_.toasts.size(), static_cast<size_t>(c.toasts)) << "only one toast for the whole reconnect";
  EXPECT_EQ(count("startProxy"), startsAtEnd) << "a start came after the end";
  EXPECT_EQ(std::count(states_.begin(), states_.end(), ConnectState::connecting), c.attempts);
  if (c.endState == ConnectState::connected) {
    // The duration goes on from the first start.
    EXPECT_EQ(storedConnectedTime(), since_);
    ASSERT_TRUE(waitUntil([&] { return service_().connectedDuration() >= 100; }, 3000));
    ASSERT_TRUE(service_().currentLine());
    EXPECT_EQ(*service_().currentLine()->port, port_);
  } else {
    EXPECT_FALSE(service_().tunnelStarted());
    EXPECT_EQ(service_().connectedDuration(), 0);
  }
}

const Case kCases[] = {
    {"NetworkBackLineFine", Trigger::networkLostAndBack, LineFate::stays, Interrupt::none, ConnectState::connected, 0, 0},
    {"ResumedLineFine", Trigger::resumed, LineFate::stays, Interrupt::none, ConnectState::connected, 0, 0},
    {"LineGoneForGood", Trigger::networkLostAndBack, LineFate::goneForGood, Interrupt::none,
     ConnectState::disconnected, 3, 1},
    {"ResumedLineGoneForGood", Trigger::resumed, LineFate::goneForGood, Interrupt::none, ConnectState::disconnected,
     3, 1},
    {"RefusedAsInsideChinaWhileReconnecting", Trigger::networkLostAndBack, LineFate::goneForGood, Interrupt::none,
     ConnectState::disconnected, 3, 1, true},
    {"LineBackAfterOneAttempt", Trigger::resumed, LineFate::backAfterOneAttempt, Interrupt::none,
     ConnectState::connected, 2, 0},
    {"LogoutDuringPause", Trigger::networkLostAndBack, LineFate::goneForGood, Interrupt::logoutDuringPause,
     ConnectState::disconnected, 1, 0},
    {"WindowCloseDuringAttempt", Trigger::resumed, LineFate::goneForGood, Interrupt::windowCloseDuringAttempt,
     ConnectState::disconnected, 2, 0},
    // The tunnel's helper died: no question to the line, the tunnel is started again.
    {"TunnelEndedLineFine", Trigger::tunnelEnded, LineFate::stays, Interrupt::none, ConnectState::connected, 1, 0},
    {"TunnelEndedLineGone", Trigger::tunnelEnded, LineFate::goneForGood, Interrupt::none, ConnectState::disconnected,
     3, 1},
};

INSTANTIATE_TEST_SUITE_P(Cases, ConnectionKeeperTest, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

TEST_F(AccelerateTest, KeeperIgnoresEventsThatAreNotAChange) {
  ConnectionEvents events;
  ConnectionKeeper keeper(service_(), events, {50, 50});
  // Not connected: nothing to check.
  emit events.resumed();
  EXPECT_FALSE(keeper.busy());
  service_().toggleConnection(goodLine());
  ASSERT_TRUE(waitFor(ConnectState::connected));
  // A network that was never lost has not come back.
  emit events.networkBack();
  EXPECT_FALSE(keeper.busy());
  // A second event while the check runs starts no second check.
  emit events.resumed();
  ASSERT_TRUE(keeper.busy());
  emit events.resumed();
  ASSERT_TRUE(waitUntil([&] { return !keeper.busy(); }));
  EXPECT_EQ(keeper.attempts(), 0);
  EXPECT_EQ(service_().connectState(), ConnectState::connected);
}

TEST_F(AccelerateTest, ATunnelThatEndsWhileTheLineIsCheckedIsStartedAgain) {
  ConnectionEvents events;
  ConnectionKeeper keeper(service_(), events, {50, 50});
  service_().toggleConnection(goodLine());
  ASSERT_TRUE(waitFor(ConnectState::connected));
  ASSERT_TRUE(tunnelWatch_) << "the running tunnel is not watched";
  tunnelCalls_.clear();
  emit events.resumed();
  ASSERT_TRUE(keeper.busy());
  // The line answers its check, but the tunnel is gone meanwhile.
  std::exchange(tunnelWatch_, {})(plugin_host::MethodReply::success(plugin_host::Value("the tunnel helper ended")));
  ASSERT_TRUE(waitUntil([&] { return !keeper.busy(); }, 10000));
  EXPECT_EQ(keeper.attempts(), 1);
  EXPECT_EQ(service_().connectState(), ConnectState::connected);
  EXPECT_EQ(tunnelCalls_, (std::vector<std::string>{"stopProxy", "startProxy"}));
}

TEST_F(AccelerateTest, AWatchAnswerThatIsNoLossChangesNothing) {
  ConnectionEvents events;
  ConnectionKeeper keeper(service_(), events, {50, 50});
  service_().toggleConnection(goodLine());
  ASSERT_TRUE(waitFor(ConnectState::connected));
  ASSERT_TRUE(tunnelWatch_) << "the running tunnel is not watched";
  // Stopped as asked, nothing running, a component that cannot watch, or an answer of
  // another kind: none of them says the running tunnel is gone.
  const plugin_host::MethodReply answers[] = {
      plugin_host::MethodReply::success(plugin_host::Value("stopped")),
      plugin_host::MethodReply::success(plugin_host::Value("not running")),
      plugin_host::MethodReply::success(plugin_host::Value(true)), plugin_host::MethodReply::notImplemented(),
      plugin_host::MethodReply::error("channel_closed")};
  const auto watch = tunnelWatch_;
  for (const auto& answer : answers) {
    watch(answer);
    EXPECT_FALSE(keeper.busy());
  }
  QTest::qWait(300);
  EXPECT_EQ(service_().connectState(), ConnectState::connected);
  EXPECT_TRUE(service_().tunnelStarted());
}

TEST_F(AccelerateTest, ATunnelThatEndsBeforeTheStartReportFailsTheAttempt) {
  // The start report waits: the tunnel ends meanwhile.
  service().fault(QStringLiteral("/accelerate/other/start"), nlohmann::json{{"kind", "slow"}, {"delayMs", 1500}, {"times", 1}});
  service_().toggleConnection(goodLine());
  ASSERT_TRUE(waitUntil([&] { return static_cast<bool>(tunnelWatch_); }));
  EXPECT_EQ(service_().connectState(), ConnectState::connecting);
  std::exchange(tunnelWatch_, {})(plugin_host::MethodReply::success(plugin_host::Value("the tunnel helper ended")));
  EXPECT_EQ(service_().connectState(), ConnectState::failed);
  ASSERT_TRUE(waitFor(ConnectState::disconnected));
  QTest::qWait(2000);  // the report's late answer brings nothing back
  EXPECT_EQ(service_().connectState(), ConnectState::disconnected);
  EXPECT_EQ(tunnelCalls_.back(), "stopProxy");
  // A failed start like any other: one message.
  ASSERT_EQ(presenter_.toasts.size(), 1u);
  EXPECT_EQ(presenter_.toasts[0].text, QStringLiteral("加速启动失败，请稍后重试"));
}

}  // namespace
}  // namespace mirel::testing
