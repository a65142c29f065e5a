#pragma once
// The client's native host: loads plugins at start and carries channel calls to them on the
// host's own platform thread; replies come back on the UI thread.
#include <QObject>
#include <QString>

#include <functional>
#include <memory>
#include <set>
#include <string>

#include "plugin_host/host.h"

namespace mirel {

class NativePluginHost : public QObject {
  Q_OBJECT
 public:
  using OnReply = std::function<void(plugin_host::MethodReply)>;

  explicit NativePluginHost(QObject* parent = nullptr);
  // Waits for the plugin call in progress and runs the queued stops; replies not yet
  // delivered are destroyed unrun.
  ~NativePluginHost() override;

  // Loads the plugin library `baseName` beside the program and calls its registration
  // function `registerSymbol` once. Empty on success, else why.
  [[nodiscard]] QString loadPlugin(const std::string& baseName, const std::string& registerSymbol);
  [[nodiscard]] bool pluginLoaded(const std::string& baseName) const { return loaded_.count(baseName) != 0; }

  // The method of both channels that undoes what the others set up. Queued when the host is
  // destroyed, it still runs first (for a few seconds at most); other queued calls do not.
  static constexpr const char* kStopMethod = "stopProxy";

  // Calls `method` on `channel`; onReply runs exactly once, on the UI thread, unless this
  // host is gone by then (it is then destroyed without being called).
  void invoke(const std::string& channel, const std::string& method, plugin_host::Value arguments, OnReply onReply);

  // The per-process plugin orvo_process_plugin_plugin and its channel "orvo_process_plugin".
  [[nodiscard]] QString loadProcessPlugin();
  [[nodiscard]] bool processPluginLoaded() const;
  void invokeProcessPlugin(const std::string& method, plugin_host::Value arguments, OnReply onReply);

  // The tunnel component orvo_plugin_plugin and its channel "orvo_plugin".
  [[nodiscard]] QString loadTunnelPlugin();
  [[nodiscard]] bool tunnelPluginLoaded() const;

 private:
  std::unique_ptr<plugin_host::PluginHost> host_;
  std::set<std::string> loaded_;
};

}  // namespace mirel
