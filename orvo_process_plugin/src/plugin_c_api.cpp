#include <memory>

#include "orvo_process_plugin.h"
#include "orvo_process_plugin/orvo_process_plugin_c_api.h"

void OrvoProcessPluginCApiRegisterWithRegistrar(MirelPluginRegistrarRef handle) {
  using orvo_process_plugin::OrvoProcessPlugin;
  auto& registrar = plugin_host::registrarFor(handle);
  plugin_host::MethodChannel channel(registrar.messenger(), orvo_process_plugin::kChannelName);
  auto plugin = std::make_unique<OrvoProcessPlugin>();
  // A plain pointer: the registrar owns the plugin for as long as the channel delivers calls
  // (the host removes the handler before it destroys the registrar).
  OrvoProcessPlugin* target = plugin.get();
  channel.setMethodCallHandler(
      [target](const plugin_host::MethodCall& call, std::unique_ptr<plugin_host::MethodResult> result) {
        target->handleMethodCall(call, std::move(result));
      });
  registrar.addPlugin(std::move(plugin));
}
