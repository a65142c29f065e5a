/*
 * Wraps the C host API in C++ objects and turns its reply statuses into method replies. A call is
 * encoded by MethodInvoker, handed to the host by send and run on the platform thread. Its reply
 * comes back through postTrampoline into the caller's executor, where the stored function receives
 * the bytes and decodes them.
 */
#include "plugin_host/host.h"

#include <algorithm>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <utility>

namespace plugin_host {

namespace {

// One delivery in the caller's executor. Runs at most once; destroyed unrun (the executor
// dropped it, or posting failed), it releases the delivery so the reply's state is freed.
class PostedTask {
 public:
  PostedTask(MirelTaskFn fn, void* arg) : fn_(fn), arg_(arg) {}
  ~PostedTask() { finish(0); }
  PostedTask(const PostedTask&) = delete;
  PostedTask& operator=(const PostedTask&) = delete;
  void run() { finish(1); }

 private:
  // Clears fn_ before the call, so the destructor after a run finds nothing to do and the delivery
  // is not released twice.
  void finish(int run) {
    if (!fn_) return;
    const MirelTaskFn fn = std::exchange(fn_, nullptr);
    fn(arg_, run);
  }
  MirelTaskFn fn_;
  void* arg_;
};

}  // namespace

// The host keeps this as its context, so the object must stay at its address while the host lives.
PluginHost::PluginHost(Post post) : post_(std::move(post)), host_(MirelHostCreate(&postTrampoline, this)) {
  if (!host_) throw std::runtime_error("the plugin host could not start its platform thread");
}

// Joins the platform thread, whose teardown still posts replies through post_; that member must
// therefore be alive here.
PluginHost::~PluginHost() { MirelHostDestroy(host_); }

void PluginHost::postTrampoline(void* context, MirelTaskFn task, void* arg) {
  std::shared_ptr<PostedTask> posted;
  try {
    // Shared because PostedTask cannot be copied, while the lambda that carries it can.
    posted = std::make_shared<PostedTask>(task, arg);
  } catch (...) {
    task(arg, 0);  // no memory to carry it: released at once
    return;
  }
  try {
    static_cast<PluginHost*>(context)->post_([posted] { posted->run(); });
  } catch (...) {
    // The executor did not take it: released unrun below, with the last reference.
  }
}

// Returns an empty string on success. It waits for the platform thread to do the loading, so
// calling it on that thread would block forever.
std::string PluginHost::loadPlugin(const std::string& baseName, const std::string& registerSymbol) {
  char error[512] = {};
  if (MirelHostLoadPlugin(host_, baseName.c_str(), registerSymbol.c_str(), error, sizeof(error)) == 0) return {};
  return error[0] ? std::string(error) : std::string("cannot load ") + baseName;
}

void PluginHost::setTeardownBudget(std::chrono::milliseconds budget) {
  // Clamped before the cast: -5 becomes 0 rather than a huge unsigned number. With 0, queued jobs
  // are dropped at teardown.
  const auto ms = std::clamp<std::chrono::milliseconds::rep>(budget.count(), 0, UINT32_MAX);
  MirelHostSetTeardownBudget(host_, static_cast<std::uint32_t>(ms));
}

void PluginHost::send(const std::string& channel, const Bytes& message, RawReply reply, AtTeardown atTeardown) {
  // The C callback can capture nothing, so the function travels as a heap pointer. The callback
  // takes it back into a unique_ptr, which frees it even when the reply is discarded.
  auto* owned = new RawReply(std::move(reply));
  MirelHostSendWithFlags(
      host_, channel.c_str(), message.data(), message.size(),
      atTeardown == AtTeardown::run ? MIREL_SEND_RUNS_AT_TEARDOWN : MIREL_SEND_DEFAULT,
      [](void* user, MirelReplyStatus status, const uint8_t* data, size_t size) {
        std::unique_ptr<RawReply> fn(static_cast<RawReply*>(user));
        if (status == MIREL_REPLY_DISCARDED) return;  // released unrun
        (*fn)(status, data ? Bytes(data, data + size) : Bytes());
      },
      owned);
}

void MethodInvoker::invokeMethod(const std::string& method, Value arguments, OnReply onReply,
                                 AtTeardown atTeardown) {
  const Bytes message = StandardMethodCodec::encodeMethodCall(MethodCall{method, std::move(arguments)});
  host_.send(channel_, message, [onReply = std::move(onReply)](MirelReplyStatus status, Bytes bytes) {
    switch (status) {
      // The caller sees the same result as when a plugin answers that it lacks the method.
      case MIREL_REPLY_NO_HANDLER:
        onReply(MethodReply::notImplemented());
        return;
      case MIREL_REPLY_HOST_GONE:
        onReply(MethodReply::error("channel_closed", "the plugin host was torn down"));
        return;
      case MIREL_REPLY_FAILED:
        onReply(MethodReply::error("plugin_failed", "the plugin failed before it answered the call"));
        return;
      case MIREL_REPLY_DISCARDED:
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
  }, atTeardown);
}

}  // namespace plugin_host
