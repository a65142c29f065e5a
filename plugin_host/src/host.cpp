#include "plugin_host/host.h"

#include <memory>

namespace plugin_host {

PluginHost::PluginHost(Post post) : post_(std::move(post)), host_(MirelHostCreate(&postTrampoline, this)) {}

PluginHost::~PluginHost() { MirelHostDestroy(host_); }

void PluginHost::postTrampoline(void* context, void (*task)(void*), void* arg) {
  static_cast<PluginHost*>(context)->post_([task, arg] { task(arg); });
}

std::string PluginHost::loadPlugin(const std::string& baseName, const std::string& registerSymbol) {
  char error[512] = {};
  if (MirelHostLoadPlugin(host_, baseName.c_str(), registerSymbol.c_str(), error, sizeof(error)) == 0) return {};
  return error[0] ? std::string(error) : std::string("cannot load ") + baseName;
}

void PluginHost::send(const std::string& channel, const Bytes& message, RawReply reply) {
  auto* owned = new RawReply(std::move(reply));
  MirelHostSend(
      host_, channel.c_str(), message.data(), message.size(),
      [](void* user, MirelReplyStatus status, const uint8_t* data, size_t size) {
        std::unique_ptr<RawReply> fn(static_cast<RawReply*>(user));
        (*fn)(status, data ? Bytes(data, data + size) : Bytes());
      },
      owned);
}

void MethodInvoker::invokeMethod(const std::string& method, Value arguments, OnReply onReply) {
  const Bytes message = StandardMethodCodec::encodeMethodCall(MethodCall{method, std::move(arguments)});
  host_.send(channel_, message, [onReply = std::move(onReply)](MirelReplyStatus status, Bytes bytes) {
    switch (status) {
      case MIREL_REPLY_NO_HANDLER:
        onReply(MethodReply::notImplemented());
        return;
      case MIREL_REPLY_HOST_GONE:
        onReply(MethodReply::error("channel_closed", "the plugin host was torn down"));
        return;
      case MIREL_REPLY_OK:
        break;
    }
    auto reply = StandardMethodCodec::decodeReply(bytes);
    if (!reply.ok()) {
      onReply(MethodReply::error("bad_reply", reply.error));
      return;
    }
    onReply(std::move(*reply.value));
  });
}

}  // namespace plugin_host
