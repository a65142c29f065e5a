// The channel client against a scripted stand-in of the plugin (loaded through the real
// host): what goes on the wire, how replies of every shape come back, and what happens
// without a plugin.
#include "plugins/orvo_process_plugin.h"

#include <QTest>

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>

#include "plugins/native_host.h"
#include "plugin_host/codec.h"
#include "stdout_capture.h"

namespace {

using mirel::NativePluginHost;
using mirel::OrvoProcessPlugin;
using mirel::PluginResult;
using plugin_host::Map;
using plugin_host::MethodReply;
using plugin_host::Value;

// Calls the host directly, for the stand-in's own methods.
MethodReply invokeRaw(NativePluginHost& host, const std::string& method, Value arguments) {
  // Turns the callback into a return value: the optional stays empty until the reply arrives, and
  // the wait keeps the event loop running meanwhile.
  std::optional<MethodReply> reply;
  host.invokeProcessPlugin(method, std::move(arguments), [&](MethodReply r) { reply = std::move(r); });
  // EXPECT and not ASSERT, because a fatal assertion can only stand in a function that returns
  // void. A timeout then goes on to the error reply below.
  EXPECT_TRUE(QTest::qWaitFor([&] { return reply.has_value(); }, 5000));
  return reply.value_or(MethodReply::error("timeout"));
}

void script(NativePluginHost& host, const std::string& method, const std::string& kind, Value value = Value()) {
  Map args{{"method", Value(method)}, {"kind", Value(kind)}, {"value", std::move(value)}};
  // A fatal failure here leaves this helper, not the test that called it.
  ASSERT_TRUE(invokeRaw(host, "scripted.reply", Value(std::move(args))).isSuccess());
}

struct Call {
  std::string method;
  Value arguments;
};

std::vector<Call> recordedCalls(NativePluginHost& host) {
  std::vector<Call> calls;
  const MethodReply reply = invokeRaw(host, "scripted.calls", Value());
  const auto* list = reply.value.get<plugin_host::List>();
  // A reply that is not a list, such as the timeout error, gives no calls.
  if (!list) return calls;
  for (const Value& v : *list) {
    const auto* m = v.get<Map>();
    calls.push_back({*m->find("method")->get<std::string>(), *m->find("arguments")});
  }
  return calls;
}

// Runs one operation to its end: `start` receives the callback to hand to the plugin. T has to be
// named by the caller, as it cannot be deduced from a lambda.
template <class T>
PluginResult<T> await(const std::function<void(std::function<void(PluginResult<T>)>)>& start) {
  std::optional<PluginResult<T>> result;
  start([&](PluginResult<T> r) { result = std::move(r); });
  EXPECT_TRUE(QTest::qWaitFor([&] { return result.has_value(); }, 5000));
  return result.value_or(PluginResult<T>::failed(QStringLiteral("no answer")));
}

class OrvoProcessPluginTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(host.loadProcessPlugin(), QString()); }
  NativePluginHost host;
  // Declared after the host it points to, so it is destroyed before it.
  OrvoProcessPlugin plugin{&host};
  // The object the callbacks are tied to. Being last, it goes first, and no callback can outlast
  // it into the teardown of the others.
  QObject context;
};

TEST_F(OrvoProcessPluginTest, EachOperationSendsItsMethodWithThirtyTwoBitIntegers) {
  struct Case {
    const char* name;
    std::function<void(OrvoProcessPlugin&, QObject*)> call;
    std::string method;
    Value arguments;
  };
  // The expected arguments include what the client adds by itself: `mode` 1 for stopProxy and
  // `switch` true for udpProxyDataSwitch are not passed in by these calls.
  const std::vector<Case> cases = {
      {"loadLibrary", [](auto& p, auto* c) { p.loadLibrary(c, [](auto) {}); }, "loadLibrary", Value()},
      {"checkSocks5",
       [](auto& p, auto* c) { p.checkSocks5("1.2.3.4", 1080, "u", "密码", c, [](auto) {}); },
       "checkSocks5",
       Value(Map{{"host", Value("1.2.3.4")}, {"port", Value(std::int32_t{1080})}, {"user", Value("u")},
                 {"pwd", Value("密码")}})},
      {"stopProxy", [](auto& p, auto* c) { p.stopProxy("0", c, [](auto) {}); }, "stopProxy",
       Value(Map{{"mode", Value(std::int32_t{1})}, {"p", Value("0")}})},
      {"saveWinIcon",
       [](auto& p, auto* c) { p.saveWinIcon("C:\\A\\a.exe", "D:\\i\\a_icon.png", c, [](auto) {}); },
       "saveWinIcon", Value(Map{{"iconFilePath", Value("C:\\A\\a.exe")}, {"imgFilePath", Value("D:\\i\\a_icon.png")}})},
      {"getRealPath", [](auto& p, auto* c) { p.getRealPath("C:\\l.lnk", c, [](auto) {}); }, "getRealPath",
       Value(Map{{"linkFilePath", Value("C:\\l.lnk")}})},
      {"udpProxyDataSwitch", [](auto& p, auto*) { p.udpProxyDataSwitch(); }, "udpProxyDataSwitch",
       Value(Map{{"switch", Value(true)}})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.call(plugin, &context);
    const auto calls = recordedCalls(host);
    // One call per row holds because the previous row's reading emptied the list.
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].method, c.method);
    EXPECT_EQ(calls[0].arguments, c.arguments);
  }
}

TEST_F(OrvoProcessPluginTest, SetProxyInfoSendsTheFixedFieldsThenSwitchesUdpWhateverTheAnswer) {
  struct Case {
    const char* name;
    std::string kind;
    Value value;
    // No value stands for a failure, which keeps it apart from a refusal, a proper answer of
    // false.
    std::optional<bool> expected;
  };
  const Case cases[] = {
      {"accepted", "success", Value(true), true},
      {"refused", "success", Value(false), false},
      {"error", "error", Value(), std::nullopt},
      {"wrong type", "success", Value("yes"), std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    script(host, "setProxyInfo", c.kind, c.value);
    const auto result = await<bool>([&](auto done) {
      // a.exe is given twice: names are joined by commas in the order given, with duplicates kept,
      // as `a.exe,b.exe,a.exe`.
      plugin.setProxyInfo("h", 7, "u", "p", {"a.exe", "b.exe", "a.exe"}, &context, done);
    });
    EXPECT_EQ(result.value, c.expected);
    EXPECT_EQ(result.ok(), result.failure.isEmpty());
    // The switch is not waited for; it follows right behind.
    std::vector<Call> calls;
    ASSERT_TRUE(QTest::qWaitFor([&] {
      for (auto& call : recordedCalls(host)) calls.push_back(std::move(call));
      return calls.size() >= 2;
    }, 5000));
    // The wait ends at two or more; this rules out a third call.
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].method, "setProxyInfo");
    EXPECT_EQ(calls[0].arguments,
              Value(Map{{"proMode", Value(std::int32_t{1})},
                        {"dnsProxyMode", Value(std::int32_t{0})},
                        {"dnsIp", Value("")},
                        {"dnsPort", Value(std::int32_t{0})},
                        {"pNames", Value("a.exe,b.exe,a.exe")},
                        {"pid", Value(std::int32_t{0})},
                        {"host", Value("h")},
                        {"port", Value(std::int32_t{7})},
                        {"user", Value("u")},
                        {"pwd", Value("p")}}));
    // Sent in all four cases, so neither a refusal nor a failed setProxyInfo holds it back.
    EXPECT_EQ(calls[1].method, "udpProxyDataSwitch");
  }
}

TEST_F(OrvoProcessPluginTest, RepliesOfTheWrongShapeAreFailuresNotCrashes) {
  struct Case {
    const char* name;
    std::string method;
    std::string kind;
    Value value;
    std::function<bool(OrvoProcessPlugin&, QObject*)> callAndCheck;
  };
  // Builds a check for operations that answer with text. Like the two below, it is true when the
  // operation failed and gave a reason.
  auto textCall = [](auto starter) {
    return [starter](OrvoProcessPlugin& p, QObject* c) {
      const auto r = await<QString>([&](auto done) { starter(p, c, done); });
      return !r.ok() && !r.failure.isEmpty();
    };
  };
  auto intCall = [](OrvoProcessPlugin& p, QObject* c) {
    const auto r = await<std::int32_t>([&](auto done) { p.saveWinIcon("a", "b", c, done); });
    return !r.ok() && !r.failure.isEmpty();
  };
  auto flagCall = [](OrvoProcessPlugin& p, QObject* c) {
    const auto r = await<bool>([&](auto done) { p.stopProxy("0", c, done); });
    return !r.ok() && !r.failure.isEmpty();
  };
  auto realPath = textCall([](auto& p, auto* c, auto done) { p.getRealPath("x.lnk", c, done); });
  auto load = textCall([](auto& p, auto* c, auto done) { p.loadLibrary(c, done); });
  // The wide integer is 2^40, far above the 32-bit limit of 2147483647. Its low 32 bits are all
  // zero, so cutting it down would turn it into a believable 0 instead of a failure.
  const Case cases[] = {
      {"icon answered with text", "saveWinIcon", "success", Value("0"), intCall},
      {"icon answered with null", "saveWinIcon", "success", Value(), intCall},
      {"icon answered with a wide integer out of range", "saveWinIcon", "success",
       Value(std::int64_t{1} << 40), intCall},
      {"icon error", "saveWinIcon", "error", Value(), intCall},
      {"target answered with an integer", "getRealPath", "success", Value(std::int32_t{3}), realPath},
      {"target answered with a list", "getRealPath", "success", Value(plugin_host::List{Value("a")}), realPath},
      {"target not implemented", "getRealPath", "notImplemented", Value(), realPath},
      {"stop answered with an integer", "stopProxy", "success", Value(std::int32_t{1}), flagCall},
      {"load answered with a map", "loadLibrary", "success", Value(Map{}), load},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    script(host, c.method, c.kind, c.value);
    EXPECT_TRUE(c.callAndCheck(plugin, &context));
  }
  // A wide integer that fits is still the integer.
  script(host, "saveWinIcon", "success", Value(std::int64_t{-1}));
  // -1 fits in 32 bits, so the range decides and not the width the reply came in.
  const auto wide = await<std::int32_t>([&](auto done) { plugin.saveWinIcon("a", "b", &context, done); });
  EXPECT_EQ(wide.value, -1);
}

TEST_F(OrvoProcessPluginTest, CheckSocks5WritesItsReplyToStandardOutput) {
  script(host, "checkSocks5", "success", Value("check failed"));
  // Starts before the operation, since only output written during its life is caught.
  mirel::testing::StdoutCapture capture;
  const auto result = await<QString>([&](auto done) { plugin.checkSocks5("h", 1, "u", "p", &context, done); });
  EXPECT_EQ(result.value, QStringLiteral("check failed"));
  // The line feed is added by the client; the scripted reply has none.
  EXPECT_EQ(capture.text(), QStringLiteral("check failed\n"));
}

TEST_F(OrvoProcessPluginTest, BatchStopProxyStopsEachNameInTurnAndReportsEachReply) {
  // Each stop is answered with false, yet the batch below answers true: its result says that the
  // calls went through, not that each name was stopped.
  script(host, "stopProxy", "success", Value(false));
  mirel::testing::StdoutCapture capture;
  const auto result = await<bool>([&](auto done) { plugin.batchStopProxy({"b.exe", "程序.exe"}, &context, done); });
  EXPECT_EQ(result.value, true);
  // Two blanks stand before the value, and the lines follow the order of the names.
  EXPECT_EQ(capture.text(), QStringLiteral("ptag : b.exe, res:  false\nptag : 程序.exe, res:  false\n"));
  const auto calls = recordedCalls(host);
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].arguments, Value(Map{{"mode", Value(std::int32_t{1})}, {"p", Value("b.exe")}}));
  EXPECT_EQ(calls[1].arguments, Value(Map{{"mode", Value(std::int32_t{1})}, {"p", Value("程序.exe")}}));

  // An empty batch makes no call and still answers true.
  const auto empty = await<bool>([&](auto done) { plugin.batchStopProxy({}, &context, done); });
  EXPECT_EQ(empty.value, true);
  // The calls of the first batch were already read and forgotten, so an empty list means this
  // batch sent nothing.
  EXPECT_TRUE(recordedCalls(host).empty());
}

TEST_F(OrvoProcessPluginTest, BatchStopProxyEndsAtTheFirstFailedCall) {
  script(host, "stopProxy", "error");
  const auto result = await<bool>([&](auto done) { plugin.batchStopProxy({"a.exe", "b.exe"}, &context, done); });
  // An error reply ends the batch, where a reply of false lets it go on. b.exe is never sent.
  EXPECT_FALSE(result.ok());
  EXPECT_EQ(recordedCalls(host).size(), 1u);
}

TEST_F(OrvoProcessPluginTest, NoCallbackOnceTheContextIsGone) {
  script(host, "getRealPath", "success", Value("C:\\a.exe"));
  bool called = false;
  // A context of its own, so that it can be destroyed while the call is still under way.
  auto owner = std::make_unique<QObject>();
  plugin.getRealPath("x.lnk", owner.get(), [&](auto) { called = true; });
  // Destroyed before the event loop runs again, so the reply finds its context gone.
  owner.reset();
  // The stand-in has answered once its calls can be read back.
  EXPECT_EQ(recordedCalls(host).size(), 1u);
  // Gives a callback that might still be queued time to show itself.
  QTest::qWait(50);
  EXPECT_FALSE(called);
}

TEST(OrvoProcessPluginWithoutPlugin, EveryOperationFailsLaterAndNeverCrashes) {
  NativePluginHost unloaded;  // its plugin never loaded
  for (NativePluginHost* host : {&unloaded, static_cast<NativePluginHost*>(nullptr)}) {
    OrvoProcessPlugin plugin(host);  // nullptr: the registered host, and none is registered
    QObject context;
    // True while the operations are being started. A failure reported from inside such a call
    // would see it still set and fail the check.
    bool inline_ = true;
    int answers = 0;
    auto check = [&](const QString& failure, bool ok) {
      EXPECT_FALSE(inline_) << "failures come through the event loop";
      EXPECT_FALSE(ok);
      EXPECT_FALSE(failure.isEmpty());
      ++answers;
    };
    plugin.loadLibrary(&context, [&](auto r) { check(r.failure, r.ok()); });
    plugin.checkSocks5("h", 1, "u", "p", &context, [&](auto r) { check(r.failure, r.ok()); });
    plugin.setProxyInfo("h", 1, "u", "p", {"a.exe"}, &context, [&](auto r) { check(r.failure, r.ok()); });
    plugin.stopProxy("0", &context, [&](auto r) { check(r.failure, r.ok()); });
    plugin.batchStopProxy({"a.exe"}, &context, [&](auto r) { check(r.failure, r.ok()); });
    plugin.saveWinIcon("a", "b", &context, [&](auto r) { check(r.failure, r.ok()); });
    plugin.getRealPath("a.lnk", &context, [&](auto r) { check(r.failure, r.ok()); });
    // Has no callback, so it adds nothing to the count; it only has to return.
    plugin.udpProxyDataSwitch();
    // Cleared before the wait lets the event loop run, which is when the failures are due.
    inline_ = false;
    // One answer from each of the seven operations with a callback. `context` and the counters
    // belong to this round, so the wait must finish before the round ends.
    ASSERT_TRUE(QTest::qWaitFor([&] { return answers == 7; }, 5000));
  }
}

}  // namespace
