#pragma once
// Test harness: runs the stand-in service as a real process on a free loopback port and
// drives its control endpoints (faults, recorded requests, sessions).
#include <QProcess>
#include <QString>
#include <QUrl>

#include <nlohmann/json.hpp>

#include <memory>

namespace mirel::testing {

// Folder of the development certificates (ca.pem, server.pem, other-host.pem, unknown-ca.pem).
[[nodiscard]] QString devCertDir();

class ServiceProcess {
 public:
  // `data` is written to a temporary data file; `certName` picks <name>.pem/<name>.key.
  explicit ServiceProcess(const nlohmann::json& data, const QString& certName = QStringLiteral("server"));
  ~ServiceProcess();
  ServiceProcess(const ServiceProcess&) = delete;
  ServiceProcess& operator=(const ServiceProcess&) = delete;

  // Starts the process and reads its port; false (with a reason) when it did not come up.
  [[nodiscard]] bool start(QString* why);
  void stop();

  [[nodiscard]] int port() const { return port_; }
  [[nodiscard]] QUrl baseUrl() const;  // https://127.0.0.1:<port>/client

  // Makes the endpoint at `path` (after "/client") misbehave; see the stand-in's Fault.
  void fault(const QString& path, nlohmann::json spec);
  void reset();                                   // no faults, no recorded requests
  [[nodiscard]] nlohmann::json requests();        // every request since the last reset
  [[nodiscard]] QString openSession(const QString& phone);  // a valid token for the account
  void expireSessions(const QString& phone);                // its tokens are refused from now on

 private:
  nlohmann::json control(const char* method, const std::string& path, const std::string& body);

  nlohmann::json data_;
  QString certName_;
  QString dataFile_;
  std::unique_ptr<QProcess> process_;
  int port_ = 0;
  int brokerId_ = 0;  // Windows: the service's number at the broker
};

}  // namespace mirel::testing
