#pragma once
// C++ wrappers for plugins, over the C boundary of c_api.h. Compiled into each plugin, so
// the objects here live in the plugin's own module.
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "plugin_host/c_api.h"
#include "plugin_host/codec.h"

namespace plugin_host {

// Base of every plugin object; the registrar owns plugins through it.
class Plugin {
 public:
  virtual ~Plugin() = default;
};

// The answer to one method call. It accepts exactly one reply: the first of success,
// error or notImplemented is sent, later ones are refused (false). A result destroyed
// without a reply answers the error "no_reply", so that the caller never waits forever; when
// an exception leaves the handler, the channel's boundary answers that exception instead
// (see Messenger).
class MethodResult {
 public:
  explicit MethodResult(MirelPendingReplyRef reply) : reply_(reply) {}
  ~MethodResult();
  MethodResult(const MethodResult&) = delete;
  MethodResult& operator=(const MethodResult&) = delete;

  bool success(Value value = Value());
  bool error(std::string code, std::string message = {}, Value details = Value());
  bool notImplemented();
  [[nodiscard]] bool answered() const { return reply_ == nullptr; }

 private:
  bool send(const MethodReply& reply);
  MirelPendingReplyRef reply_;
};

// The plugin's end of the host's messenger. The handlers it installs are where the host
// calls into the plugin, so nothing thrown inside one leaves it: an exception is answered
// as an error reply ("out_of_memory" for std::bad_alloc, "exception" otherwise, its text as
// the message) unless the handler had answered already.
class Messenger {
 public:
  using MessageHandler = std::function<void(std::span<const std::uint8_t> message, MirelPendingReplyRef reply)>;

  explicit Messenger(MirelMessengerRef messenger) : messenger_(messenger) {}
  // An empty handler removes the channel's handler.
  void setMessageHandler(const std::string& channel, MessageHandler handler);
  [[nodiscard]] MirelMessengerRef handle() const { return messenger_; }

 private:
  MirelMessengerRef messenger_;
};

// A named channel speaking the standard method codec. The installed handler stays with the
// messenger after the channel object is gone; a message that does not decode as a method
// call is answered with the error "bad_message" and never reaches the handler.
class MethodChannel {
 public:
  using MethodCallHandler = std::function<void(const MethodCall& call, std::unique_ptr<MethodResult> result)>;

  MethodChannel(Messenger& messenger, std::string name) : messenger_(messenger), name_(std::move(name)) {}
  void setMethodCallHandler(MethodCallHandler handler);
  [[nodiscard]] const std::string& name() const { return name_; }

 private:
  Messenger& messenger_;
  std::string name_;
};

class PluginRegistrar {
 public:
  explicit PluginRegistrar(MirelPluginRegistrarRef handle)
      : handle_(handle), messenger_(MirelRegistrarGetMessenger(handle)) {}
  ~PluginRegistrar();  // destroys the plugins, last added first
  PluginRegistrar(const PluginRegistrar&) = delete;
  PluginRegistrar& operator=(const PluginRegistrar&) = delete;

  [[nodiscard]] Messenger& messenger() { return messenger_; }
  void addPlugin(std::unique_ptr<Plugin> plugin) { plugins_.push_back(std::move(plugin)); }
  [[nodiscard]] MirelPluginRegistrarRef handle() const { return handle_; }

 private:
  MirelPluginRegistrarRef handle_;
  Messenger messenger_;
  std::vector<std::unique_ptr<Plugin>> plugins_;
};

// The one registrar object of a handle: made at the first request, destroyed together with
// its plugins when the host destroys the handle.
[[nodiscard]] PluginRegistrar& registrarFor(MirelPluginRegistrarRef handle);

}  // namespace plugin_host
