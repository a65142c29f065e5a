// Per-application mode of the acceleration service with the real per-process plugin and its
// stand-in redirection library (which records every call and checks SOCKS5 endpoints for
// real against microsocks), the stand-in service, and switching modes while connected.
#include "services/accelerate_service.h"

#include "accelerate_test_support.h"
#include "pages/proxy_setting/proxy_setting_controller.h"
#include "plugin_test_support.h"
#include "utils/pe_util.h"

#include <QFileInfo>

#include <algorithm>
#include <sstream>


namespace mirel::testing {
namespace {

using nlohmann::json;

const QString kNoPrograms = QStringLiteral("暂未添加应用程序，当前没有应用走代理，可前往代理设置添加");
const QString kCheckFailed = QStringLiteral("线路连接失败，请刷新线路后重试或更换线路");
const QString kRedirectionMissing = QStringLiteral("部分应用代理所需的组件缺失，请重新安装客户端");

ApplicationModel app(const QString& realPath) {
  return ApplicationModel{displayNameOf(realPath), QString(), QString(), realPath};
}

class AccelerateAppsTest : public AccelerateTest {
 protected:
  void SetUp() override {
    AccelerateTest::SetUp();
    if (HasFatalFailure()) return;
    PEUtil::resetForTests();
    ProxySettingController::registered().setProxyType(false);
    record_ = plugin_test::standinSymbol<const char* (*)()>("JsbStandinRecord");
    reset_ = plugin_test::standinSymbol<void (*)()>("JsbStandinReset");
    ASSERT_TRUE(record_ && reset_) << "the stand-in redirection library is not beside the test";
    // The service asked for loadLibrary at its start; the record begins after it.
    ASSERT_TRUE(waitUntil([&] { return !calls("InitData").empty(); }));
    reset_();
  }
  void TearDown() override {
    AccelerateTest::TearDown();
    // Results a test set (a library that refuses to start) must not reach the next one.
    if (reset_) reset_();
  }

  // The recorded calls of one entry point of the redirection library ("SetProxyInfo" ...).
  std::vector<std::string> calls(const std::string& entry) const {
    std::vector<std::string> out;
    std::istringstream in(record_());
    for (std::string line; std::getline(in, line);) {
      if (line.rfind(entry + "(", 0) == 0) out.push_back(line);
    }
    return out;
  }
  // What the pass handed over: the "pNames" text of each SetProxyInfo, in order.
  std::vector<std::string> handedOver() const {
    std::vector<std::string> out;
    for (const std::string& c : calls("SetProxyInfo")) {
      // The names are the only argument that holds ".exe".
      const auto exe = c.find(".exe");
      const auto open = c.rfind('"', exe);
      const auto close = c.find('"', exe);
      out.push_back(c.substr(open + 1, close - open - 1));
    }
    return out;
  }
  std::vector<std::string> stoppedNames() const {
    std::vector<std::string> out;
    for (const std::string& c : calls("StopProxy")) {
      const auto open = c.find('"');
      out.push_back(c.substr(open + 1, c.find('"', open + 1) - open - 1));
    }
    return out;
  }

  const char* (*record_)() = nullptr;
  void (*reset_)() = nullptr;
};

TEST_F(AccelerateAppsTest, HandsTheProgramsOverAndFollowsTheListWhileConnected) {
  PEUtil::setApplications({app(QStringLiteral("C:\\A\\a.exe")), app(QStringLiteral("D:\\B\\b.exe")),
                           app(QStringLiteral("E:\\Other\\a.exe"))});
  auto& acc = service_();
  acc.toggleConnection(goodLine());
  ASSERT_TRUE(waitFor(ConnectState::connected));

  // A real check, then the names; the same name twice stays twice.
  ASSERT_EQ(calls("CheckSocks5").size(), 1u);
  ASSERT_EQ(calls("CheckSocks5Result").size(), 1u);
  EXPECT_NE(calls("CheckSocks5Result")[0].find("\"ok "), std::string::npos) << calls("CheckSocks5Result")[0];
  EXPECT_EQ(handedOver(), (std::vector<std::string>{"a.exe,b.exe,a.exe"}));
  EXPECT_EQ(acc.proxiedProcessNames(), (QStringList{"a.exe", "b.exe", "a.exe"}));
  EXPECT_TRUE(acc.appProxyStarted());
  EXPECT_TRUE(acc.appTimerRunning());
  EXPECT_FALSE(acc.tunnelStarted());
  EXPECT_EQ(tunnelCalls_, (std::vector<std::string>{"loadLibrary"}));
  EXPECT_TRUE(stdoutHas("addProcess:[a.exe, b.exe, a.exe]"));
  EXPECT_TRUE(stdoutHas("proxyResult:true"));
  EXPECT_EQ(lastRequest(service().requests(), "/client/accelerate/other/start").at("body"),
            R"({"proxyType":2,"feature":"feat-ok"})");

  // Unchanged list: the passes make no call at all.
  settle(1300);
  EXPECT_EQ(calls("CheckSocks5").size(), 1u);

  // b.exe removed: a check, its stop, nothing handed over.
  PEUtil::setApplications({app(QStringLiteral("C:\\A\\a.exe")), app(QStringLiteral("E:\\Other\\a.exe"))});
  ASSERT_TRUE(waitUntil([&] { return acc.proxiedProcessNames() == QStringList{"a.exe", "a.exe"}; }, 3000));
  EXPECT_EQ(calls("CheckSocks5").size(), 2u);
  EXPECT_EQ(stoppedNames(), (std::vector<std::string>{"b.exe"}));
  EXPECT_EQ(handedOver().size(), 1u);

  // a.exe replaced by c.exe and b.exe back: only the difference travels (a.exe was there
  // twice, so it is stopped twice).
  PEUtil::setApplications({app(QStringLiteral("D:\\B\\b.exe")), app(QStringLiteral("C:\\C\\c.exe"))});
  ASSERT_TRUE(waitUntil([&] { return acc.proxiedProcessNames() == QStringList{"b.exe", "c.exe"}; }, 3000));
  EXPECT_EQ(handedOver(), (std::vector<std::string>{"a.exe,b.exe,a.exe", "b.exe,c.exe"}));
  EXPECT_EQ(stoppedNames(), (std::vector<std::string>{"b.exe", "a.exe", "a.exe"}));

  // Only the order changes: a check, nothing handed over or stopped, the new order kept.
  PEUtil::setApplications({app(QStringLiteral("C:\\C\\c.exe")), app(QStringLiteral("D:\\B\\b.exe"))});
  ASSERT_TRUE(waitUntil([&] { return acc.proxiedProcessNames() == QStringList{"c.exe", "b.exe"}; }, 3000));
  EXPECT_EQ(handedOver().size(), 2u);
  EXPECT_EQ(stoppedNames().size(), 3u);

  // Stop: exactly one stop for all programs, then no more passes.
  acc.toggleConnection();
  ASSERT_TRUE(waitFor(ConnectState::disconnected));
  EXPECT_EQ(stoppedNames(), (std::vector<std::string>{"b.exe", "a.exe", "a.exe", "0"}));
  EXPECT_TRUE(acc.proxiedProcessNames().isEmpty());
  EXPECT_FALSE(acc.appTimerRunning());
  EXPECT_TRUE(stdoutHas("stop res : true"));
  const auto checks = calls("CheckSocks5").size();
  PEUtil::setApplications({app(QStringLiteral("C:\\Z\\z.exe"))});
  settle(1300);
  EXPECT_EQ(calls("CheckSocks5").size(), checks);
  EXPECT_EQ(calls("StopProxy").size(), 4u);
}

TEST_F(AccelerateAppsTest, RefusedCheckFailsWithoutHandingOverOrStopping) {
  PEUtil::setApplications({app(QStringLiteral("C:\\A\\a.exe"))});
  service_().toggleConnection(lineWith([](json& j) { j["password"] = "wrong"; }));
  ASSERT_TRUE(waitFor(ConnectState::disconnected, 8000));
  EXPECT_EQ(states_, (std::vector<ConnectState>{ConnectState::connecting, ConnectState::failed,
                                                ConnectState::disconnected}));
  EXPECT_EQ(calls("CheckSocks5").size(), 1u);
  EXPECT_TRUE(calls("SetProxyInfo").empty());
  EXPECT_TRUE(calls("StopProxy").empty());
  EXPECT_TRUE(stdoutHas("checkResult: check failed"));
  EXPECT_EQ(countRequests(service().requests(), "/client/accelerate/other/start"), 0);
  ASSERT_EQ(presenter_.toasts.size(), 1u);
  EXPECT_EQ(presenter_.toasts[0].text, kCheckFailed);
  EXPECT_EQ(presenter_.toasts[0].type, ToastType::error);
}

// An empty list starts only through a line that answers, and says once that nothing goes
// through it yet.
TEST_F(AccelerateAppsTest, EmptyListChecksTheLineAndSaysNothingIsRedirectedYet) {
  auto& acc = service_();
  acc.toggleConnection(goodLine());
  ASSERT_TRUE(waitFor(ConnectState::connected));
  EXPECT_EQ(calls("CheckSocks5").size(), 1u);
  EXPECT_TRUE(calls("SetProxyInfo").empty());
  EXPECT_TRUE(acc.appProxyStarted());
  settle(1300);  // the passes that follow do not say it again
  ASSERT_EQ(presenter_.toasts.size(), 1u);
  EXPECT_EQ(presenter_.toasts[0].text, kNoPrograms);
  EXPECT_EQ(presenter_.toasts[0].type, ToastType::info);
  EXPECT_EQ(calls("CheckSocks5").size(), 1u) << "an unchanged list makes no call";
  // A program added later is handed over by the next pass.
  PEUtil::setApplications({app(QStringLiteral("C:\\A\\a.exe"))});
  ASSERT_TRUE(waitUntil([&] { return handedOver() == std::vector<std::string>{"a.exe"}; }, 3000));
  EXPECT_EQ(presenter_.toasts.size(), 1u);
}

struct DeadLine {
  const char* name;
  std::function<void(json&)> edit;
  QString toast;
  size_t checks;  // CheckSocks5 calls made
};
void PrintTo(const DeadLine& c, std::ostream* os) { *os << c.name; }

class AccelerateAppsDeadLine : public AccelerateAppsTest, public ::testing::WithParamInterface<DeadLine> {};

// With nothing on the list the line is still checked: a dead line is a failed start, not a
// connection, whatever the list holds.
TEST_P(AccelerateAppsDeadLine, IsAFailedStartEvenWithAnEmptyList) {
  const DeadLine& c = GetParam();
  for (bool emptyList : {true, false}) {
    SCOPED_TRACE(emptyList ? "empty list" : "one program");
    reset_();
    states_.clear();
    presenter_.toasts.clear();
    PEUtil::setApplications(emptyList ? ApplicationList{}
                                      : ApplicationList{app(QStringLiteral("C:\\A\\a.exe"))});
    auto& acc = service_();
    acc.toggleConnection(lineWith(c.edit));
    ASSERT_TRUE(waitFor(ConnectState::failed, 8000));
    ASSERT_TRUE(waitFor(ConnectState::disconnected));
    EXPECT_EQ(states_, (std::vector<ConnectState>{ConnectState::connecting, ConnectState::failed,
                                                  ConnectState::disconnected}));
    EXPECT_FALSE(acc.appProxyStarted());
    EXPECT_FALSE(acc.appTimerRunning());
    EXPECT_EQ(calls("CheckSocks5").size(), c.checks);
    EXPECT_TRUE(calls("SetProxyInfo").empty());
    ASSERT_EQ(presenter_.toasts.size(), 1u);
    EXPECT_EQ(presenter_.toasts[0].text, c.toast);
    EXPECT_EQ(storedConnectedTime(), 0);
  }
  EXPECT_EQ(countRequests(service().requests(), "/client/accelerate/other/start"), 0) << "a dead line was reported";
}

INSTANTIATE_TEST_SUITE_P(
    Lines, AccelerateAppsDeadLine,
    ::testing::Values(
        DeadLine{"portZero", [](json& j) { j["port"] = 0; }, QStringLiteral("线路信息有误，请刷新线路后重试"), 0},
        DeadLine{"wrongPassword", [](json& j) { j["password"] = "wrong"; }, kCheckFailed, 1},
        DeadLine{"nobodyListens", [](json& j) { j["port"] = socks5::testing::freePort(); }, kCheckFailed, 1}),
    [](const auto& info) { return std::string(info.param.name); });

// A slow plugin: ticks are skipped while a pass waits, and a pass still waiting when the
// mode stops hands nothing over and changes nothing.
TEST_F(AccelerateAppsTest, PassWaitingWhenTheModeStopsChangesNothing) {
  DelayedRelay slow(socksPort(), std::chrono::milliseconds(2500));
  auto& acc = service_();
  acc.toggleConnection(lineWith([&](json& j) { j["port"] = slow.port(); }));  // empty list: the start's check
  ASSERT_TRUE(waitFor(ConnectState::connected, 8000));
  ASSERT_EQ(calls("CheckSocks5").size(), 1u);
  PEUtil::setApplications({app(QStringLiteral("C:\\A\\a.exe"))});
  ASSERT_TRUE(waitUntil([&] { return calls("CheckSocks5").size() == 2; }, 3000));
  settle(1500);  // at least one more tick while the check waits
  EXPECT_EQ(calls("CheckSocks5").size(), 2u) << "a tick started a second pass";
  acc.toggleConnection();
  ASSERT_TRUE(waitFor(ConnectState::disconnected, 8000));
  // The check ends (successfully) after the stop: nothing follows it.
  ASSERT_TRUE(waitUntil([&] { return calls("CheckSocks5Result").size() == 2; }, 5000));
  EXPECT_NE(calls("CheckSocks5Result")[1].find("\"ok "), std::string::npos);
  settle(1500);
  EXPECT_TRUE(calls("SetProxyInfo").empty());
  EXPECT_EQ(stoppedNames(), (std::vector<std::string>{"0"}));
  EXPECT_TRUE(acc.proxiedProcessNames().isEmpty());
  EXPECT_FALSE(acc.appTimerRunning());
}

// ----- an attempt that ends while one of its steps waits -----

enum class Step { firstOverseasCheck, secondOverseasCheck, modeStart, startReport };
enum class Ending { logout, windowClose };

struct Interruption {
  const char* name;
  Step step;
  bool perApp;
  Ending ending;
};
void PrintTo(const Interruption& c, std::ostream* os) { *os << c.name; }

class AccelerateInterrupted : public AccelerateAppsTest, public ::testing::WithParamInterface<Interruption> {
 protected:
  // Has the step begun (its request or plugin call is out)?
  bool stepRuns(const Interruption& c) const {
    const json requests = service().requests();
    switch (c.step) {
      case Step::firstOverseasCheck: return countRequests(requests, "/client/local/check-ip") == 1;
      case Step::secondOverseasCheck: return countRequests(requests, "/client/local/check-ip") == 2;
      case Step::modeStart:
        return c.perApp ? calls("CheckSocks5").size() == 1
                        : std::count(tunnelCalls_.begin(), tunnelCalls_.end(), "startProxy") == 1;
      case Step::startReport: return countRequests(requests, "/client/accelerate/other/start") == 1;
    }
    return false;
  }
  // The recorded calls of the redirection library that start or stop redirection, in order.
  std::vector<std::string> libraryStartsAndStops() const {
    std::vector<std::string> out;
    std::istringstream in(record_());
    for (std::string line; std::getline(in, line);) {
      if (line.rfind("SetProxyInfo(", 0) == 0) out.push_back("start");
      if (line.rfind("StopProxy(", 0) == 0) out.push_back(line.find("\"0\"") != std::string::npos ? "stop all" : "stop one");
    }
    return out;
  }
};

// Logout, or the window's close, while one step of an attempt waits (the service slow to
// answer, the line slow to check): whatever that step was waiting for arrives afterwards and
// starts nothing, no pass keeps ticking, and whatever had been started is stopped.
TEST_P(AccelerateInterrupted, NothingStartsAfterTheEnd) {
  const Interruption& c = GetParam();
  ProxySettingController::registered().setProxyType(!c.perApp);
  PEUtil::setApplications({app(QStringLiteral("C:\\A\\a.exe"))});
  std::unique_ptr<DelayedRelay> slowLine;
  LinePtr line = goodLine();
  const json slow{{"kind", "slow"}, {"delayMs", 800}, {"times", 1}};
  switch (c.step) {
    case Step::firstOverseasCheck: service().fault(QStringLiteral("/local/check-ip"), slow); break;
    case Step::secondOverseasCheck:
      service().fault(QStringLiteral("/local/check-ip"), json{{"kind", "slow"}, {"delayMs", 800}, {"times", 2}});
      break;
    case Step::modeStart:
      slowLine = std::make_unique<DelayedRelay>(socksPort(), std::chrono::milliseconds(1500));
      line = lineWith([&](json& j) { j["port"] = slowLine->port(); });
      break;
    case Step::startReport: service().fault(QStringLiteral("/accelerate/other/start"), slow); break;
  }
  auto& acc = service_();
  acc.toggleConnection(line);
  ASSERT_TRUE(waitUntil([&] { return stepRuns(c); }, 8000));
  ASSERT_EQ(acc.connectState(), ConnectState::connecting);

  if (c.ending == Ending::logout) {
    bool done = false;
    UserService::to().logout([&] { done = true; });
    ASSERT_TRUE(waitUntil([&] { return done; }, 8000));
    EXPECT_TRUE(acc.isDisconnected());
  } else {
    // What the close question does while not connected, then the program's end.
    ServiceLocator::find<ConnectionTeardown>()->stopWithoutWaiting();
    ServiceLocator::remove<NativePluginHost>();
    host_ = nullptr;
  }
  const int reports = countRequests(service().requests(), "/client/accelerate/other/start");
  settle(2000);  // the slow step's answer arrives; a pass would have ticked
  const auto checks = calls("CheckSocks5").size();
  settle(1300);
  EXPECT_EQ(calls("CheckSocks5").size(), checks) << "the one-second pass goes on";

  EXPECT_EQ(std::count(states_.begin(), states_.end(), ConnectState::connected), 0);
  EXPECT_FALSE(acc.tunnelStarted());
  EXPECT_FALSE(acc.appProxyStarted());
  EXPECT_FALSE(acc.appTimerRunning());
  EXPECT_EQ(countRequests(service().requests(), "/client/accelerate/other/start"), reports)
      << "a start reported after the end";
  // Whatever reached a plugin as a start is followed by a stop that reached it too.
  const auto library = libraryStartsAndStops();
  const auto lastStart = std::find(library.rbegin(), library.rend(), "start");
  if (lastStart != library.rend()) {
    EXPECT_NE(std::find(library.rbegin(), lastStart, "stop all"), lastStart) << "programs left redirected";
  }
  if (c.perApp && c.step >= Step::modeStart) {
    EXPECT_EQ(std::count(library.begin(), library.end(), "stop all"), 1) << "the stop did not reach the library";
  }
  const auto tunnelStart = std::find(tunnelCalls_.rbegin(), tunnelCalls_.rend(), "startProxy");
  if (tunnelStart != tunnelCalls_.rend()) {
    EXPECT_NE(std::find(tunnelCalls_.rbegin(), tunnelStart, "stopProxy"), tunnelStart) << "the tunnel left up";
    if (c.ending == Ending::logout) {
      EXPECT_TRUE(tunnelStopAnswered_);
    }
  }
  if (c.step < Step::modeStart) {
    EXPECT_EQ(std::count(tunnelCalls_.begin(), tunnelCalls_.end(), "startProxy"), 0) << "the mode started after the end";
    EXPECT_TRUE(calls("CheckSocks5").empty()) << "the mode started after the end";
  }
}

std::vector<Interruption> interruptions() {
  const std::pair<Step, const char*> steps[] = {{Step::firstOverseasCheck, "FirstOverseasCheck"},
                                                {Step::secondOverseasCheck, "SecondOverseasCheck"},
                                                {Step::modeStart, "ModeStart"},
                                                {Step::startReport, "StartReport"}};
  static std::vector<std::string> names;
  std::vector<Interruption> rows;
  for (const auto& [step, stepName] : steps) {
    for (bool perApp : {false, true}) {
      for (Ending ending : {Ending::logout, Ending::windowClose}) {
        names.push_back(std::string(ending == Ending::logout ? "LogoutDuring" : "CloseDuring") + stepName +
                        (perApp ? "PerApp" : "Global"));
        rows.push_back(Interruption{nullptr, step, perApp, ending});
      }
    }
  }
  for (std::size_t i = 0; i < rows.size(); ++i) rows[i].name = names[i].c_str();
  return rows;
}

INSTANTIATE_TEST_SUITE_P(Steps, AccelerateInterrupted, ::testing::ValuesIn(interruptions()),
                         [](const auto& info) { return std::string(info.param.name); });

// ----- per-application mode without a usable redirection library -----

struct UnusableLibrary {
  const char* name;
  bool withPrograms;
  // Makes the library unusable for the next start; answers the cause the log must give.
  std::function<QString(AccelerateAppsTest&)> arrange;
};
void PrintTo(const UnusableLibrary& c, std::ostream* os) { *os << c.name; }

class AccelerateWithoutLibrary : public AccelerateAppsTest, public ::testing::WithParamInterface<UnusableLibrary> {
 public:
  // A fresh service, so that it asks for the library again at its start.
  void rebindService() {
    ServiceLocator::remove<AccelerateService>();
    ServiceLocator::remove<ConnectionTeardown>();
    states_.clear();
    bindService();
  }
  void setLibraryResult(const char* entry, std::int32_t value) {
    plugin_test::standinSymbol<void (*)(const char*, std::int32_t)>("JsbStandinSetResult")(entry, value);
  }
  void useHostWithoutProcessPlugin() {
    host_ = &ServiceLocator::put(std::make_unique<NativePluginHost>());
    ASSERT_EQ(host_->loadTunnelPlugin(), QString());
  }
};

// Per-application mode counts as started only with the library loaded: without it the start
// fails, says why in the log, and never shows connected (with no program on the list, too).
TEST_P(AccelerateWithoutLibrary, FailsTheStartAndLogsTheCause) {
  const UnusableLibrary& c = GetParam();
  if (c.withPrograms) PEUtil::setApplications({app(QStringLiteral("C:\\A\\a.exe"))});
  const QString cause = c.arrange(*this);
  ASSERT_FALSE(HasFatalFailure());
  logLines_.clear();
  service_().toggleConnection(goodLine());
  ASSERT_TRUE(waitFor(ConnectState::disconnected, 8000));
  EXPECT_EQ(states_, (std::vector<ConnectState>{ConnectState::connecting, ConnectState::failed,
                                                ConnectState::disconnected}));
  EXPECT_FALSE(service_().appProxyStarted());
  EXPECT_FALSE(service_().appTimerRunning());
  EXPECT_TRUE(calls("CheckSocks5").empty());
  EXPECT_TRUE(calls("SetProxyInfo").empty());
  EXPECT_EQ(countRequests(service().requests(), "/client/accelerate/other/start"), 0);
  bool logged = false;
  for (const QString& l : logLines_) logged = logged || (l.startsWith(QStringLiteral("ERROR ")) && l.contains(cause));
  EXPECT_TRUE(logged) << logLines_.join(QLatin1Char('\n')).toStdString();
  ASSERT_EQ(presenter_.toasts.size(), 1u);
  EXPECT_EQ(presenter_.toasts[0].text, kRedirectionMissing);
}

INSTANTIATE_TEST_SUITE_P(
    Causes, AccelerateWithoutLibrary,
    ::testing::Values(
        UnusableLibrary{"libraryRefusesToStartEmptyList", false,
                        [](AccelerateAppsTest& t) {
                          auto& self = static_cast<AccelerateWithoutLibrary&>(t);
                          self.setLibraryResult("InitData", 0);
                          self.rebindService();
                          return QStringLiteral("init data fail");
                        }},
        UnusableLibrary{"libraryRefusesToStartWithPrograms", true,
                        [](AccelerateAppsTest& t) {
                          auto& self = static_cast<AccelerateWithoutLibrary&>(t);
                          self.setLibraryResult("InitData", 0);
                          self.rebindService();
                          return QStringLiteral("init data fail");
                        }},
        UnusableLibrary{"processPluginMissingEmptyList", false,
                        [](AccelerateAppsTest& t) {
                          auto& self = static_cast<AccelerateWithoutLibrary&>(t);
                          self.useHostWithoutProcessPlugin();
                          self.rebindService();
                          return QStringLiteral("plugin not loaded");
                        }}),
    [](const auto& info) { return std::string(info.param.name); });

// A library that could not start at first is asked again at the next start.
TEST_F(AccelerateAppsTest, LibraryThatStartsLaterIsUsedAtTheNextStart) {
  plugin_test::standinSymbol<void (*)(const char*, std::int32_t)>("JsbStandinSetResult")("InitData", 0);
  ServiceLocator::remove<AccelerateService>();
  ServiceLocator::remove<ConnectionTeardown>();
  bindService();
  PEUtil::setApplications({app(QStringLiteral("C:\\A\\a.exe"))});
  service_().toggleConnection(goodLine());
  ASSERT_TRUE(waitFor(ConnectState::failed, 8000));
  ASSERT_TRUE(waitFor(ConnectState::disconnected));
  ASSERT_EQ(presenter_.toasts.size(), 1u);
  EXPECT_EQ(presenter_.toasts[0].text, kRedirectionMissing);
  plugin_test::standinSymbol<void (*)(const char*, std::int32_t)>("JsbStandinSetResult")("InitData", 1);
  service_().toggleConnection(goodLine());
  ASSERT_TRUE(waitFor(ConnectState::connected, 8000));
  EXPECT_EQ(handedOver(), (std::vector<std::string>{"a.exe"}));
}

class FixedSelection : public SelectedLineOwner {
 public:
  explicit FixedSelection(LinePtr line) : line_(std::move(line)) {}
  [[nodiscard]] LinePtr selectedLine() const override { return line_; }
  void clearLine() override { line_.reset(); }

 private:
  LinePtr line_;
};

TEST_F(AccelerateAppsTest, SwitchingTheModeWhileConnectedReconnectsInTheNewMode) {
  ProxySettingController::registered().setProxyType(true);
  PEUtil::setApplications({app(QStringLiteral("C:\\A\\a.exe"))});
  FixedSelection selection(otherLine());
  ServiceLocator::putUnowned<SelectedLineOwner>(&selection);
  auto& acc = service_();
  acc.toggleConnection(goodLine());
  ASSERT_TRUE(waitFor(ConnectState::connected));
  EXPECT_TRUE(acc.tunnelStarted());
  states_.clear();

  // The settings page stores the mode, then asks for the reconnect.
  ProxySettingController::registered().setProxyType(false);
  acc.switchProxyType();
  ASSERT_TRUE(waitUntil([&] { return states_.size() >= 4 && acc.isConnected(); }, 8000));
  EXPECT_EQ(states_, (std::vector<ConnectState>{ConnectState::closing, ConnectState::disconnected,
                                                ConnectState::connecting, ConnectState::connected}));
  EXPECT_EQ(tunnelCalls_, (std::vector<std::string>{"loadLibrary", "startProxy", "stopProxy"}));
  EXPECT_FALSE(acc.tunnelStarted());
  EXPECT_TRUE(acc.appProxyStarted());
  EXPECT_EQ(handedOver(), (std::vector<std::string>{"a.exe"}));
  EXPECT_EQ(acc.currentLine(), selection.selectedLine());

  // And back, with the per-application mode stopped for all programs.
  states_.clear();
  ProxySettingController::registered().setProxyType(true);
  acc.switchProxyType();
  ASSERT_TRUE(waitUntil([&] { return states_.size() >= 4 && acc.isConnected(); }, 8000));
  EXPECT_EQ(stoppedNames(), (std::vector<std::string>{"0"}));
  EXPECT_TRUE(acc.tunnelStarted());
  EXPECT_FALSE(acc.appProxyStarted());
  ServiceLocator::remove<SelectedLineOwner>();
}

TEST_F(AccelerateAppsTest, LogoutWhileConnectedStopsEveryProgramFirst) {
  PEUtil::setApplications({app(QStringLiteral("C:\\A\\a.exe"))});
  auto& acc = service_();
  acc.toggleConnection(goodLine());
  ASSERT_TRUE(waitFor(ConnectState::connected));
  std::vector<std::string> stopsAtDone;
  bool done = false;
  UserService::to().logout([&] {
    stopsAtDone = stoppedNames();
    done = true;
  });
  ASSERT_TRUE(waitUntil([&] { return done; }));
  EXPECT_EQ(stopsAtDone, (std::vector<std::string>{"0"}));
  EXPECT_TRUE(acc.isDisconnected());
  EXPECT_FALSE(acc.appTimerRunning());
}

TEST_F(AccelerateAppsTest, ProcessPluginThatIsNotLoadedFailsTheStart) {
  // A host with only the tunnel component: the per-process channel answers nobody.
  auto& bare = ServiceLocator::put(std::make_unique<NativePluginHost>());
  host_ = &bare;
  ASSERT_EQ(bare.loadTunnelPlugin(), QString());
  PEUtil::setApplications({app(QStringLiteral("C:\\A\\a.exe"))});
  service_().toggleConnection(goodLine());
  ASSERT_TRUE(waitFor(ConnectState::disconnected, 8000));
  EXPECT_EQ(states_, (std::vector<ConnectState>{ConnectState::connecting, ConnectState::failed,
                                                ConnectState::disconnected}));
  EXPECT_FALSE(service_().appProxyStarted());
  EXPECT_EQ(countRequests(service().requests(), "/client/accelerate/other/start"), 0);
  ASSERT_EQ(presenter_.toasts.size(), 1u);
  EXPECT_EQ(presenter_.toasts[0].text, kRedirectionMissing);
}

}  // namespace
}  // namespace mirel::testing
