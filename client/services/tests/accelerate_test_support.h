#pragma once
// Fixture of the acceleration tests: the stand-in service, a native host with both plugins
// loaded, microsocks as the line, a fresh application-support folder, and records of the
// states, the tunnel channel's calls, the log and the standard output.
#include "services/accelerate_service.h"

#include "binding/service_locator.h"
#include "build_config.h"
#include "models/line_info.h"
#include "plugins/native_host.h"
#include "store/key_value_store.h"
#include "test_support.h"
#include "testing/microsocks_server.h"
#include "utils/logger.h"
#include "socks5_check.h"
#include "tunnel_config.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTimer>

#include <QCoreApplication>

#include <chrono>
#include <deque>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include <atomic>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

namespace mirel::testing {

inline constexpr const char* kSocksUser = "line_user";
inline constexpr const char* kSocksPassword = "line-Pa55word";

// A SOCKS5 endpoint that answers late: it accepts, waits, then relays to the real server.
class DelayedRelay {
 public:
  DelayedRelay(int target, std::chrono::milliseconds delay) : listener_(), target_(target), delay_(delay) {
    thread_ = std::thread([this] { run(); });
  }
  ~DelayedRelay() {
    stop_ = true;
    thread_.join();
  }
  [[nodiscard]] int port() const { return listener_.port(); }

 private:
  void run() {
    // Serves one connection at a time, which is all a check needs.
    while (!stop_) {
      pollfd p{listenerFd(), POLLIN, 0};
      if (poll(&p, 1, 50) <= 0) continue;
      const int client = accept(listenerFd(), nullptr, nullptr);
      if (client < 0) continue;
      for (auto waited = std::chrono::milliseconds(0); waited < delay_ && !stop_; waited += std::chrono::milliseconds(20)) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
      const int server = socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in addr = socks5::testing::loopback(target_);
      if (connect(server, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0) pump(client, server);
      close(server);
      close(client);
    }
  }
  void pump(int a, int b) {
    char buf[4096];
    while (!stop_) {
      pollfd fds[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
      if (poll(fds, 2, 50) <= 0) continue;
      for (int i = 0; i < 2; ++i) {
        if (!(fds[i].revents & (POLLIN | POLLHUP))) continue;
        const ssize_t n = read(fds[i].fd, buf, sizeof(buf));
        if (n <= 0) return;
        if (write(i == 0 ? b : a, buf, static_cast<size_t>(n)) != n) return;
      }
    }
  }
  // The silent listener's socket, reused as this relay's listening socket.
  int listenerFd() const { return listener_.handle(); }

  socks5::testing::SilentListener listener_;
  int target_;
  std::chrono::milliseconds delay_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};


class AccelerateTest : public ServiceTest {
 public:
  static void SetUpTestSuite() {
    ServiceTest::SetUpTestSuite();
    socks_ = std::make_unique<socks5::testing::MicrosocksServer>(MICROSOCKS_PATH, kSocksUser, kSocksPassword);
  }
  static void TearDownTestSuite() {
    socks_.reset();
    ServiceTest::TearDownTestSuite();
  }
  static ServiceProcess& service() { return ServiceTest::service(); }
  static int socksPort() { return socks_->port(); }

  // A line through microsocks, valid for a day; `edit` changes its JSON form first.
  LinePtr lineWith(const std::function<void(nlohmann::json&)>& edit, int id = 1) const {
    nlohmann::json j = {{"cbiId", id},
                        {"ip", "127.0.0.1"},
                        {"port", socksPort()},
                        {"account", kSocksUser},
                        {"password", kSocksPassword},
                        {"addressStr", "日本 东京"},
                        {"type", 5},
                        {"endTime", QDateTime::currentMSecsSinceEpoch() + 86'400'000},
                        {"feature", "feat-ok"},
                        {"status", 1}};
    if (edit) edit(j);
    return makeLine(j);
  }
  LinePtr goodLine() const { return lineWith({}); }
  LinePtr otherLine() const { return lineWith({}, 2); }

 protected:
  void SetUp() override {
    ServiceTest::SetUp();
    ASSERT_TRUE(socks_ && socks_->running()) << "microsocks does not listen";
    dataHome_ = std::make_unique<QTemporaryDir>();
    qputenv("XDG_DATA_HOME", dataHome_->path().toUtf8());
    captureStdout();
    log.setSink([this](const QString& line) { logLines_.push_back(line); });

    host_ = &ServiceLocator::put(std::make_unique<NativePluginHost>());
    ASSERT_EQ(host_->loadTunnelPlugin(), QString());
    ASSERT_EQ(host_->loadProcessPlugin(), QString());
    UserService::to().setToken(service().openSession(QStringLiteral("13900000001")));

    bindService();
  }

  // The real tunnel routes the machine's traffic, which a test here must never do: these
  // tests stand in for it with what it does before routing. It reads the file the client
  // wrote with the tunnel's own reader and checks the line with the shared SOCKS5 check, off
  // the UI thread, answering "OK", "UNAUTHORIZED" or a reason as the tunnel does.
  static void answerAsTunnel(const std::string& method, const plugin_host::Value& args,
                             std::function<void(plugin_host::MethodReply)> onReply) {
    auto post = [onReply](std::string reply) {
      QMetaObject::invokeMethod(
          QCoreApplication::instance(),
          [onReply, reply = std::move(reply)] { onReply(plugin_host::MethodReply::success(plugin_host::Value(reply))); },
          Qt::QueuedConnection);
    };
    if (method != "startProxy") {
      QMetaObject::invokeMethod(
          QCoreApplication::instance(),
          [onReply, method] {
            onReply(method == "stopProxy" ? plugin_host::MethodReply::success()
                                          : plugin_host::MethodReply::success(plugin_host::Value(true)));
          },
          Qt::QueuedConnection);
      return;
    }
    const auto* map = args.get<plugin_host::Map>();
    const plugin_host::Value* path = map ? map->find("configPath") : nullptr;
    const auto* pathText = path ? path->get<std::string>() : nullptr;
    if (!pathText) return post("bad arguments: configPath must be a text");
    std::thread([post, file = *pathText] {
      std::ifstream in(std::filesystem::path(std::u8string(file.begin(), file.end())), std::ios::binary);
      const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      const auto parsed = orvo_plugin::parseTunnelFile(text);
      if (!parsed.file) return post("bad configuration: " + parsed.error);
      const auto& line = parsed.file->finalProxy();
      const auto outcome =
          socks5::checkSocks5(line.host, line.port, line.username, line.password, std::chrono::seconds(3));
      if (outcome.credentialsRefused) return post("UNAUTHORIZED");
      post(outcome.passed ? std::string("OK") : "line unreachable: " + outcome.text);
    }).detach();
  }

  // Registers a fresh acceleration service (made at its next lookup, which asks the plugins
  // to load their libraries) whose tunnel calls are recorded.
  void bindService() {
    AccelerateService::bind(AccelerateService::Channels{[this](const std::string& method, plugin_host::Value args,
                                                               std::function<void(plugin_host::MethodReply)> onReply) {
      // The stand-in tunnel never ends by itself: the watch waits until a test answers it.
      if (method == "watchProxy") {
        tunnelWatch_ = std::move(onReply);
        return;
      }
      tunnelCalls_.push_back(method);
      if (method == "installService") {
        QTimer::singleShot(0, [reply = installServiceReply_, onReply] { onReply(reply); });
        return;
      }
      if (method == "startProxy" && !tunnelReplies_.empty()) {
        QTimer::singleShot(0, [reply = tunnelReplies_.front(), onReply] { onReply(reply); });
        tunnelReplies_.pop_front();
        return;
      }
      if (method == "startProxy" && tunnelReplyOverride_) {
        QTimer::singleShot(0, [reply = *tunnelReplyOverride_, onReply] { onReply(reply); });
        return;
      }
      // Looked up at each call: a test may take the host down (the program's exit).
      if (!ServiceLocator::find<NativePluginHost>()) {
        onReply(plugin_host::MethodReply::error("not_loaded", "no native host"));
        return;
      }
      answerAsTunnel(method, args, [this, method, onReply](plugin_host::MethodReply reply) {
        if (method == "stopProxy") tunnelStopAnswered_ = reply.isSuccess();
        onReply(std::move(reply));
      });
    }});
    QObject::connect(&AccelerateService::to(), &AccelerateService::connectStateChanged, &AccelerateService::to(),
                     [this](ConnectState s) { states_.push_back(s); });
  }

  void TearDown() override {
    // Let a connection end before the host goes: its replies need the event loop.
    if (ServiceLocator::has<AccelerateService>() && !service_().isDisconnected()) {
      bool done = false;
      service_().disconnectVpn(true, [&] { done = true; });
      waitUntil([&] { return done; }, 8000);
    }
    ServiceTest::TearDown();
    log.setSink({});
    restoreStdout();
    qunsetenv("XDG_DATA_HOME");
  }

  static AccelerateService& service_() { return AccelerateService::to(); }

  bool waitFor(ConnectState state, int ms = 5000) {
    return waitUntil([&] { return service_().connectState() == state; }, ms);
  }

  static QString configPath() { return OrvoPlugin::createFile(); }

  static QByteArray expectedConfig(int port, const QString& user, const QString& password) {
    return QStringLiteral(
               "[Env]\nDATAGRAM_BUFFER_SIZE=4\n[General]\nloglevel = error\nalways-fake-ip = *\n"
               "dns-server=8.8.8.8\ntun = Mirel Manager,10.0.0.1,255.255.255.252,10.0.0.2,1400\n[Proxy]\n"
               "Direct = direct\nSocks = socks,127.0.0.1,%1,username = %2,password = %3,udp-over-tcp = false\n"
               "[Rule]\nDOMAIN-KEYWORD,%4,Direct\nFINAL, Socks\n")
        .arg(port)
        .arg(user, password, QString::fromUtf8(build::kTunnelBypassHost))
        .toUtf8();
  }

  static int countRequests(const nlohmann::json& requests, const std::string& path) {
    int n = 0;
    for (const auto& r : requests) n += r.at("path") == path ? 1 : 0;
    return n;
  }
  static nlohmann::json lastRequest(const nlohmann::json& requests, const std::string& path) {
    nlohmann::json found;
    for (const auto& r : requests) {
      if (r.at("path") == path) found = r;
    }
    return found;
  }
  static qint64 storedConnectedTime() {
    const auto v = KeyValueStore::instance().read(keys::kConnectedTime);
    return v && v->is_number_integer() ? v->get<qint64>() : -1;
  }
  bool loggedError() const {
    for (const QString& l : logLines_) {
      if (l.startsWith(QStringLiteral("ERROR "))) return true;
    }
    return false;
  }
  // What the process wrote to standard output since SetUp.
  std::string stdoutText() const {
    std::fflush(stdout);
    QFile f(stdoutFile_);
    return f.open(QIODevice::ReadOnly) ? f.readAll().toStdString() : std::string();
  }
  bool stdoutHas(const std::string& line) const { return stdoutText().find(line + "\n") != std::string::npos; }

  std::vector<ConnectState> states_;
  std::vector<std::string> tunnelCalls_;
  std::optional<plugin_host::MethodReply> tunnelReplyOverride_;
  // The next answers of "startProxy", one each, before the override or the stand-in tunnel.
  std::deque<plugin_host::MethodReply> tunnelReplies_;
  plugin_host::MethodReply installServiceReply_ = plugin_host::MethodReply::success(plugin_host::Value("OK"));
  bool tunnelStopAnswered_ = false;
  // The waiting "watchProxy" of the running tunnel (empty when none was sent).
  std::function<void(plugin_host::MethodReply)> tunnelWatch_;
  QStringList logLines_;
  NativePluginHost* host_ = nullptr;

 private:
  void captureStdout() {
    std::fflush(stdout);
    stdoutFile_ = dataHome_->filePath(QStringLiteral("stdout.txt"));
    savedStdout_ = dup(STDOUT_FILENO);
    const int fd = ::open(stdoutFile_.toLocal8Bit().constData(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(fd, STDOUT_FILENO);
    ::close(fd);
  }
  void restoreStdout() {
    if (savedStdout_ < 0) return;
    std::fflush(stdout);
    const std::string captured = stdoutText();
    dup2(savedStdout_, STDOUT_FILENO);
    ::close(savedStdout_);
    savedStdout_ = -1;
    // Hand on what was captured (test failures are printed there too).
    std::fwrite(captured.data(), 1, captured.size(), stdout);
    std::fflush(stdout);
  }

  static inline std::unique_ptr<socks5::testing::MicrosocksServer> socks_;
  std::unique_ptr<QTemporaryDir> dataHome_;
  QString stdoutFile_;
  int savedStdout_ = -1;
};

}  // namespace mirel::testing
