#include "plugin_host/plugin_registrar.h"

#include <map>
#include <mutex>

namespace plugin_host {

MethodResult::~MethodResult() {
  if (reply_) send(MethodReply::error("no_reply", "the plugin did not answer the call"));
}

bool MethodResult::send(const MethodReply& reply) {
  if (!reply_) return false;
  const Bytes bytes = StandardMethodCodec::encodeReply(reply);
  MirelPendingReplySend(reply_, bytes.data(), bytes.size());
  reply_ = nullptr;
  return true;
}

bool MethodResult::success(Value value) { return send(MethodReply::success(std::move(value))); }

bool MethodResult::error(std::string code, std::string message, Value details) {
  return send(MethodReply::error(std::move(code), std::move(message), std::move(details)));
}

bool MethodResult::notImplemented() { return send(MethodReply::notImplemented()); }

void Messenger::setMessageHandler(const std::string& channel, MessageHandler handler) {
  if (!handler) {
    MirelMessengerSetHandler(messenger_, channel.c_str(), nullptr, nullptr, nullptr);
    return;
  }
  auto* owned = new MessageHandler(std::move(handler));
  MirelMessengerSetHandler(
      messenger_, channel.c_str(),
      [](const uint8_t* message, size_t size, MirelPendingReplyRef reply, void* user) {
        (*static_cast<MessageHandler*>(user))(std::span<const std::uint8_t>(message, size), reply);
      },
      owned, [](void* user) { delete static_cast<MessageHandler*>(user); });
}

void MethodChannel::setMethodCallHandler(MethodCallHandler handler) {
  if (!handler) {
    messenger_.setMessageHandler(name_, nullptr);
    return;
  }
  messenger_.setMessageHandler(
      name_, [handler = std::move(handler)](std::span<const std::uint8_t> message, MirelPendingReplyRef reply) {
        auto result = std::make_unique<MethodResult>(reply);
        auto call = StandardMethodCodec::decodeMethodCall(message);
        if (!call.ok()) {
          result->error("bad_message", call.error);
          return;
        }
        handler(*call.value, std::move(result));
      });
}

PluginRegistrar::~PluginRegistrar() {
  while (!plugins_.empty()) plugins_.pop_back();
}

namespace {
// Several hosts (each with its own platform thread) may load the same plugin module.
std::mutex registrarsMutex;
std::map<MirelPluginRegistrarRef, std::unique_ptr<PluginRegistrar>>& registrars() {
  static std::map<MirelPluginRegistrarRef, std::unique_ptr<PluginRegistrar>> map;
  return map;
}
}  // namespace

PluginRegistrar& registrarFor(MirelPluginRegistrarRef handle) {
  std::lock_guard lock(registrarsMutex);
  auto& map = registrars();
  auto it = map.find(handle);
  if (it != map.end()) return *it->second;
  auto& slot = map[handle];
  slot = std::make_unique<PluginRegistrar>(handle);
  MirelRegistrarSetDestructionCallback(
      handle,
      [](void* user) {
        std::unique_ptr<PluginRegistrar> dying;
        {
          std::lock_guard lock(registrarsMutex);
          auto node = registrars().extract(static_cast<MirelPluginRegistrarRef>(user));
          if (!node.empty()) dying = std::move(node.mapped());
        }
        // Destroyed outside the lock: a plugin's destructor may do anything.
      },
      handle);
  return *slot;
}

}  // namespace plugin_host
