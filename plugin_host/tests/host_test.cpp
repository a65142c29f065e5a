/*
 * Runs a real plugin library inside a PluginHost and checks what a caller sees: values, errors,
 * ordering, exceptions and teardown. Calls go from the test thread to the host's platform thread,
 * and their replies are posted to an EventLoop that runs them only while the test pumps it, so the
 * callbacks can change local variables without a lock. A gate in the plugin lets a test hold the
 * platform thread inside the "wait" call, queue more work behind it and then open the gate. Most
 * of the teardown tests destroy the host from a second thread while the gate is still shut.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <thread>

#include "plugin_host/host.h"
#include "plugin_test_support.h"

using plugin_host::List;
using plugin_host::Map;
using plugin_host::MethodInvoker;
using plugin_host::MethodReply;
using plugin_host::PluginHost;
using plugin_host::Value;
using plugin_test::EventLoop;

namespace {

constexpr const char* kPlugin = "host_test_plugin";
constexpr const char* kRegister = "HostTestPluginRegister";

// EXPECT is used because ASSERT cannot appear in a function that returns a value; a missing symbol
// is reported and null is still returned.
template <class Fn>
Fn pluginSymbol(const char* name) {
  auto fn = plugin_test::librarySymbol<Fn>(kPlugin, name);
  EXPECT_NE(fn, nullptr) << name;
  return fn;
}

class HostTest : public ::testing::Test {
 protected:
  void SetUp() override {
    host_ = std::make_unique<PluginHost>(loop_.poster());
    ASSERT_EQ(host_->loadPlugin(kPlugin, kRegister), "");
    channel_ = std::make_unique<MethodInvoker>(*host_, "host_test");
    setGate_ = pluginSymbol<void (*)(int)>("HostTestPluginSetGate");
    waiting_ = pluginSymbol<int (*)()>("HostTestPluginWaiting");
    destroyed_ = pluginSymbol<int (*)()>("HostTestPluginDestroyed");
    // Shuts the gate, because TearDown of an earlier test left it open and "wait" would then
    // return at once.
    setGate_(0);
  }
  void TearDown() override {
    // Opens the gate first, so that a test that failed halfway does not leave the platform thread
    // stuck in "wait" while the host is destroyed. The pointer is still null when SetUp stopped at
    // a failed load, since TearDown runs even then.
    if (setGate_) setGate_(1);
    channel_.reset();
    host_.reset();
  }

  // Waits (pumping nothing) until the plugin sits inside "wait" on the platform thread.
  void waitUntilPluginBlocks() {
    // Polls for up to 2000 x 5 ms, about ten seconds. A failed ASSERT below leaves only this
    // helper, not the test that called it.
    for (int i = 0; i < 2000 && !waiting_(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_EQ(waiting_(), 1);
  }

  // Declared first so that it is destroyed last: the host posts replies to it.
  EventLoop loop_;
  std::unique_ptr<PluginHost> host_;
  std::unique_ptr<MethodInvoker> channel_;
  void (*setGate_)(int) = nullptr;
  int (*waiting_)() = nullptr;
  int (*destroyed_)() = nullptr;
};

TEST_F(HostTest, NestedValueTravelsThroughThePluginUnchanged) {
  // 1 << 40 does not fit in an int32, so "big" has to travel as an int64.
  const Value args(Map{{Value("names"), Value(List{Value("a.exe"), Value("ü.exe")})},
                       {Value("pids"), Value(std::vector<std::int32_t>{3, 1})},
                       {Value("big"), Value(std::int64_t{1} << 40)}});
  const auto reply = plugin_test::call(loop_, *channel_, "echo", args);
  ASSERT_TRUE(reply);
  ASSERT_TRUE(reply->isSuccess());
  EXPECT_EQ(reply->value, args);
}

TEST_F(HostTest, UnknownMethodAndUnknownChannelAreNotImplemented) {
  EXPECT_TRUE(plugin_test::call(loop_, *channel_, "nosuch")->isNotImplemented());
  // No handler is installed for this channel at all, yet the caller gets the same answer as for an
  // unknown method.
  MethodInvoker nobody(*host_, "nobody_listens");
  EXPECT_TRUE(plugin_test::call(loop_, nobody, "echo")->isNotImplemented());
}

TEST_F(HostTest, MalformedMessageIsAnsweredWithAnError) {
  std::optional<MethodReply> reply;
  // Sends raw bytes, since MethodInvoker would encode a valid call. The string announces more
  // bytes than follow, so decoding fails in the plugin's MethodChannel, which answers without
  // running the handler. That answer is an ordinary encoded reply, hence the status OK.
  host_->send("host_test", {6, 200, 'x'}, [&reply](MirelReplyStatus status, plugin_host::Bytes bytes) {
    ASSERT_EQ(status, MIREL_REPLY_OK);
    auto decoded = plugin_host::StandardMethodCodec::decodeReply(bytes);
    ASSERT_TRUE(decoded.ok());
    reply = *decoded.value;
  });
  ASSERT_TRUE(loop_.runUntil([&] { return reply.has_value(); }));
  EXPECT_TRUE(reply->isError());
  EXPECT_EQ(reply->errorCode, "bad_message");
}

TEST_F(HostTest, ResultAcceptsExactlyOneReply) {
  auto reply = plugin_test::call(loop_, *channel_, "twice");
  ASSERT_TRUE(reply->isSuccess());
  EXPECT_EQ(reply->value, Value("first"));
  // The next call starts only after "twice" has returned on the platform thread.
  ASSERT_TRUE(plugin_test::call(loop_, *channel_, "echo")->isSuccess());
  EXPECT_EQ(pluginSymbol<int (*)()>("HostTestPluginSecondReplyAccepted")(), 0);
  // No second reply shows up on the loop.
  EXPECT_EQ(loop_.queued(), 0u);
  auto dropped = plugin_test::call(loop_, *channel_, "drop");
  ASSERT_TRUE(dropped->isError());
  EXPECT_EQ(dropped->errorCode, "no_reply");
}

TEST_F(HostTest, CallsRunOneAtATimeOnOnePlatformThreadAndReplyInOrder) {
  std::vector<std::string> threads;
  std::vector<int> order;
  constexpr int kCalls = 12;
  for (int i = 0; i < kCalls; ++i) {
    // The calls are sent without waiting in between. Odd ones return the platform thread's id as a
    // string and even ones echo an integer, so 12 calls leave 6 entries in threads.
    channel_->invokeMethod(i % 2 ? "thread" : "echo", Value(std::int32_t{i}), [&, i](MethodReply r) {
      order.push_back(i);
      if (const auto* s = r.value.get<std::string>()) threads.push_back(*s);
    });
  }
  ASSERT_TRUE(loop_.runUntil([&] { return order.size() == kCalls; }));
  for (int i = 0; i < kCalls; ++i) EXPECT_EQ(order[i], i);
  ASSERT_EQ(threads.size(), kCalls / 2u);
  for (const auto& t : threads) EXPECT_EQ(t, threads.front());
  std::ostringstream me;
  me << std::this_thread::get_id();
  EXPECT_NE(threads.front(), me.str());
  EXPECT_EQ(pluginSymbol<int (*)()>("HostTestPluginMaxActive")(), 1);
}

TEST_F(HostTest, BlockedPluginCallDoesNotBlockTheCaller) {
  bool released = false;
  channel_->invokeMethod("wait", Value(), [&](MethodReply r) { released = r.value == Value("released"); });
  // invokeMethod returned while the platform thread is stuck inside the plugin.
  waitUntilPluginBlocks();
  EXPECT_FALSE(released);
  setGate_(1);
  ASSERT_TRUE(loop_.runUntil([&] { return released; }));
}

TEST_F(HostTest, TeardownAnswersEveryOutstandingCallAndDestroysThePlugin) {
  // The count runs on across tests, so only the difference is meaningful.
  const int destroyedBefore = destroyed_();
  std::vector<std::pair<std::string, MethodReply>> replies;
  auto record = [&](std::string name) { return [&replies, name](MethodReply r) { replies.emplace_back(name, r); }; };
  // Sets up the three states a call can be in at teardown: "hold" has returned but is unanswered,
  // "wait" is still running, and the two echo calls have not started. "hold" must go first, as
  // nothing gets past "wait" until the gate opens.
  channel_->invokeMethod("hold", Value(), record("hold"));
  channel_->invokeMethod("wait", Value(), record("wait"));
  waitUntilPluginBlocks();
  channel_->invokeMethod("echo", Value(std::int32_t{1}), record("queued1"));
  channel_->invokeMethod("echo", Value(std::int32_t{2}), record("queued2"));

  // Needs its own thread: this one has to keep pumping the loop and open the gate while the host
  // is being destroyed.
  std::thread destroyer([this] { host_.reset(); });
  // Once the host is stopping, a new call is refused at once, while the plugin still blocks;
  // probe until that happens, so that the queued calls are known to be behind the stop.
  int probes = 0;
  int probesClosed = 0;
  while (probesClosed == 0) {
    ++probes;
    channel_->invokeMethod("echo", Value(), [&](MethodReply r) { probesClosed += r.errorCode == "channel_closed"; });
    loop_.runUntil([&] { return probesClosed > 0; }, std::chrono::milliseconds(5));
  }
  setGate_(1);
  destroyer.join();
  // Probes sent before the stop took hold are queued like other calls and answered at teardown, so
  // in the end every probe counts as closed.
  ASSERT_TRUE(loop_.runUntil([&] { return replies.size() == 4 && probesClosed == probes; }));
  std::map<std::string, MethodReply> byName(replies.begin(), replies.end());
  EXPECT_TRUE(byName["wait"].isSuccess());
  // The plugin still owned this result when it was destroyed. With no handler running for it,
  // ~MethodResult sends "no_reply" itself.
  EXPECT_EQ(byName["hold"].errorCode, "no_reply");
  EXPECT_EQ(byName["queued1"].errorCode, "channel_closed");
  EXPECT_EQ(byName["queued2"].errorCode, "channel_closed");
  EXPECT_EQ(destroyed_(), destroyedBefore + 1);

  // A channel whose host is gone never calls back.
  EXPECT_EQ(loop_.queued(), 0u);
}

// Calls sent to run at teardown (stops) still reach the plugin when the host goes while they
// wait behind a slow call, in their order; other queued calls are answered "channel_closed".
TEST_F(HostTest, QueuedCallsMarkedForTeardownStillReachThePlugin) {
  std::vector<std::pair<std::string, MethodReply>> replies;
  auto record = [&](std::string name) { return [&replies, name](MethodReply r) { replies.emplace_back(name, r); }; };
  channel_->invokeMethod("wait", Value(), record("slow"));
  waitUntilPluginBlocks();
  channel_->invokeMethod("echo", Value("other"), record("other"));
  channel_->invokeMethod("echo", Value("stop"), record("stop"), plugin_host::AtTeardown::run);
  channel_->invokeMethod("thread", Value(), record("second stop"), plugin_host::AtTeardown::run);

  std::thread destroyer([this] { host_.reset(); });
  // Probe until the host refuses new calls, so that the queued ones are known to be behind the stop.
  int probesClosed = 0;
  while (probesClosed == 0) {
    channel_->invokeMethod("echo", Value(), [&](MethodReply r) { probesClosed += r.errorCode == "channel_closed"; });
    loop_.runUntil([&] { return probesClosed > 0; }, std::chrono::milliseconds(5));
  }
  setGate_(1);
  destroyer.join();
  ASSERT_TRUE(loop_.runUntil([&] { return replies.size() == 4; }));
  std::vector<std::string> order;
  for (const auto& [name, reply] : replies) order.push_back(name);
  // "other" was refused and never ran, but its answer still keeps its place in the order of
  // sending.
  EXPECT_EQ(order, (std::vector<std::string>{"slow", "other", "stop", "second stop"}));
  std::map<std::string, MethodReply> byName(replies.begin(), replies.end());
  EXPECT_TRUE(byName["slow"].isSuccess());
  EXPECT_EQ(byName["other"].errorCode, "channel_closed");
  ASSERT_TRUE(byName["stop"].isSuccess()) << byName["stop"].errorCode;
  EXPECT_EQ(byName["stop"].value, Value("stop"));
  ASSERT_TRUE(byName["second stop"].isSuccess()) << byName["second stop"].errorCode;
  std::ostringstream me;
  me << std::this_thread::get_id();
  const auto* thread = byName["second stop"].value.get<std::string>();
  ASSERT_NE(thread, nullptr);
  EXPECT_NE(*thread, me.str()) << "ran on the platform thread, like every call";
}

// Teardown does not wait for ever on what is queued: calls not started within the budget
// are answered "channel_closed".
TEST_F(HostTest, QueuedCallsAtTeardownStopAtTheBudget) {
  // Has to be set before the destroyer thread starts the teardown.
  host_->setTeardownBudget(std::chrono::milliseconds(300));
  constexpr int kCalls = 5;
  std::map<int, MethodReply> replies;
  channel_->invokeMethod("wait", Value(), [](MethodReply) {});
  waitUntilPluginBlocks();
  for (int i = 0; i < kCalls; ++i) {
    channel_->invokeMethod("sleep", Value(std::int32_t{200}), [&replies, i](MethodReply r) { replies.emplace(i, r); },
                           plugin_host::AtTeardown::run);
  }
  std::thread destroyer([this] { host_.reset(); });
  int probesClosed = 0;
  while (probesClosed == 0) {
    channel_->invokeMethod("echo", Value(), [&](MethodReply r) { probesClosed += r.errorCode == "channel_closed"; });
    loop_.runUntil([&] { return probesClosed > 0; }, std::chrono::milliseconds(5));
  }
  setGate_(1);
  destroyer.join();
  ASSERT_TRUE(loop_.runUntil([&] { return replies.size() == kCalls; }));
  // The first ones ran; once the budget was spent, the rest were answered without running.
  int ran = 0;
  while (ran < kCalls && replies[ran].isSuccess()) ++ran;
  // Only the bounds are checked, as the exact number depends on timing. If calls 0 and 1 succeed
  // and call 2 is closed, ran is 2 and the loop below checks calls 2 to 4, so no call may run
  // after a refused one.
  EXPECT_GE(ran, 1);
  EXPECT_LT(ran, kCalls);
  for (int i = ran; i < kCalls; ++i) EXPECT_EQ(replies[i].errorCode, "channel_closed") << i;
}

struct ThrowingCase {
  const char* method;
  bool success;
  const char* codeOrValue;  // the error code, or the success value
  const char* messagePart;  // part of the error message
};

TEST_F(HostTest, ExceptionsFromAHandlerAreAnsweredAsErrorsOnce) {
  // The codes come from the catch clauses in Messenger::setMessageHandler. std::bad_alloc is
  // caught ahead of its base std::exception, and an int falls through to the last clause. After
  // "answerThenThrow" the error is sent too, but the reply is already used, so the first answer
  // stands. In "throwCaughtInside" no exception leaves the handler, so the dropped result is
  // reported as "no_reply".
  const ThrowingCase cases[] = {
      {"throwRuntimeError", false, "exception", "the handler broke"},
      {"throwBadAlloc", false, "out_of_memory", ""},
      {"throwInteger", false, "exception", "unknown type"},
      {"answerThenThrow", true, "answered", ""},
      {"holdThenThrow", false, "exception", "held, then broke"},
      {"throwCaughtInside", false, "no_reply", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method);
    // Read only after the later echo has been answered; by then a second answer sent from the
    // handler would have reached the loop.
    int replies = 0;
    std::optional<MethodReply> reply;
    channel_->invokeMethod(c.method, Value(), [&](MethodReply r) {
      ++replies;
      reply = std::move(r);
    });
    ASSERT_TRUE(loop_.runUntil([&] { return reply.has_value(); }));
    if (c.success) {
      ASSERT_TRUE(reply->isSuccess());
      EXPECT_EQ(reply->value, Value(c.codeOrValue));
    } else {
      ASSERT_TRUE(reply->isError());
      EXPECT_EQ(reply->errorCode, c.codeOrValue);
      EXPECT_NE(reply->errorMessage.find(c.messagePart), std::string::npos) << reply->errorMessage;
    }
    // The platform thread lives on, and no second answer follows the first.
    EXPECT_EQ(plugin_test::call(loop_, *channel_, "echo", Value("after"))->value, Value("after"));
    EXPECT_EQ(replies, 1);
    EXPECT_EQ(loop_.queued(), 0u);
  }
  // The result the plugin still holds answers nothing more when the plugin goes.
  host_.reset();
  EXPECT_EQ(loop_.queued(), 0u);
}

TEST_F(HostTest, ShutdownReleasesRepliesTheExecutorNeverRuns) {
  constexpr int kCalls = 10;
  int released = 0;
  int called = 0;
  channel_->invokeMethod("wait", Value(), [&](MethodReply) { ++called; });
  waitUntilPluginBlocks();
  for (int i = 0; i < kCalls; ++i) {
    // A shared_ptr runs its deleter even for a null pointer, so released goes up once the last
    // copy of the token is gone. The local copy ends with each iteration, which leaves the one in
    // the callback. The "wait" call has no token, so the expected count is kCalls and not one
    // more.
    std::shared_ptr<void> token(nullptr, [&released](void*) { ++released; });
    channel_->invokeMethod(i % 2 ? "echo" : "hold", Value(std::int32_t{i}), [token, &called](MethodReply) { ++called; });
  }
  setGate_(1);
  channel_.reset();
  host_.reset();
  // The caller's loop ends without running what was queued for it.
  loop_.discardAll();
  EXPECT_EQ(released, kCalls);
  EXPECT_EQ(called, 0);
}

// The host's own guard, for plugins that use the C functions without the C++ wrappers.
class RawPluginTest : public ::testing::Test {
 protected:
  struct Outcome {
    MirelReplyStatus status = MIREL_REPLY_OK;
    plugin_host::Bytes data;
  };
  // Returns every outcome delivered for one message, so that callers can check that there was
  // exactly one.
  std::vector<Outcome> send(PluginHost& host, const std::string& text) {
    std::vector<Outcome> outcomes;
    host.send("host_test_raw", plugin_host::Bytes(text.begin(), text.end()),
              [&outcomes](MirelReplyStatus status, plugin_host::Bytes data) {
                outcomes.push_back({status, std::move(data)});
              });
    loop_.runUntil([&] { return !outcomes.empty(); });
    // Anything further would show up here.
    loop_.runUntil([] { return false; }, std::chrono::milliseconds(50));
    return outcomes;
  }
  EventLoop loop_;
};

TEST_F(RawPluginTest, ExceptionsEscapingAHandlerFailTheCallAndTheHostGoesOn) {
  PluginHost host(loop_.poster());
  ASSERT_EQ(host.loadPlugin(kPlugin, "HostTestPluginRegisterRaw"), "");
  // Both texts go to the same host, so the second throw and the echo afterwards also show that the
  // platform thread survived the first. The status is FAILED here because no C++ wrapper turned
  // the exception into an encoded error reply.
  for (const char* text : {"throw", "throw-int"}) {
    const auto outcomes = send(host, text);
    ASSERT_EQ(outcomes.size(), 1u) << text;
    EXPECT_EQ(outcomes[0].status, MIREL_REPLY_FAILED) << text;
  }
  const auto echoed = send(host, "still here");
  ASSERT_EQ(echoed.size(), 1u);
  EXPECT_EQ(echoed[0].data, plugin_host::Bytes({'s', 't', 'i', 'l', 'l', ' ', 'h', 'e', 'r', 'e'}));
}

TEST_F(RawPluginTest, SecondSendOfOneReplyIsRefusedAndDeliversNothing) {
  PluginHost host(loop_.poster());
  ASSERT_EQ(host.loadPlugin(kPlugin, "HostTestPluginRegisterRaw"), "");
  const auto outcomes = send(host, "twice");
  ASSERT_EQ(outcomes.size(), 1u);
  EXPECT_EQ(outcomes[0].status, MIREL_REPLY_OK);
  EXPECT_EQ(outcomes[0].data, plugin_host::Bytes({'1'}));
  // The two return values appear as decimal digits, 1 for accepted and then 0 for refused.
  // MethodResult::send likewise takes 1 to mean sent.
  EXPECT_EQ(pluginSymbol<int (*)()>("HostTestPluginRawSendResults")(), 10) << "first accepted, second refused";
  // A handle that was never issued is refused as well.
  EXPECT_EQ(MirelPendingReplySend(reinterpret_cast<MirelPendingReplyRef>(~std::uintptr_t{0}), nullptr, 0), 0);
}

TEST_F(RawPluginTest, RegistrationThatThrowsFailsTheLoadAndLeavesNoChannel) {
  PluginHost host(loop_.poster());
  const std::string why = host.loadPlugin(kPlugin, "HostTestPluginRegisterThrowing");
  EXPECT_NE(why.find("registration broke"), std::string::npos) << why;
  // Answered like a channel that never had a handler: the failed load left nothing installed under
  // this name.
  MethodInvoker half(host, "host_test_half");
  EXPECT_TRUE(plugin_test::call(loop_, half, "echo")->isNotImplemented());
  // A failed registration does not use up the plugin's one registration per host, so the same
  // library can still be loaded with another function.
  ASSERT_EQ(host.loadPlugin(kPlugin, kRegister), "") << "the host stays usable";
  MethodInvoker channel(host, "host_test");
  EXPECT_EQ(plugin_test::call(loop_, channel, "echo", Value("x"))->value, Value("x"));
}

// Uses no fixture, because HostTest has already loaded the plugin in SetUp. The refused second
// registration must also leave the first one working, which the final echo checks.
TEST(HostLoader, LoadFailuresAreReportedAndLeaveTheHostUsable) {
  EventLoop loop;
  PluginHost host(loop.poster());
  EXPECT_NE(host.loadPlugin("no_such_plugin", kRegister), "");
  EXPECT_NE(host.loadPlugin(kPlugin, "NoSuchRegisterFunction"), "");
  ASSERT_EQ(host.loadPlugin(kPlugin, kRegister), "");
  EXPECT_NE(host.loadPlugin(kPlugin, kRegister), "") << "a plugin is registered once per host";
  MethodInvoker channel(host, "host_test");
  EXPECT_EQ(plugin_test::call(loop, channel, "echo", Value("x"))->value, Value("x"));
}

}  // namespace
