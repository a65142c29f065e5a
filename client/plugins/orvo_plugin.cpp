#include "plugins/orvo_plugin.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QPointer>
#include <QSaveFile>
#include <QThreadPool>

#include <exception>
#include <system_error>

#include "binding/service_locator.h"
#include "mirel/platform/folders.h"
#include "mirel/platform/outside_file.h"
#include "plugins/native_host.h"

namespace mirel {
namespace {

constexpr const char* kConfigFileName = "config.conf";

void sendThroughNativeHost(const std::string& method, plugin_host::Value arguments,
                           std::function<void(plugin_host::MethodReply)> onReply) {
  auto* host = ServiceLocator::find<NativePluginHost>();
  if (!host) {
    onReply(plugin_host::MethodReply::error("not_loaded", "no native host"));
    return;
  }
  host->invoke(OrvoPlugin::kChannelName, method, std::move(arguments), std::move(onReply));
}

QString replyProblem(const plugin_host::MethodReply& reply) {
  if (reply.isNotImplemented()) return QStringLiteral("the tunnel component does not answer");
  return QStringLiteral("the tunnel component failed: %1 %2")
      .arg(QString::fromStdString(reply.errorCode), QString::fromStdString(reply.errorMessage));
}

// A comma separates the fields of a proxy or rule line and a line break ends it: either
// inside a value would make the file say something other than the line's settings.
bool breaksALine(const QString& value) {
  return value.contains(QLatin1Char(',')) || value.contains(QLatin1Char('\n')) || value.contains(QLatin1Char('\r'));
}

// The format has no quoting: a reader takes "key = value" with the blanks around the value
// removed (and refuses a line holding NUL), so a value that begins or ends with a blank,
// a tab or another space character would reach the tunnel as other credentials than the
// line's. Such a value cannot be written as it is.
bool losesItsEdges(const QString& value) {
  return value.contains(QChar(u'\0')) || (!value.isEmpty() && (value.front().isSpace() || value.back().isSpace()));
}

}  // namespace

OrvoPlugin::OrvoPlugin(ChannelCall call, QObject* parent)
    : QObject(parent), call_(call ? std::move(call) : ChannelCall(sendThroughNativeHost)) {}

void OrvoPlugin::loadLibrary(std::function<void(bool)> done) {
  QPointer<OrvoPlugin> self(this);
  call_("loadLibrary", plugin_host::Value(), [self, done = std::move(done)](plugin_host::MethodReply reply) {
    if (!self || !done) return;
    const bool* flag = reply.isSuccess() ? reply.value.get<bool>() : nullptr;
    done(flag && *flag);
  });
}

QString OrvoPlugin::createFile() {
  const std::filesystem::path folder = platform::applicationSupportFolder();
  if (folder.empty()) return {};
  // Through UTF-8, never the narrow form: on Windows path::string() converts to the ANSI
  // code page and throws (or mangles) for a user folder outside it.
  std::error_code failed;
  const std::filesystem::path absolute = std::filesystem::absolute(folder, failed);
  if (failed) return {};
  return QDir::toNativeSeparators(QDir(QString::fromStdString(platform::pathToUtf8(absolute)))
                                      .absoluteFilePath(QString::fromLatin1(kConfigFileName)));
}

std::optional<QByteArray> OrvoPlugin::configText(const TunnelConfig& c, QString* why) {
  auto refuse = [why](const QString& what) -> std::optional<QByteArray> {
    if (why) *why = what;
    return std::nullopt;
  };
  const std::pair<const QString*, const char*> fields[] = {
      {&c.host, "host"}, {&c.user, "user name"}, {&c.password, "password"}};
  for (const auto& [value, name] : fields) {
    if (breaksALine(*value)) return refuse(QStringLiteral("the %1 holds a comma or a line break").arg(QLatin1String(name)));
    if (losesItsEdges(*value)) {
      return refuse(QStringLiteral("the %1 begins or ends with a blank or holds a NUL, which the configuration file "
                                   "cannot carry unchanged")
                        .arg(QLatin1String(name)));
    }
  }
  for (const QStringList* list : {&c.dnsServers, &c.directIpCidrs, &c.directDomainKeywords}) {
    for (const QString& entry : *list) {
      if (breaksALine(entry) || losesItsEdges(entry) || entry.isEmpty()) {
        return refuse(QStringLiteral("a rule entry is empty, holds a comma or a line break, or begins or ends with a "
                                     "blank"));
      }
    }
  }

  QString text;
  auto line = [&text](const QString& l) {
    text += l;
    text += QLatin1Char('\n');
  };
  line(QStringLiteral("[Env]"));
  line(QStringLiteral("DATAGRAM_BUFFER_SIZE=4"));
  line(QStringLiteral("[General]"));
  line(QStringLiteral("loglevel = error"));
  line(QStringLiteral("always-fake-ip = *"));
  line(QStringLiteral("dns-server=") + c.dnsServers.join(QLatin1Char(',')));
  line(QStringLiteral("tun = %1,%2,%3,%4,%5")
           .arg(QLatin1String(kDeviceName), QLatin1String(kDeviceAddress), QLatin1String(kDeviceNetmask),
                QLatin1String(kDeviceGateway))
           .arg(kMtu));
  line(QStringLiteral("[Proxy]"));
  line(QStringLiteral("Direct = direct"));
  line(QStringLiteral("Socks = socks,") + c.host + QLatin1Char(',') + QString::number(c.port) +
       QStringLiteral(",username = ") + c.user + QStringLiteral(",password = ") + c.password +
       QStringLiteral(",udp-over-tcp = false"));
  line(QStringLiteral("[Rule]"));
  for (const QString& cidr : c.directIpCidrs) line(QStringLiteral("IP-CIDR,") + cidr + QStringLiteral(",Direct"));
  for (const QString& keyword : c.directDomainKeywords) {
    line(QStringLiteral("DOMAIN-KEYWORD,") + keyword + QStringLiteral(",Direct"));
  }
  line(QStringLiteral("FINAL, Socks"));
  return text.toUtf8();  // QString::toUtf8 writes no byte-order mark
}

QString OrvoPlugin::writeConfigFile(const QString& path, const QByteArray& text) {
  if (path.isEmpty()) return QStringLiteral("no application-support folder");
  // QSaveFile writes a temporary file beside the target and renames it over the target, so a
  // reader sees the old file or the new one, never a mix. The password makes it user-only: on
  // POSIX by its mode; on Windows, where the call only clears the read-only flag, by the access
  // list it inherits from the per-user roaming folder it lies in.
  QSaveFile file(path);
  if (!file.open(QIODevice::WriteOnly)) return QStringLiteral("cannot open %1: %2").arg(path, file.errorString());
  if (!file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner)) {
    file.cancelWriting();
    return QStringLiteral("cannot restrict %1 to its owner").arg(path);
  }
  if (file.write(text) != text.size()) {
    file.cancelWriting();
    return QStringLiteral("cannot write %1: %2").arg(path, file.errorString());
  }
  if (!file.commit()) return QStringLiteral("cannot replace %1: %2").arg(path, file.errorString());
  return {};
}

void OrvoPlugin::startProxy(const TunnelConfig& config, std::function<void(StartOutcome)> done,
                            std::function<bool()> stillWanted) {
  QString why;
  const std::optional<QByteArray> text = configText(config, &why);
  if (!text) {
    done(StartOutcome{std::nullopt, QStringLiteral("start refused: ") + why});
    return;
  }
  QPointer<OrvoPlugin> self(this);
  auto finishOnUi = [self, done = std::move(done), stillWanted = std::move(stillWanted)](QString writeError,
                                                                                         QString path) mutable {
    if (!self) return;
    if (!writeError.isEmpty()) {
      done(StartOutcome{std::nullopt, writeError});
      return;
    }
    if (stillWanted && !stillWanted()) {
      done(StartOutcome{std::nullopt, QStringLiteral("start no longer wanted")});
      return;
    }
    self->call_("startProxy", plugin_host::Value(plugin_host::Map{{"configPath", path.toStdString()}}),
                [self, done = std::move(done)](plugin_host::MethodReply reply) {
                  if (!self) return;
                  if (!reply.isSuccess()) {
                    done(StartOutcome{std::nullopt, replyProblem(reply)});
                  } else if (reply.value.isNull()) {
                    done(StartOutcome{std::nullopt, QString()});
                  } else if (const std::string* s = reply.value.get<std::string>()) {
                    done(StartOutcome{QString::fromStdString(*s), QString()});
                  } else {
                    done(StartOutcome{std::nullopt, QStringLiteral("the tunnel component answered a %1 instead of a text")
                                                        .arg(QLatin1String(reply.value.typeName()))});
                  }
                });
  };
  // The file is written off the UI thread; the channel is called only once it is whole.
  // Nothing may leave the task: an exception there would end the program.
  QThreadPool::globalInstance()->start([text = *text, finishOnUi = std::move(finishOnUi)]() mutable {
    QString path;
    QString error;
    try {
      path = createFile();
      error = writeConfigFile(path, text);
    } catch (const std::exception& e) {
      error = QStringLiteral("cannot write the configuration file: %1").arg(QString::fromLocal8Bit(e.what()));
    } catch (...) {
      error = QStringLiteral("cannot write the configuration file");
    }
    QMetaObject::invokeMethod(
        QCoreApplication::instance(),
        [finishOnUi = std::move(finishOnUi), error = std::move(error), path]() mutable {
          finishOnUi(std::move(error), path);
        },
        Qt::QueuedConnection);
  });
}

void OrvoPlugin::stopProxy(std::function<void(bool)> done) {
  QPointer<OrvoPlugin> self(this);
  call_("stopProxy", plugin_host::Value(), [self, done = std::move(done)](plugin_host::MethodReply) {
    if (self && done) done(true);
  });
}

void OrvoPlugin::watchProxy(std::function<void(std::optional<QString>)> done) {
  QPointer<OrvoPlugin> self(this);
  call_("watchProxy", plugin_host::Value(), [self, done = std::move(done)](plugin_host::MethodReply reply) {
    if (!self || !done) return;
    const std::string* text = reply.isSuccess() ? reply.value.get<std::string>() : nullptr;
    if (!text || text->empty() || *text == "stopped" || *text == "not running") return done(std::nullopt);
    done(QString::fromStdString(*text));
  });
}

void OrvoPlugin::installService(std::function<void(QString)> done) {
  QPointer<OrvoPlugin> self(this);
  call_("installService", plugin_host::Value(), [self, done = std::move(done)](plugin_host::MethodReply reply) {
    if (!self || !done) return;
    if (!reply.isSuccess()) return done(replyProblem(reply));
    const std::string* text = reply.value.get<std::string>();
    done(text ? QString::fromStdString(*text)
              : QStringLiteral("the tunnel component answered a %1 instead of a text")
                    .arg(QLatin1String(reply.value.typeName())));
  });
}

}  // namespace mirel
