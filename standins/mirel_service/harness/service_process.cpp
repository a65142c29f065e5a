#include "service_process.h"

#ifdef _WIN32
#include <windows.h>
#include <winhttp.h>
#else
#include <httplib.h>
#endif

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>

#include <stdexcept>

#ifdef __linux__
#include <sys/prctl.h>

#include <csignal>
#endif

namespace mirel::testing {
#ifndef _WIN32
namespace {

// Created on first use and shared by all services of the test process; the folder goes when the
// static is destroyed at exit.
QTemporaryDir& dataDir() {
  static QTemporaryDir dir;
  return dir;
}

}  // namespace
#endif

#ifdef _WIN32
// Under Wine the certificates are read through drive Z:, the root of the Linux file system.
QString devCertDir() { return QStringLiteral("Z:" MIREL_DEV_CERT_DIR); }
#else
QString devCertDir() { return QStringLiteral(MIREL_DEV_CERT_DIR); }
#endif

ServiceProcess::ServiceProcess(const nlohmann::json& data, const QString& certName)
    : data_(data), certName_(certName) {}

// Harmless after an explicit stop() or without a start, since both versions of stop() return early
// when nothing is held.
ServiceProcess::~ServiceProcess() { stop(); }

#ifdef _WIN32
// The Windows tests run under Wine, where a Linux program started from a Windows one gets no
// pipes and cannot be stopped through its handle. The services are started instead by the
// broker (standins/mirel_service/broker.cpp) that the test run starts beside Wine, asked over
// plain HTTP on loopback; the client under test still talks TLS to each service directly.
namespace {

// Closes its handle on scope exit. In brokerCall the request therefore closes before its
// connection, and the connection before the session, also on early returns.
struct HttpHandle {
  HINTERNET handle = nullptr;
  explicit HttpHandle(HINTERNET h) : handle(h) {}
  ~HttpHandle() {
    if (handle) WinHttpCloseHandle(handle);
  }
  // A copy would close the same handle twice.
  HttpHandle(const HttpHandle&) = delete;
  HttpHandle& operator=(const HttpHandle&) = delete;
};

// The file is read once and the result kept, even a 0 for a missing or unreadable number, so the
// broker must have written its port before the first call.
int brokerPort() {
  static const int port = [] {
    QFile file(QStringLiteral("Z:" MIREL_SERVICE_BROKER_PORT_FILE));
    if (!file.open(QIODevice::ReadOnly)) return 0;
    return QString::fromLatin1(file.readAll()).trimmed().toInt();
  }();
  return port;
}

// POSTs `body` to the broker; the answer's status and body.
std::pair<int, std::string> brokerCall(const wchar_t* path, const std::string& body) {
  const int port = brokerPort();
  // Status 0 marks a call that got no HTTP answer; the second member then holds the reason instead
  // of a body.
  if (port <= 0) return {0, "no broker: " MIREL_SERVICE_BROKER_PORT_FILE " is missing (the ctest fixture starts it)"};
  HttpHandle session(WinHttpOpen(L"mirel-test-harness", WINHTTP_ACCESS_TYPE_NO_PROXY, WINHTTP_NO_PROXY_NAME,
                                 WINHTTP_NO_PROXY_BYPASS, 0));
  if (!session.handle) return {0, "WinHttpOpen failed"};
  // Resolve and connect get 5 s, send and receive 15 s: the broker may itself spend about 5 s
  // waiting for a new service to listen.
  WinHttpSetTimeouts(session.handle, 5000, 5000, 15000, 15000);
  HttpHandle connection(WinHttpConnect(session.handle, L"127.0.0.1", static_cast<INTERNET_PORT>(port), 0));
  if (!connection.handle) return {0, "WinHttpConnect failed"};
  HttpHandle request(WinHttpOpenRequest(connection.handle, L"POST", path, nullptr, WINHTTP_NO_REFERER,
                                        WINHTTP_DEFAULT_ACCEPT_TYPES, 0));
  if (!request.handle) return {0, "WinHttpOpenRequest failed"};
  const wchar_t* type = L"Content-Type: application/json\r\n";
  if (!WinHttpSendRequest(request.handle, type, static_cast<DWORD>(-1L), const_cast<char*>(body.data()),
                          static_cast<DWORD>(body.size()), static_cast<DWORD>(body.size()), 0) ||
      !WinHttpReceiveResponse(request.handle, nullptr))
    return {0, "broker call failed (error " + std::to_string(GetLastError()) + ")"};
  // With the number flag WinHTTP writes a DWORD here. If the query fails, status stays 0 and
  // callers see a failure.
  DWORD status = 0;
  DWORD size = sizeof(status);
  WinHttpQueryHeaders(request.handle, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                      WINHTTP_HEADER_NAME_BY_INDEX, &status, &size, WINHTTP_NO_HEADER_INDEX);
  std::string answer;
  // The body arrives in pieces; zero available bytes mean its end. A read may return less than was
  // announced, so only the bytes read are appended.
  for (;;) {
    DWORD available = 0;
    if (!WinHttpQueryDataAvailable(request.handle, &available) || available == 0) break;
    std::string chunk(available, '\0');
    DWORD read = 0;
    if (!WinHttpReadData(request.handle, chunk.data(), available, &read) || read == 0) break;
    answer.append(chunk.data(), read);
  }
  return {static_cast<int>(status), answer};
}

}  // namespace

bool ServiceProcess::start(QString* why) {
  const auto [status, answer] =
      brokerCall(L"/start", nlohmann::json{{"data", data_}, {"cert", certName_.toStdString()}}.dump());
  // Parsing without exceptions turns a plain-text reason from brokerCall into a non-object, so it
  // ends up in `why` instead of throwing.
  const auto parsed = nlohmann::json::parse(answer, nullptr, false);
  if (status != 200 || !parsed.is_object() || !parsed.contains("port")) {
    *why = QStringLiteral("service did not start: ") + QString::fromStdString(answer);
    return false;
  }
  // The broker counts ids from 1, which leaves 0 free to mean that no service is held.
  brokerId_ = parsed["id"].get<int>();
  port_ = parsed["port"].get<int>();
  return true;
}

void ServiceProcess::stop() {
  if (brokerId_ == 0) return;
  (void)brokerCall(L"/stop", nlohmann::json{{"id", brokerId_}}.dump());
  brokerId_ = 0;
}

nlohmann::json ServiceProcess::control(const char* method, const std::string& path, const std::string& body) {
  const auto [status, answer] = brokerCall(
      L"/control", nlohmann::json{{"id", brokerId_}, {"method", method}, {"path", path}, {"body", body}}.dump());
  // The broker passes the service's own status on, so this one test catches failures of either.
  if (status != 200) throw std::runtime_error("control call failed: " + path);
  return nlohmann::json::parse(answer);
}
#else
bool ServiceProcess::start(QString* why) {
  static int counter = 0;
  // Each start gets its own file, data-1.json, then data-2.json, so services running side by side
  // don't overwrite each other's data.
  dataFile_ = dataDir().filePath(QStringLiteral("data-%1.json").arg(++counter));
  QFile file(dataFile_);
  if (!file.open(QIODevice::WriteOnly)) {
    *why = QStringLiteral("cannot write ") + dataFile_;
    return false;
  }
  file.write(QByteArray::fromStdString(data_.dump()));
  // Closing flushes the data to disk before the child is started and opens the file.
  file.close();

  process_ = std::make_unique<QProcess>();
  // Standard output must carry nothing but the service's own lines, because the port is parsed
  // from the first one.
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
  // Waits in slices of 100 ms, up to about 5 s, for a whole line: with "401" of "40123\n" arrived,
  // the port would be wrong.
  QElapsedTimer timer;
  timer.start();
  while (!process_->canReadLine() && timer.elapsed() < 5000) process_->waitForReadyRead(100);
  bool ok = false;
  port_ = QString::fromLatin1(process_->readLine()).trimmed().toInt(&ok);
  // After a timeout the text is empty and the conversion fails. The child stays in process_, so
  // stop() or the destructor still ends it.
  if (!ok || port_ <= 0) {
    *why = QStringLiteral("service printed no port");
    return false;
  }
  return true;
}

void ServiceProcess::stop() {
  if (!process_) return;
  // Kills outright, without a chance to shut down, then waits up to 3 s for the exit.
  process_->kill();
  process_->waitForFinished(3000);
  process_.reset();
}

#endif

QUrl ServiceProcess::baseUrl() const { return QUrl(QStringLiteral("https://127.0.0.1:%1/client").arg(port_)); }

#ifndef _WIN32
nlohmann::json ServiceProcess::control(const char* method, const std::string& path, const std::string& body) {
  httplib::SSLClient client("127.0.0.1", port_);
  // The harness talks to its own child process; the client under test is what verifies.
  client.enable_server_certificate_verification(false);
  client.set_connection_timeout(5);
  client.set_read_timeout(5);
  // Any method other than "GET" is sent as a POST, and a GET drops `body`.
  httplib::Result result = std::string(method) == "GET" ? client.Get(path.c_str())
                                                        : client.Post(path.c_str(), body, "application/json");
  if (!result || result->status != 200) throw std::runtime_error("control call failed: " + path);
  return nlohmann::json::parse(result->body);
}

#endif

// `spec` is a copy, so the caller's object stays unchanged; a "path" already in it is replaced.
void ServiceProcess::fault(const QString& path, nlohmann::json spec) {
  spec["path"] = path.toStdString();
  control("POST", "/__control/fault", spec.dump());
}

void ServiceProcess::reset() { control("POST", "/__control/reset", "{}"); }

nlohmann::json ServiceProcess::requests() { return control("GET", "/__control/requests", ""); }

QString ServiceProcess::openSession(const QString& phone) {
  const nlohmann::json answer =
      control("POST", "/__control/session", nlohmann::json{{"phone", phone.toStdString()}}.dump());
  // An answer without a text "token" throws here rather than yielding an empty session.
  return QString::fromStdString(answer.at("token").get<std::string>());
}

void ServiceProcess::expireSessions(const QString& phone) {
  control("POST", "/__control/expire", nlohmann::json{{"phone", phone.toStdString()}}.dump());
}

}  // namespace mirel::testing
