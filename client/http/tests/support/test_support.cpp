#include "test_support.h"

#include "services/device_service.h"
#include "store/key_value_store.h"

#include <QElapsedTimer>
#include <QEventLoop>
#include <QTcpServer>
#include <QThread>

namespace mirel::testing {

// The condition is tested again after each pass and ahead of the time check, so one met during the
// last pass still counts. One that already holds returns true without running the event loop.
bool waitUntil(const std::function<bool()>& done, int ms) {
  QElapsedTimer timer;
  timer.start();
  while (!done()) {
    if (timer.elapsed() > ms) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    // processEvents() returns as soon as nothing is pending, so without this sleep the wait would
    // spin.
    QThread::msleep(1);
  }
  return true;
}

void settle(int ms) {
  QElapsedTimer timer;
  timer.start();
  while (timer.elapsed() < ms) {
    QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    QThread::msleep(1);
  }
}

nlohmann::json testData() {
  // The id keeps the lines apart: id 2 gives port 1082, account "u2" and password "p2".
  auto line = [](int id, const char* feature, double days, bool enabled) {
    return nlohmann::ordered_json{{"cbiId", id},          {"ip", "127.0.0.1"},
                                  {"port", 1080 + id},    {"account", "u" + std::to_string(id)},
                                  {"password", "p" + std::to_string(id)},
                                  {"addressStr", "日本 东京"}, {"addressStrTraditional", "日本 東京"},
                                  {"addressStrEnglish", "Tokyo"}, {"region", "Kanto"}, {"country", "Japan"},
                                  {"type", 5},            {"expiresInDays", days},
                                  {"feature", feature},   {"status", 1},
                                  {"enabled", enabled}};
  };
  return nlohmann::json{
      {"accounts",
       {{{"phone", "13900000001"},
         {"password", "pw-123456"},
         {"smsCode", "135790"},
         {"username", "13900000001"},
         {"customerId", 77},
         {"realName", true},
         {"lines", {line(1, "feat-ok", 10, true), line(2, "feat-off", 10, false)}}}}},
      {"publicIp", "198.51.100.7"},
      {"regions", {{"198.51.100.7", "美国 洛杉矶"}}},
      {"overseas", true},
      {"version", {{"version", "2.0.0"}, {"forceUpdate", true}, {"updateContent", "新版本"}, {"updateUrl", "https://example.invalid/dl"}}}};
}

http::HttpSettings ServiceTest::testSettings(const QUrl& baseUrl) {
  http::HttpSettings settings = http::buildSettings();
  settings.baseUrl = baseUrl;
  settings.connectTimeout = std::chrono::milliseconds(3000);
  settings.receiveTimeout = std::chrono::milliseconds(2000);  // roomy under load; time-out tests shorten it
  return settings;
}

QUrl ServiceTest::unreachableBaseUrl() {
  QTcpServer probe;
  if (!probe.listen(QHostAddress::LocalHost)) return QUrl(QStringLiteral("https://127.0.0.1:1/client"));
  // Read before close(), because a server that is not listening reports port 0.
  const quint16 port = probe.serverPort();
  probe.close();
  return QUrl(QStringLiteral("https://127.0.0.1:%1/client").arg(port));
}

void ServiceTest::SetUpTestSuite() {
  service_ = std::make_unique<ServiceProcess>(testData());
  QString why;
  if (!service_->start(&why)) {
    // Cleared before FAIL(), which returns from here; the null pointer is what makes SetUp() stop
    // each test.
    service_.reset();
    FAIL() << why.toStdString();
  }
}

void ServiceTest::TearDownTestSuite() { service_.reset(); }

void ServiceTest::SetUp() {
  ASSERT_TRUE(service_) << "stand-in service did not start";
  ServiceLocator::reset();
  KeyValueStore::closeForTests();
  storeDir_ = std::make_unique<QTemporaryDir>();
  KeyValueStore::open(QStringLiteral("MirelStorage"), std::filesystem::path(storeDir_->path().toStdString()));
  ToastLoadingUtil::setPresenter(&presenter_);
  // Test programs carry no product version resource; this one has a build number to cut.
  DeviceService::setProductVersionSource([] { return std::string("1.4.2+77"); });
  // This is the process object's own reset(), not the pointer's: the shared service object stays
  // for the next test.
  service_->reset();
  http::applySettingsForTests(testSettings(service_->baseUrl()));
}

void ServiceTest::TearDown() {
  DeviceService::setProductVersionSource({});
  // The presenter is a member of the fixture, so the pointer to it must be withdrawn before the
  // fixture is destroyed.
  ToastLoadingUtil::setPresenter(nullptr);
  ServiceLocator::reset();
  // TearDown() also runs after SetUp() has stopped at its assertion, when the store may not be
  // open.
  if (KeyValueStore::isOpen()) KeyValueStore::instance().flushNow();
  KeyValueStore::closeForTests();
}

// Needs an open store. The services are dropped before the store reopens, so those created
// afterwards work on the reopened one.
void ServiceTest::restartClient() {
  KeyValueStore::instance().flushNow();
  KeyValueStore::closeForTests();
  ServiceLocator::reset();
  KeyValueStore::open(QStringLiteral("MirelStorage"), std::filesystem::path(storeDir_->path().toStdString()));
}

}  // namespace mirel::testing
