#include <memory>

#include "orvo_process_plugin.h"
#include "orvo_process_plugin/orvo_process_plugin_c_api.h"

void OrvoProcessPluginCApiRegisterWithRegistrar(MirelPluginRegistrarRef handle) {
  using orvo_process_plugin::OrvoProcessPlugin;
  // Nothing may leave a C function. A registration that fails (no memory) installs no
  // channel: the client's calls are then answered as not implemented.
  try {
    auto& registrar = plugin_host::registrarFor(handle);
    auto plugin = std::make_unique<OrvoProcessPlugin>();
    // A plain pointer: the registrar owns the plugin before the channel can deliver a call,
    // and the host removes the handler before it destroys the registrar.
    OrvoProcessPlugin* target = plugin.get();
    registrar.addPlugin(std::move(plugin));
    plugin_host::MethodChannel channel(registrar.messenger(), orvo_process_plugin::kChannelName);
    channel.setMethodCallHandler(
        [target](const plugin_host::MethodCall& call, std::unique_ptr<plugin_host::MethodResult> result) {
          target->handleMethodCall(call, std::move(result));
        });
  } catch (...) {
  }
}
