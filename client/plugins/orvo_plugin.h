#pragma once
// The client's side of the channel "orvo_plugin": the tunnel component that routes the
// whole machine through a line. Before every start the client writes "config.conf" into
// the application-support folder and hands its path over.
#include <QObject>
#include <QString>
#include <QStringList>

#include <functional>
#include <optional>
#include <string>

#include "plugin_host/codec.h"

namespace mirel {

// Sends one call on a channel; onReply runs exactly once, on the UI thread.
using ChannelCall = std::function<void(const std::string& method, plugin_host::Value arguments,
                                       std::function<void(plugin_host::MethodReply)> onReply)>;

// What the configuration file says about the line and its rules.
struct TunnelConfig {
  QString host;
  qint64 port = 0;
  QString user;
  QString password;
  QStringList dnsServers;
  QStringList directIpCidrs;
  QStringList directDomainKeywords;
};

class OrvoPlugin : public QObject {
  Q_OBJECT
 public:
  static constexpr const char* kChannelName = "orvo_plugin";
  static constexpr const char* kDeviceName = "Mirel Manager";
  static constexpr const char* kDeviceAddress = "10.0.0.1";
  static constexpr const char* kDeviceNetmask = "255.255.255.252";
  static constexpr const char* kDeviceGateway = "10.0.0.2";
  static constexpr int kMtu = 1400;

  // An empty `call` sends through the native host's "orvo_plugin" channel.
  explicit OrvoPlugin(ChannelCall call = {}, QObject* parent = nullptr);

  // "loadLibrary": the reply read as a flag (nothing or any non-flag counts as false).
  void loadLibrary(std::function<void(bool)> done);

  struct StartOutcome {
    std::optional<QString> reply;  // the component's reply text; nullopt for nothing
    QString error;                 // non-empty when the start could not be asked for at all
  };
  // Writes the configuration file whole, then calls "startProxy" with its path. A value
  // that would change the file's rules (a comma or line break) refuses the start before
  // anything is written or sent. `done` runs once, on the UI thread. When `stillWanted` is
  // given and answers false once the file is written, nothing is sent (the outcome says so).
  void startProxy(const TunnelConfig& config, std::function<void(StartOutcome)> done,
                  std::function<bool()> stillWanted = {});
  // "stopProxy": true once the call has returned, whatever it answered.
  void stopProxy(std::function<void(bool)> done);
  // "watchProxy": answered by the component once the running tunnel has ended. `ended` runs
  // once with why when it ended by itself (its helper was killed or crashed: nothing routes
  // any more); with nullopt when it was stopped as asked, nothing ran, or the component
  // cannot watch.
  void watchProxy(std::function<void(std::optional<QString> ended)> done);
  // Windows: "installService", which installs the system service of global mode behind the
  // system's administrator prompt. `done` runs once with the component's answer ("OK" when
  // installed), or with why the call itself failed.
  void installService(std::function<void(QString answer)> done);

  // The full path of the configuration file; empty when there is no application-support folder.
  [[nodiscard]] static QString createFile();
  // The file's text; nullopt (and `why`) when a value cannot be written unambiguously.
  [[nodiscard]] static std::optional<QByteArray> configText(const TunnelConfig& config, QString* why = nullptr);
  // Writes `text` whole (temporary file, then rename) readable by the user only. Empty on
  // success, else why.
  [[nodiscard]] static QString writeConfigFile(const QString& path, const QByteArray& text);

 private:
  ChannelCall call_;
};

}  // namespace mirel
