#pragma once
// C++ wrappers for the caller of plugins: the host (loader and platform thread) and the
// caller's side of a method channel.
#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "plugin_host/c_api.h"
#include "plugin_host/codec.h"

namespace plugin_host {

// What the host does with a call still queued when it is torn down: answer it with
// "channel_closed" (drop), or still deliver it to its plugin within the teardown budget (run;
// for calls that undo what earlier ones set up, such as a stop).
enum class AtTeardown { drop, run };

// Owns a host: one platform thread on which every plugin call runs to completion, one at a
// time. Replies come back through `post`, which must run the task on the caller's event
// loop (a Qt caller queues it onto the UI thread), so a slow plugin call never blocks it.
// A task that the executor drops unrun (its loop is gone) releases the reply it carries
// without calling it, so replies left over at shutdown are freed, not leaked. Destroying the
// host waits for the call in progress, answers every other outstanding call with an error
// and destroys the plugins' registrars and plugins; calls sent with AtTeardown::run still
// run first, within the teardown budget.
class PluginHost {
 public:
  using Post = std::function<void(std::function<void()> task)>;
  using RawReply = std::function<void(MirelReplyStatus status, Bytes reply)>;

  explicit PluginHost(Post post);
  ~PluginHost();
  PluginHost(const PluginHost&) = delete;
  PluginHost& operator=(const PluginHost&) = delete;

  // Loads the plugin library by base name and registers it once. Empty on success, else why.
  [[nodiscard]] std::string loadPlugin(const std::string& baseName, const std::string& registerSymbol);
  // The reply is called exactly once, through post, unless the executor drops the task
  // unrun; then it is only destroyed.
  void send(const std::string& channel, const Bytes& message, RawReply reply,
            AtTeardown atTeardown = AtTeardown::drop);
  // How long teardown may spend on queued AtTeardown::run calls once the call in progress
  // has finished (3 s unless set).
  void setTeardownBudget(std::chrono::milliseconds budget);

 private:
  static void postTrampoline(void* context, MirelTaskFn task, void* arg);
  Post post_;
  MirelHostRef host_;
};

// The caller's side of a method channel: each invokeMethod gets exactly one reply. A channel
// nobody answers gives notImplemented; a torn-down host gives the error "channel_closed";
// a handler that failed without answering gives "plugin_failed"; a reply that does not
// decode gives the error "bad_reply".
class MethodInvoker {
 public:
  using OnReply = std::function<void(MethodReply reply)>;
  MethodInvoker(PluginHost& host, std::string channel) : host_(host), channel_(std::move(channel)) {}
  void invokeMethod(const std::string& method, Value arguments, OnReply onReply,
                    AtTeardown atTeardown = AtTeardown::drop);

 private:
  PluginHost& host_;
  std::string channel_;
};

}  // namespace plugin_host
