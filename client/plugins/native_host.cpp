#include "plugins/native_host.h"

#include <QPointer>

#include "orvo_plugin/orvo_plugin_c_api.h"
#include "orvo_process_plugin/orvo_process_plugin_c_api.h"

namespace mirel {

NativePluginHost::NativePluginHost(QObject* parent) : QObject(parent) {
  QPointer<NativePluginHost> self(this);
  host_ = std::make_unique<plugin_host::PluginHost>([self](std::function<void()> task) {
    // Called from the platform thread: queue the reply onto the UI thread.
    if (self) QMetaObject::invokeMethod(self.data(), std::move(task), Qt::QueuedConnection);
  });
}

// Tearing the host down answers pending calls; their replies are dropped with this object.
NativePluginHost::~NativePluginHost() = default;

QString NativePluginHost::loadProcessPlugin() {
  const std::string why =
      host_->loadPlugin(orvo_process_plugin::kPluginBaseName, orvo_process_plugin::kRegisterSymbol);
  processPluginLoaded_ = why.empty();
  return QString::fromStdString(why);
}

void NativePluginHost::invokeProcessPlugin(const std::string& method, plugin_host::Value arguments,
                                           std::function<void(plugin_host::MethodReply)> onReply) {
  plugin_host::MethodInvoker channel(*host_, orvo_process_plugin::kChannelName);
  channel.invokeMethod(method, std::move(arguments), std::move(onReply));
}

QString NativePluginHost::loadTunnelPlugin() {
  const std::string why = host_->loadPlugin(orvo_plugin::kPluginBaseName, orvo_plugin::kRegisterSymbol);
  tunnelPluginLoaded_ = why.empty();
  return QString::fromStdString(why);
}

void NativePluginHost::invokeChannel(const std::string& channel, const std::string& method,
                                     plugin_host::Value arguments,
                                     std::function<void(plugin_host::MethodReply)> onReply) {
  plugin_host::MethodInvoker invoker(*host_, channel);
  invoker.invokeMethod(method, std::move(arguments), std::move(onReply));
}

}  // namespace mirel
