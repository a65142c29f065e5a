#include "plugins/native_host.h"

#include "orvo_plugin/orvo_plugin_c_api.h"
#include "orvo_process_plugin/orvo_process_plugin_c_api.h"

namespace mirel {

NativePluginHost::NativePluginHost(QObject* parent) : QObject(parent) {
  // Called on the platform thread. `this` stays a live QObject for as long as that thread
  // runs: the destructor stops it before the QObject part goes. Posting an event is safe
  // from any thread; a reply still queued when this object dies is dropped with the event,
  // which releases it unrun.
  host_ = std::make_unique<plugin_host::PluginHost>([this](std::function<void()> task) {
    QMetaObject::invokeMethod(this, std::move(task), Qt::QueuedConnection);
  });
}

NativePluginHost::~NativePluginHost() { host_.reset(); }

QString NativePluginHost::loadPlugin(const std::string& baseName, const std::string& registerSymbol) {
  const std::string why = host_->loadPlugin(baseName, registerSymbol);
  if (why.empty()) loaded_.insert(baseName);
  return QString::fromStdString(why);
}

void NativePluginHost::invoke(const std::string& channel, const std::string& method, plugin_host::Value arguments,
                              OnReply onReply) {
  plugin_host::MethodInvoker invoker(*host_, channel);
  // A stop still waiting when the program ends (the window closed while a slow call ran)
  // must reach its plugin, or the programs stay redirected and the tunnel stays up.
  const auto atTeardown = method == kStopMethod ? plugin_host::AtTeardown::run : plugin_host::AtTeardown::drop;
  invoker.invokeMethod(method, std::move(arguments), std::move(onReply), atTeardown);
}

QString NativePluginHost::loadProcessPlugin() {
  return loadPlugin(orvo_process_plugin::kPluginBaseName, orvo_process_plugin::kRegisterSymbol);
}

bool NativePluginHost::processPluginLoaded() const { return pluginLoaded(orvo_process_plugin::kPluginBaseName); }

void NativePluginHost::invokeProcessPlugin(const std::string& method, plugin_host::Value arguments, OnReply onReply) {
  invoke(orvo_process_plugin::kChannelName, method, std::move(arguments), std::move(onReply));
}

QString NativePluginHost::loadTunnelPlugin() {
  return loadPlugin(orvo_plugin::kPluginBaseName, orvo_plugin::kRegisterSymbol);
}

bool NativePluginHost::tunnelPluginLoaded() const { return pluginLoaded(orvo_plugin::kPluginBaseName); }

}  // namespace mirel
