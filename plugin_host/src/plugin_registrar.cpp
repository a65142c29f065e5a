#include "plugin_host/plugin_registrar.h"

#include <exception>
#include <map>
#include <mutex>
#include <new>

namespace plugin_host {

namespace {

// The handler calls in progress on this thread, innermost first. A result destroyed
// unanswered inside its handler leaves the answer to the boundary, which learns after the
// handler whether an exception ended it. (Whether a destructor runs during unwinding cannot
// be asked reliably: an exception thrown by a library with a runtime of its own is not
// counted by ours.)
struct CallBoundary {
  MirelPendingReplyRef reply = nullptr;
  bool resultDropped = false;
  CallBoundary* outer = nullptr;
};
thread_local CallBoundary* currentBoundary = nullptr;

bool leaveToBoundary(MirelPendingReplyRef reply) {
  for (CallBoundary* b = currentBoundary; b; b = b->outer) {
    if (b->reply == reply) {
      b->resultDropped = true;
      return true;
    }
  }
  return false;
}

// Answers an error if the call still waits for its answer; never throws.
void answerError(MirelPendingReplyRef reply, const char* code, const char* message) noexcept {
  try {
    const Bytes bytes = StandardMethodCodec::encodeReply(MethodReply::error(code, message ? message : ""));
    MirelPendingReplySend(reply, bytes.data(), bytes.size());
  } catch (...) {
    // No memory even for the error: an empty reply, which the caller reads as a bad reply.
    MirelPendingReplySend(reply, nullptr, 0);
  }
}

constexpr const char* kNoReplyMessage = "the plugin did not answer the call";

}  // namespace

MethodResult::~MethodResult() {
  if (!reply_ || leaveToBoundary(reply_)) return;
  answerError(reply_, "no_reply", kNoReplyMessage);
}

bool MethodResult::send(const MethodReply& reply) {
  if (!reply_) return false;
  const Bytes bytes = StandardMethodCodec::encodeReply(reply);
  const bool sent = MirelPendingReplySend(reply_, bytes.data(), bytes.size()) == 1;
  reply_ = nullptr;
  return sent;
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
  auto owned = std::make_unique<MessageHandler>(std::move(handler));
  // The host owns the handler from here on (it releases it itself when it cannot install it).
  const int failed = MirelMessengerSetHandler(
      messenger_, channel.c_str(),
      [](const uint8_t* message, size_t size, MirelPendingReplyRef reply, void* user) {
        CallBoundary boundary{reply, false, currentBoundary};
        currentBoundary = &boundary;
        try {
          (*static_cast<MessageHandler*>(user))(std::span<const std::uint8_t>(message, size), reply);
          currentBoundary = boundary.outer;
          if (boundary.resultDropped) answerError(reply, "no_reply", kNoReplyMessage);
        } catch (const std::bad_alloc& e) {
          currentBoundary = boundary.outer;
          answerError(reply, "out_of_memory", e.what());
        } catch (const std::exception& e) {
          currentBoundary = boundary.outer;
          answerError(reply, "exception", e.what());
        } catch (...) {
          currentBoundary = boundary.outer;
          answerError(reply, "exception", "an exception of unknown type");
        }
      },
      owned.release(), [](void* user) { delete static_cast<MessageHandler*>(user); });
  if (failed) throw std::bad_alloc();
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
  const int failed = MirelRegistrarSetDestructionCallback(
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
  if (failed) {
    map.erase(handle);
    throw std::bad_alloc();
  }
  return *slot;
}

}  // namespace plugin_host
