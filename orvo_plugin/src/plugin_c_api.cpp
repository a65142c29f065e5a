#include <memory>

#include "orvo_plugin/orvo_plugin_c_api.h"
#include "tunnel_plugin.h"

void OrvoPluginCApiRegisterWithRegistrar(MirelPluginRegistrarRef handle) {
  // A C entry point: nothing may escape into the host.
  try {
    auto& registrar = plugin_host::registrarFor(handle);
    auto plugin = std::make_unique<orvo_plugin::TunnelPlugin>();
    // A plain pointer: the registrar owns the plugin before the channel can deliver a call.
    orvo_plugin::TunnelPlugin* target = plugin.get();
    registrar.addPlugin(std::move(plugin));
    plugin_host::MethodChannel channel(registrar.messenger(), orvo_plugin::kChannelName);
    channel.setMethodCallHandler(
        [target](const plugin_host::MethodCall& call, std::unique_ptr<plugin_host::MethodResult> result) {
          try {
            target->handleMethodCall(call, std::move(result));
          } catch (...) {
            // The result, if still unanswered, answers "no_reply" when it is destroyed.
          }
        });
  } catch (...) {
  }
}
