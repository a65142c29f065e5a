#pragma once
// The per-process proxy plugin: answers the channel "orvo_process_plugin" with the
// redirection library's methods and the plugin's own helpers. Every call runs to completion
// on the host's platform thread; the plugin has no thread and no lock.
#include <array>
#include <cstddef>
#include <memory>
#include <string>

#include "plugin_host/plugin_registrar.h"
#include "redirection_library.h"

namespace orvo_process_plugin {

// Entry points of JSBProxy64, in the order the plugin holds their slots.
enum class Entry : std::size_t {
  InitData,
  CheckSocks5,
  SetProxyInfo,
  AddIPSectionRule,
  AddPortSectionRule,
  AddPassProxyRule,
  AddOnlyProxyRule,
  AddNoFilterIP,
  AddNoFilterIPEx,
  GetProcessFlow,
  IsProxyState,
  SetDbgInfo,
  RepairNet,
  StopProxy,
  CleanData,
  IsProcessRunning,
  UDPProxyDataSwitch,
  RedirectorICMP,
  Count
};

class OrvoProcessPlugin : public plugin_host::Plugin {
 public:
  OrvoProcessPlugin() = default;
  // Does not unload the library: it stays loaded until the process ends.
  ~OrvoProcessPlugin() override = default;

  void handleMethodCall(const plugin_host::MethodCall& call, std::unique_ptr<plugin_host::MethodResult> result);

 private:
  using Handler = void (OrvoProcessPlugin::*)(const plugin_host::Value& arguments, plugin_host::MethodResult& result);
  struct Method {
    const char* name;
    Handler handler;
  };
  static const Method kMethods[];

  void getPlatformVersion(const plugin_host::Value& arguments, plugin_host::MethodResult& result);
  void loadLibrary(const plugin_host::Value& arguments, plugin_host::MethodResult& result);
  void checkSocks5(const plugin_host::Value& arguments, plugin_host::MethodResult& result);
  void setProxyInfo(const plugin_host::Value& arguments, plugin_host::MethodResult& result);
  void addIPSectionRule(const plugin_host::Value& arguments, plugin_host::MethodResult& result);
  void udpProxyDataSwitch(const plugin_host::Value& arguments, plugin_host::MethodResult& result);
  void stopProxy(const plugin_host::Value& arguments, plugin_host::MethodResult& result);
  void cleanData(const plugin_host::Value& arguments, plugin_host::MethodResult& result);
  void saveWinIcon(const plugin_host::Value& arguments, plugin_host::MethodResult& result);
  void getRealPath(const plugin_host::Value& arguments, plugin_host::MethodResult& result);
  void getPidsByNames(const plugin_host::Value& arguments, plugin_host::MethodResult& result);

  // The bound function of a slot with its real signature; null while the slot is empty.
  template <class Fn>
  [[nodiscard]] Fn slot(Entry entry) const {
    return reinterpret_cast<Fn>(slots_[static_cast<std::size_t>(entry)]);
  }
  // Answers "not_loaded" and returns null when the slot is empty, so it is never called.
  template <class Fn>
  [[nodiscard]] Fn boundOrRefuse(Entry entry, const char* name, plugin_host::MethodResult& result) const;

  std::array<EntryPoint, static_cast<std::size_t>(Entry::Count)> slots_{};
};

// The version text of "getPlatformVersion".
[[nodiscard]] std::string platformVersion();

}  // namespace orvo_process_plugin
