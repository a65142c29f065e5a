#include "service_process.h"

#include <httplib.h>

#include <QDir>
#include <QElapsedTimer>
#include <QTemporaryDir>

#include <stdexcept>

#ifdef __linux__
#include <sys/prctl.h>

#include <csignal>
#endif

namespace mirel::testing {
namespace {

QTemporaryDir& dataDir() {
  static QTemporaryDir dir;
  return dir;
}

}  // namespace

QString devCertDir() { return QStringLiteral(MIREL_DEV_CERT_DIR); }

ServiceProcess::ServiceProcess(const nlohmann::json& data, const QString& certName)
    : data_(data), certName_(certName) {}

ServiceProcess::~ServiceProcess() { stop(); }

bool ServiceProcess::start(QString* why) {
  static int counter = 0;
  dataFile_ = dataDir().filePath(QStringLiteral("data-%1.json").arg(++counter));
  QFile file(dataFile_);
  if (!file.open(QIODevice::WriteOnly)) {
    *why = QStringLiteral("cannot write ") + dataFile_;
    return false;
  }
  file.write(QByteArray::fromStdString(data_.dump()));
  file.close();

  process_ = std::make_unique<QProcess>();
  process_->setProcessChannelMode(QProcess::SeparateChannels);
  process_->setStandardErrorFile(QProcess::nullDevice());
#ifdef __linux__
  // A test that crashes must not leave its server behind.
  process_->setChildProcessModifier([] { ::prctl(PR_SET_PDEATHSIG, SIGKILL); });
#endif
  const QString certs = devCertDir();
  process_->start(QStringLiteral(MIREL_SERVICE_BINARY),
                  {QStringLiteral("--port"), QStringLiteral("0"), QStringLiteral("--cert"),
                   certs + QLatin1Char('/') + certName_ + QStringLiteral(".pem"), QStringLiteral("--key"),
                   certs + QLatin1Char('/') + certName_ + QStringLiteral(".key"), QStringLiteral("--data"), dataFile_,
                   QStringLiteral("--control")});
  if (!process_->waitForStarted(5000)) {
    *why = QStringLiteral("service did not start: ") + process_->errorString();
    return false;
  }
  QElapsedTimer timer;
  timer.start();
  while (!process_->canReadLine() && timer.elapsed() < 5000) process_->waitForReadyRead(100);
  bool ok = false;
  port_ = QString::fromLatin1(process_->readLine()).trimmed().toInt(&ok);
  if (!ok || port_ <= 0) {
    *why = QStringLiteral("service printed no port");
    return false;
  }
  return true;
}

void ServiceProcess::stop() {
  if (!process_) return;
  process_->kill();
  process_->waitForFinished(3000);
  process_.reset();
}

QUrl ServiceProcess::baseUrl() const { return QUrl(QStringLiteral("https://127.0.0.1:%1/client").arg(port_)); }

nlohmann::json ServiceProcess::control(const char* method, const std::string& path, const std::string& body) {
  httplib::SSLClient client("127.0.0.1", port_);
  // The harness talks to its own child process; the client under test is what verifies.
  client.enable_server_certificate_verification(false);
  client.set_connection_timeout(5);
  client.set_read_timeout(5);
  httplib::Result result = std::string(method) == "GET" ? client.Get(path.c_str())
                                                        : client.Post(path.c_str(), body, "application/json");
  if (!result || result->status != 200) throw std::runtime_error("control call failed: " + path);
  return nlohmann::json::parse(result->body);
}

void ServiceProcess::fault(const QString& path, nlohmann::json spec) {
  spec["path"] = path.toStdString();
  control("POST", "/__control/fault", spec.dump());
}

void ServiceProcess::reset() { control("POST", "/__control/reset", "{}"); }

nlohmann::json ServiceProcess::requests() { return control("GET", "/__control/requests", ""); }

QString ServiceProcess::openSession(const QString& phone) {
  const nlohmann::json answer =
      control("POST", "/__control/session", nlohmann::json{{"phone", phone.toStdString()}}.dump());
  return QString::fromStdString(answer.at("token").get<std::string>());
}

}  // namespace mirel::testing
