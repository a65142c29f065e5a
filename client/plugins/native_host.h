#pragma once
// The client's native host: loads the per-process plugin at start and carries channel calls
// to it on the host's own platform thread; replies come back on the UI thread.
#include <QObject>
#include <QString>

#include <functional>
#include <memory>
#include <string>

#include "plugin_host/host.h"

namespace mirel {

class NativePluginHost : public QObject {
  Q_OBJECT
 public:
  explicit NativePluginHost(QObject* parent = nullptr);
  ~NativePluginHost() override;

  // Loads orvo_process_plugin_plugin beside the program. Empty on success, else why.
  [[nodiscard]] QString loadProcessPlugin();
  [[nodiscard]] bool processPluginLoaded() const { return processPluginLoaded_; }

  // Calls `method` on the channel "orvo_process_plugin"; onReply runs exactly once, on the
  // UI thread, unless this host is gone by then.
  void invokeProcessPlugin(const std::string& method, plugin_host::Value arguments,
                           std::function<void(plugin_host::MethodReply)> onReply);

  // Loads the tunnel component (channel "orvo_plugin") beside the program. Empty on
  // success, else why.
  [[nodiscard]] QString loadTunnelPlugin();
  [[nodiscard]] bool tunnelPluginLoaded() const { return tunnelPluginLoaded_; }

  // Calls `method` on any channel of the loaded plugins; a channel nobody answers gives
  // notImplemented. onReply runs exactly once, on the UI thread, unless this host is gone.
  void invokeChannel(const std::string& channel, const std::string& method, plugin_host::Value arguments,
                     std::function<void(plugin_host::MethodReply)> onReply);

 private:
  std::unique_ptr<plugin_host::PluginHost> host_;
  bool processPluginLoaded_ = false;
  bool tunnelPluginLoaded_ = false;
};

}  // namespace mirel
