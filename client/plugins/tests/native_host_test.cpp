// The client's native host with the real plugin: loaded beside the program, replies on the
// UI thread.
#include "plugins/native_host.h"

#include <QCoreApplication>
#include <QTest>
#include <QThread>

#include <gtest/gtest.h>

#include <memory>
#include <optional>

namespace {

TEST(NativePluginHost, LoadsThePluginAndAnswersOnTheUiThread) {
  mirel::NativePluginHost host;
  ASSERT_EQ(host.loadProcessPlugin(), QString());
  EXPECT_TRUE(host.processPluginLoaded());

  std::optional<plugin_host::MethodReply> reply;
  QThread* replyThread = nullptr;
  // The thread is noted inside the callback, the only place where it can be seen which thread runs
  // the reply.
  host.invokeProcessPlugin("getPlatformVersion", plugin_host::Value(), [&](plugin_host::MethodReply r) {
    replyThread = QThread::currentThread();
    reply = std::move(r);
  });
  EXPECT_FALSE(reply.has_value()) << "the reply must come through the event loop, not inline";
  // Waiting this way runs the event loop, without which the queued reply would not be delivered;
  // it gives up after 5000 ms.
  ASSERT_TRUE(QTest::qWaitFor([&] { return reply.has_value(); }, 5000));
  EXPECT_EQ(replyThread, QCoreApplication::instance()->thread());
  ASSERT_TRUE(reply->isSuccess());
  const std::string* text = reply->value.get<std::string>();
  ASSERT_NE(text, nullptr);
#ifdef Q_OS_WIN
  // rfind with position 0 can match only at the very start, so a result of 0 means the text has
  // this prefix.
  EXPECT_EQ(text->rfind("Windows ", 0), 0u) << *text;
#else
  EXPECT_EQ(text->rfind("Linux ", 0), 0u) << *text;
#endif
}

// Destroys the host while calls are still out, then counts callbacks run and callbacks freed
// separately.
TEST(NativePluginHost, RepliesLeftAtShutdownAreReleasedUnrun) {
  constexpr int kCalls = 16;
  int released = 0;
  int called = 0;
  {
    mirel::NativePluginHost host;
    ASSERT_EQ(host.loadProcessPlugin(), QString());
    for (int i = 0; i < kCalls; ++i) {
      // Counts when the reply's state is destroyed, whichever way it goes.
      std::shared_ptr<void> token(nullptr, [&released](void*) { ++released; });
      // Odd rounds call a method the plugin knows and even rounds one it does not, 8 of each, so
      // both kinds of reply are left over.
      host.invokeProcessPlugin(i % 2 ? "getPlatformVersion" : "noSuchMethod", plugin_host::Value(),
                               [token, &called](plugin_host::MethodReply) { ++called; });
    }
    // The host goes before the UI thread has run any reply: some are answered and queued
    // for the UI thread, the rest are answered "closed" while the host is torn down.
  }
  // Gives a reply still queued for this thread its chance to run, which would show up in `called`.
  QCoreApplication::processEvents();
  EXPECT_EQ(called, 0) << "no reply may run after its host is gone";
  EXPECT_EQ(released, kCalls) << "every reply left over at shutdown must be freed";
}

TEST(NativePluginHost, ChannelsAreReachedByNameAndUnknownPluginsReportWhy) {
  mirel::NativePluginHost host;
  // A failed load must return a reason and must not leave the name marked as loaded.
  EXPECT_NE(host.loadPlugin("no_such_plugin", "NoSuchRegistration"), QString());
  EXPECT_FALSE(host.pluginLoaded("no_such_plugin"));
  ASSERT_EQ(host.loadPlugin("orvo_process_plugin_plugin", "OrvoProcessPluginCApiRegisterWithRegistrar"), QString());
  EXPECT_TRUE(host.processPluginLoaded());

  std::optional<plugin_host::MethodReply> viaName;
  std::optional<plugin_host::MethodReply> nobody;
  host.invoke("orvo_process_plugin", "getRealPath",
              plugin_host::Value(plugin_host::Map{{plugin_host::Value("linkFilePath"), plugin_host::Value("a.exe")}}),
              [&](plugin_host::MethodReply r) { viaName = std::move(r); });
  // This host has not loaded the tunnel component, so the call goes to a channel without a handler
  // and must still be answered.
  host.invoke("orvo_plugin", "startProxy", plugin_host::Value(),
              [&](plugin_host::MethodReply r) { nobody = std::move(r); });
  ASSERT_TRUE(QTest::qWaitFor([&] { return viaName.has_value() && nobody.has_value(); }, 5000));
  // "a.exe" names no shortcut, so the plugin hands the path back unchanged, which also shows that
  // the argument reached it.
  EXPECT_EQ(viaName->value, plugin_host::Value("a.exe"));
  EXPECT_TRUE(nobody->isNotImplemented()) << "a channel nobody answers";
}

TEST(NativePluginHost, UnknownMethodIsNotImplemented) {
  mirel::NativePluginHost host;
  ASSERT_EQ(host.loadProcessPlugin(), QString());
  std::optional<plugin_host::MethodReply> reply;
  // Differs from the method of the first test only in its capital G, so this also checks that
  // method names are matched by case.
  host.invokeProcessPlugin("GetPlatformVersion", plugin_host::Value(),
                           [&](plugin_host::MethodReply r) { reply = std::move(r); });
  ASSERT_TRUE(QTest::qWaitFor([&] { return reply.has_value(); }, 5000));
  EXPECT_TRUE(reply->isNotImplemented());
}

}  // namespace
