#pragma once
// The client of the channel "orvo_process_plugin": the per-process plugin's methods as typed,
// asynchronous calls. Every call ends exactly once through its callback, on the UI thread,
// unless its context object is gone by then. A plugin that is not loaded, an error or
// not-implemented answer, and a reply of the wrong type all arrive as a failed
// PluginResult; nothing here throws or crashes on what the plugin sends back.
#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>

#include <cstdint>
#include <functional>
#include <optional>

namespace plugin_host {
class Value;
struct MethodReply;
}  // namespace plugin_host

namespace mirel {

class NativePluginHost;

template <class T>
struct PluginResult {
  std::optional<T> value;
  QString failure;  // why there is no value; empty when value is set

  [[nodiscard]] bool ok() const { return value.has_value(); }
  [[nodiscard]] static PluginResult success(T v) { return PluginResult{std::move(v), {}}; }
  [[nodiscard]] static PluginResult failed(QString why) { return PluginResult{std::nullopt, std::move(why)}; }
};

// One diagnostic line on the process's standard output (UTF-8, flushed at once).
void writeStdoutLine(const QString& line);

class OrvoProcessPlugin {
 public:
  template <class T>
  using Done = std::function<void(PluginResult<T>)>;

  // Talks through `host`, or through the NativePluginHost registered with the
  // ServiceLocator (looked up at each call) when none is given.
  explicit OrvoProcessPlugin(NativePluginHost* host = nullptr);

  // "loadLibrary" without arguments: the reply text.
  void loadLibrary(QObject* context, Done<QString> done) const;
  // "checkSocks5": the reply text ("check failed" when the endpoint test failed); the
  // reply is also written to standard output.
  void checkSocks5(const QString& host, std::int32_t port, const QString& user, const QString& pwd,
                   QObject* context, Done<QString> done) const;
  // "setProxyInfo" for the names joined by ",": true when the programs are redirected.
  // Once the plugin has answered, whatever the answer, udpProxyDataSwitch is sent
  // without waiting for it.
  void setProxyInfo(const QString& host, std::int32_t port, const QString& user, const QString& pwd,
                    const QStringList& names, QObject* context, Done<bool> done) const;
  // "udpProxyDataSwitch" {"switch": true}; nobody waits for it.
  void udpProxyDataSwitch() const;
  // "stopProxy" {"mode": 1, "p": p}; "0" stands for all programs.
  void stopProxy(const QString& p, QObject* context, Done<bool> done) const;
  // stopProxy for each name in order, one after the other, writing
  // "ptag : <name>, res:  <reply>" after each; true after the last one. A call that fails
  // ends the batch with that failure.
  void batchStopProxy(const QStringList& names, QObject* context, Done<bool> done) const;
  // "saveWinIcon": 0 when the icon file was written, -1 when not.
  void saveWinIcon(const QString& iconFilePath, const QString& imgFilePath, QObject* context,
                   Done<std::int32_t> done) const;
  // "getRealPath": a shortcut's target, "" when it does not resolve, the path unchanged
  // when it names no shortcut.
  void getRealPath(const QString& linkFilePath, QObject* context, Done<QString> done) const;

 private:
  using RawDone = std::function<void(const plugin_host::MethodReply&)>;
  void _invoke(const char* method, plugin_host::Value arguments, QObject* context, RawDone onReply) const;
  [[nodiscard]] NativePluginHost* _host() const;

  QPointer<NativePluginHost> _fixedHost;
  bool _hostGiven = false;
};

}  // namespace mirel
