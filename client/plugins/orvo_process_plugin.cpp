#include "plugins/orvo_process_plugin.h"

#include <QCoreApplication>

#include <cstdio>
#include <limits>
#include <memory>

#include "binding/service_locator.h"
#include "plugin_host/codec.h"
#include "plugins/native_host.h"
#include "utils/logger.h"

namespace mirel {

using plugin_host::Map;
using plugin_host::MethodReply;
using plugin_host::Value;

void writeStdoutLine(const QString& line) {
  const QByteArray bytes = line.toUtf8();
  std::fwrite(bytes.constData(), 1, static_cast<std::size_t>(bytes.size()), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
  log.diagnostic(line);
}

namespace {

// The error code of a call that never reached a plugin.
constexpr const char* kNoPlugin = "no_plugin";

Value text(const QString& s) { return Value(s.toStdString()); }

// Why a reply carries no usable value, or an empty text when it does.
QString replyFailure(const char* method, const MethodReply& reply) {
  // The three-argument arg() fills all places in one pass, so a "%3" inside the plugin's error
  // code stays as it is. trimmed() drops the blank left at the end when the error message is
  // empty.
  if (reply.isError())
    return QStringLiteral("%1 failed: %2 %3")
        .arg(QLatin1String(method), QString::fromStdString(reply.errorCode),
             QString::fromStdString(reply.errorMessage))
        .trimmed();
  if (reply.isNotImplemented()) return QStringLiteral("%1 is not implemented by the plugin").arg(QLatin1String(method));
  return {};
}

QString wrongType(const char* method, const MethodReply& reply, const char* expected) {
  return QStringLiteral("%1 answered %2 instead of %3")
      .arg(QLatin1String(method), QLatin1String(reply.value.typeName()), QLatin1String(expected));
}

// The error check comes first, so the value's type is looked at only for a successful reply. A
// success that carries no string, a null value included, still ends as a failure naming the type
// that came.
PluginResult<QString> asText(const char* method, const MethodReply& reply) {
  if (QString why = replyFailure(method, reply); !why.isEmpty()) return PluginResult<QString>::failed(why);
  if (const std::string* s = reply.value.get<std::string>())
    return PluginResult<QString>::success(QString::fromStdString(*s));
  return PluginResult<QString>::failed(wrongType(method, reply, "a string"));
}

PluginResult<bool> asFlag(const char* method, const MethodReply& reply) {
  if (QString why = replyFailure(method, reply); !why.isEmpty()) return PluginResult<bool>::failed(why);
  if (const bool* b = reply.value.get<bool>()) return PluginResult<bool>::success(*b);
  return PluginResult<bool>::failed(wrongType(method, reply, "a boolean"));
}

// A 64-bit 7 is returned as 7, while 2147483648 is one above the 32-bit maximum and falls through
// to the wrong-type failure instead of being cut down.
PluginResult<std::int32_t> asInt32(const char* method, const MethodReply& reply) {
  if (QString why = replyFailure(method, reply); !why.isEmpty()) return PluginResult<std::int32_t>::failed(why);
  if (const std::int32_t* i = reply.value.get<std::int32_t>()) return PluginResult<std::int32_t>::success(*i);
  // The codec widens integers only when they do not fit; a wide one in range is still fine.
  if (const std::int64_t* i = reply.value.get<std::int64_t>();
      i && *i >= std::numeric_limits<std::int32_t>::min() && *i <= std::numeric_limits<std::int32_t>::max())
    return PluginResult<std::int32_t>::success(static_cast<std::int32_t>(*i));
  return PluginResult<std::int32_t>::failed(wrongType(method, reply, "an integer"));
}

QString flagText(const PluginResult<bool>& r) {
  if (!r.ok()) return r.failure;
  return *r.value ? QStringLiteral("true") : QStringLiteral("false");
}

}  // namespace

OrvoProcessPlugin::OrvoProcessPlugin(NativePluginHost* host) : _fixedHost(host), _hostGiven(host != nullptr) {}

// _hostGiven remembers that a host was passed in even after that host is destroyed. Such an object
// then gets nullptr here and its calls fail; it does not switch over to the registered host.
NativePluginHost* OrvoProcessPlugin::_host() const {
  if (_hostGiven) return _fixedHost.data();
  return ServiceLocator::find<NativePluginHost>();
}

void OrvoProcessPlugin::_invoke(const char* method, Value arguments, QObject* context, RawDone onReply) const {
  // A null guard alone cannot tell "no context was given" from "the context has been destroyed".
  // The flag keeps the two apart: the first still gets its reply, the second does not.
  const bool owned = context != nullptr;
  QPointer<QObject> guard(context);
  NativePluginHost* host = _host();
  if (host == nullptr || !host->processPluginLoaded()) {
    // Answered later, as a real call would be, so callers see one order of events.
    const QString why = host == nullptr ? QStringLiteral("no native host") : QStringLiteral("plugin not loaded");
    MethodReply reply = MethodReply::error(kNoPlugin, why.toStdString());
    // Qt drops a queued call when its target is destroyed first, so aiming at the context gives
    // this path the same rule as the real one. Without a context the application object stands in.
    QObject* target = owned ? context : QCoreApplication::instance();
    QMetaObject::invokeMethod(
        target, [onReply = std::move(onReply), reply = std::move(reply)] { onReply(reply); },
        Qt::QueuedConnection);
    return;
  }
  host->invokeProcessPlugin(method, std::move(arguments),
                            [owned, guard, onReply = std::move(onReply)](MethodReply reply) {
                              // The context is tested when the reply arrives, not when the call is
                              // sent, because it may be destroyed in between.
                              if (owned && !guard) return;
                              onReply(reply);
                            });
}

void OrvoProcessPlugin::loadLibrary(QObject* context, Done<QString> done) const {
  _invoke("loadLibrary", Value(), context,
          [done = std::move(done)](const MethodReply& r) { done(asText("loadLibrary", r)); });
}

void OrvoProcessPlugin::checkSocks5(const QString& host, std::int32_t port, const QString& user, const QString& pwd,
                                    QObject* context, Done<QString> done) const {
  Map args{{"host", text(host)}, {"port", Value(port)}, {"user", text(user)}, {"pwd", text(pwd)}};
  _invoke("checkSocks5", Value(std::move(args)), context, [done = std::move(done)](const MethodReply& r) {
    PluginResult<QString> result = asText("checkSocks5", r);
    // Printed before done runs, and a failure is printed in place of the reply text. Nothing is
    // printed when the context is gone, since _invoke then drops the reply.
    writeStdoutLine(result.ok() ? *result.value : result.failure);
    done(std::move(result));
  });
}

void OrvoProcessPlugin::setProxyInfo(const QString& host, std::int32_t port, const QString& user, const QString& pwd,
                                     const QStringList& names, QObject* context, Done<bool> done) const {
  // The names travel as one string: "a.exe" and "b.exe" become "a.exe,b.exe".
  Map args{{"proMode", Value(std::int32_t{1})},
           {"dnsProxyMode", Value(std::int32_t{0})},
           {"dnsIp", Value("")},
           {"dnsPort", Value(std::int32_t{0})},
           {"pNames", text(names.join(QLatin1Char(',')))},
           {"pid", Value(std::int32_t{0})},
           {"host", text(host)},
           {"port", Value(port)},
           {"user", text(user)},
           {"pwd", text(pwd)}};
  // The switch follows the plugin's answer even when the caller is gone by then.
  OrvoProcessPlugin self = *this;
  // The context is withheld from _invoke, which would otherwise drop the reply of a vanished
  // caller and the switch with it. The lambda therefore checks the context itself, and uses the
  // copy `self` because this object may be gone too.
  _invoke("setProxyInfo", Value(std::move(args)), nullptr,
          [self, guard = QPointer<QObject>(context), owned = context != nullptr,
           done = std::move(done)](const MethodReply& r) {
            if (owned && !guard) {
              self.udpProxyDataSwitch();
              return;
            }
            PluginResult<bool> result = asFlag("setProxyInfo", r);
            // Error and not-implemented replies count as answers here; only the code that _invoke
            // sets when there is no host or no loaded plugin does not.
            const bool answered = r.errorCode != kNoPlugin;
            if (answered) self.udpProxyDataSwitch();
            done(std::move(result));
          });
}

void OrvoProcessPlugin::udpProxyDataSwitch() const {
  Map args{{"switch", Value(true)}};
  // The callback is empty but must exist: _invoke calls it without a test, and an empty
  // std::function would throw.
  _invoke("udpProxyDataSwitch", Value(std::move(args)), nullptr, [](const MethodReply&) {});
}

void OrvoProcessPlugin::stopProxy(const QString& p, QObject* context, Done<bool> done) const {
  Map args{{"mode", Value(std::int32_t{1})}, {"p", text(p)}};
  _invoke("stopProxy", Value(std::move(args)), context,
          [done = std::move(done)](const MethodReply& r) { done(asFlag("stopProxy", r)); });
}

void OrvoProcessPlugin::batchStopProxy(const QStringList& names, QObject* context, Done<bool> done) const {
  // Shared by all steps of one batch. It holds a copy of the plugin object, so the chain goes on
  // when the original is destroyed.
  struct Batch {
    OrvoProcessPlugin plugin;
    QStringList names;
    qsizetype next = 0;
    QPointer<QObject> context;
    bool owned = false;
    Done<bool> done;
  };
  auto batch = std::make_shared<Batch>(Batch{*this, names, 0, context, context != nullptr, std::move(done)});
  // Each step stops one name and starts the next from its reply.
  auto step = std::make_shared<std::function<void()>>();
  *step = [batch, weakStep = std::weak_ptr<std::function<void()>>(step)] {
    // Without this test a destroyed context would be handed to stopProxy as nullptr, which means a
    // call without an owner, and the batch would run on.
    if (batch->owned && !batch->context) return;
    // An empty list ends here at once, before batchStopProxy returns.
    if (batch->next >= batch->names.size()) {
      batch->done(PluginResult<bool>::success(true));
      return;
    }
    // The index moves on before the call, so the step started from the reply takes the next name.
    const QString name = batch->names.at(batch->next++);
    // The step holds only a weak pointer to itself, as a strong one would be a cycle that is never
    // freed. The pending reply callback holds the strong one, which keeps the step alive until
    // that reply has been handled or dropped.
    auto keep = weakStep.lock();
    batch->plugin.stopProxy(name, batch->context, [batch, keep, name](PluginResult<bool> result) {
      writeStdoutLine(QStringLiteral("ptag : %1, res:  %2").arg(name, flagText(result)));
      // Only a missing value stops the batch. A plugin that answers false is printed as "false"
      // and the next name follows, so the final true does not mean that each stop answered true.
      if (!result.ok()) {
        batch->done(PluginResult<bool>::failed(result.failure));
        return;
      }
      (*keep)();
    });
  };
  (*step)();
}

void OrvoProcessPlugin::saveWinIcon(const QString& iconFilePath, const QString& imgFilePath, QObject* context,
                                    Done<std::int32_t> done) const {
  Map args{{"iconFilePath", text(iconFilePath)}, {"imgFilePath", text(imgFilePath)}};
  // A -1 from the plugin is a value like any other, so ok() is true for it; callers have to look
  // at the number as well.
  _invoke("saveWinIcon", Value(std::move(args)), context,
          [done = std::move(done)](const MethodReply& r) { done(asInt32("saveWinIcon", r)); });
}

void OrvoProcessPlugin::getRealPath(const QString& linkFilePath, QObject* context, Done<QString> done) const {
  Map args{{"linkFilePath", text(linkFilePath)}};
  // An empty path also arrives as a success, so ok() alone does not show that the link was
  // resolved.
  _invoke("getRealPath", Value(std::move(args)), context,
          [done = std::move(done)](const MethodReply& r) { done(asText("getRealPath", r)); });
}

}  // namespace mirel
