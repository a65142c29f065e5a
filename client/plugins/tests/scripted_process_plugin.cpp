// A stand-in for the per-process plugin in client tests: it answers the same channel and
// registration symbol, records every call it gets, and answers each method with a reply
// the test has scripted. Two methods of its own talk to the test:
//   "scripted.reply" {"method": name, "kind": "success"|"error"|"notImplemented", "value": v}
//   "scripted.calls" -> list of {"method": name, "arguments": args}, and forgets them.
// A method without a script is answered with not implemented.
#include <map>
#include <string>

#include "orvo_process_plugin/orvo_process_plugin_c_api.h"
#include "plugin_host/plugin_registrar.h"

namespace {

using plugin_host::MethodCall;
using plugin_host::MethodResult;
using plugin_host::Value;

struct Script {
  std::string kind;
  Value value;
};

class ScriptedPlugin : public plugin_host::Plugin {
 public:
  void handle(const MethodCall& call, std::unique_ptr<MethodResult> result) {
    if (call.method == "scripted.reply") return setReply(call.arguments, *result);
    if (call.method == "scripted.calls") {
      result->success(Value(std::move(calls_)));
      calls_.clear();
      return;
    }
    calls_.push_back(Value(plugin_host::Map{{"method", Value(call.method)}, {"arguments", call.arguments}}));
    const auto it = scripts_.find(call.method);
    if (it == scripts_.end()) {
      result->notImplemented();
    } else if (it->second.kind == "success") {
      result->success(it->second.value);
    } else if (it->second.kind == "error") {
      result->error("scripted", "scripted failure");
    } else {
      result->notImplemented();
    }
  }

 private:
  void setReply(const Value& arguments, MethodResult& result) {
    const auto* map = arguments.get<plugin_host::Map>();
    const Value* method = map ? map->find("method") : nullptr;
    const Value* kind = map ? map->find("kind") : nullptr;
    if (!method || !kind || !method->get<std::string>() || !kind->get<std::string>()) {
      result.error("bad_script");
      return;
    }
    const Value* value = map->find("value");
    scripts_[*method->get<std::string>()] = Script{*kind->get<std::string>(), value ? *value : Value()};
    result.success();
  }

  std::map<std::string, Script> scripts_;
  plugin_host::List calls_;
};

}  // namespace

extern "C" ORVO_PROCESS_PLUGIN_EXPORT void OrvoProcessPluginCApiRegisterWithRegistrar(MirelPluginRegistrarRef handle) {
  auto& registrar = plugin_host::registrarFor(handle);
  plugin_host::MethodChannel channel(registrar.messenger(), orvo_process_plugin::kChannelName);
  auto plugin = std::make_unique<ScriptedPlugin>();
  channel.setMethodCallHandler([p = plugin.get()](const MethodCall& call, std::unique_ptr<MethodResult> result) {
    p->handle(call, std::move(result));
  });
  registrar.addPlugin(std::move(plugin));
}
