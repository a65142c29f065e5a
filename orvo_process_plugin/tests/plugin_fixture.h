/*
 * Gives each test a new host with the plugin loaded and turns a channel call into a plain function
 * call. SetUp creates the host on the event loop's poster, loads the plugin, then opens the
 * channel; call() returns the reply, or records a test failure and returns an error reply.
 * StandinControls is independent of the host: it looks functions up by symbol name and splits
 * their text record into lines.
 */
#pragma once
// A host with the real plugin loaded through the loader, and access to the stand-in
// redirection library's record and controls.
#include <gtest/gtest.h>

#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "orvo_process_plugin/orvo_process_plugin_c_api.h"
#include "plugin_host/host.h"
#include "plugin_test_support.h"

namespace plugin_test {

struct StandinControls {
  const char* (*record)() = nullptr;
  void (*reset)() = nullptr;
  void (*setResult)(const char*, std::int32_t) = nullptr;

  // Only meaningful where the stand-in's folder is on the library search path.
  static StandinControls find() {
    StandinControls c;
    c.record = standinSymbol<const char* (*)()>("JsbStandinRecord");
    c.reset = standinSymbol<void (*)()>("JsbStandinReset");
    c.setResult = standinSymbol<void (*)(const char*, std::int32_t)>("JsbStandinSetResult");
    return c;
  }
  [[nodiscard]] bool present() const { return record && reset && setResult; }

  // Calls through record unchecked, so present() must hold first. A record of "a\nb\n" gives two
  // lines, as getline adds no empty one at the end.
  [[nodiscard]] std::vector<std::string> lines() const {
    std::vector<std::string> out;
    std::istringstream in(record());
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }
  // The recorded calls of one entry point ("InitData(" ...).
  [[nodiscard]] std::vector<std::string> calls(const std::string& entry) const {
    std::vector<std::string> out;
    for (auto& l : lines()) {
      // With position 0, rfind is a prefix test. The added "(" keeps "Init" from matching
      // "InitData(".
      if (l.rfind(entry + "(", 0) == 0) out.push_back(l);
    }
    return out;
  }
};

class PluginFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    host_ = std::make_unique<plugin_host::PluginHost>(loop_.poster());
    ASSERT_EQ(host_->loadPlugin(orvo_process_plugin::kPluginBaseName, orvo_process_plugin::kRegisterSymbol), "");
    channel_ = std::make_unique<plugin_host::MethodInvoker>(*host_, orvo_process_plugin::kChannelName);
  }
  void TearDown() override {
    // The invoker holds a reference to the host, so it goes first.
    channel_.reset();
    host_.reset();
  }

  plugin_host::MethodReply call(const std::string& method, plugin_host::Value args = plugin_host::Value()) {
    auto reply = plugin_test::call(loop_, *channel_, method, std::move(args));
    EXPECT_TRUE(reply.has_value()) << method << " got no reply";
    return reply ? *reply : plugin_host::MethodReply::error("no_reply_in_test");
  }

  // Declared before host_ so that it is destroyed after it: a host being torn down still posts
  // replies here.
  EventLoop loop_;
  std::unique_ptr<plugin_host::PluginHost> host_;
  std::unique_ptr<plugin_host::MethodInvoker> channel_;
};

}  // namespace plugin_test
