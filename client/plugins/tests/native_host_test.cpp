// The client's native host with the real plugin: loaded beside the program, replies on the
// UI thread.
#include "plugins/native_host.h"

#include <QCoreApplication>
#include <QTest>
#include <QThread>

#include <gtest/gtest.h>

#include <optional>

namespace {

TEST(NativePluginHost, LoadsThePluginAndAnswersOnTheUiThread) {
  mirel::NativePluginHost host;
  ASSERT_EQ(host.loadProcessPlugin(), QString());
  EXPECT_TRUE(host.processPluginLoaded());

  std::optional<plugin_host::MethodReply> reply;
  QThread* replyThread = nullptr;
  host.invokeProcessPlugin("getPlatformVersion", plugin_host::Value(), [&](plugin_host::MethodReply r) {
    replyThread = QThread::currentThread();
    reply = std::move(r);
  });
  EXPECT_FALSE(reply.has_value()) << "the reply must come through the event loop, not inline";
  ASSERT_TRUE(QTest::qWaitFor([&] { return reply.has_value(); }, 5000));
  EXPECT_EQ(replyThread, QCoreApplication::instance()->thread());
  ASSERT_TRUE(reply->isSuccess());
  const std::string* text = reply->value.get<std::string>();
  ASSERT_NE(text, nullptr);
  EXPECT_EQ(text->rfind("Linux ", 0), 0u) << *text;
}

TEST(NativePluginHost, UnknownMethodIsNotImplemented) {
  mirel::NativePluginHost host;
  ASSERT_EQ(host.loadProcessPlugin(), QString());
  std::optional<plugin_host::MethodReply> reply;
  host.invokeProcessPlugin("GetPlatformVersion", plugin_host::Value(),
                           [&](plugin_host::MethodReply r) { reply = std::move(r); });
  ASSERT_TRUE(QTest::qWaitFor([&] { return reply.has_value(); }, 5000));
  EXPECT_TRUE(reply->isNotImplemented());
}

}  // namespace
