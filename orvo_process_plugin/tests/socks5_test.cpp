// "checkSocks5" through the whole path against a real SOCKS5 server (microsocks) started on
// loopback with a user name and password.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

#include "plugin_fixture.h"

extern char** environ;

using plugin_host::Map;
using plugin_host::Value;

namespace {

constexpr const char* kUser = "mirel_user";
constexpr const char* kPassword = "s3cret-Pa55";

// A loopback port that nobody listens on right now.
int freePort() {
  const int s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
  socklen_t len = sizeof(addr);
  getsockname(s, reinterpret_cast<sockaddr*>(&addr), &len);
  close(s);
  return ntohs(addr.sin_port);
}

bool accepts(int port) {
  const int s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool ok = connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0;
  close(s);
  return ok;
}

class Socks5Test : public plugin_test::PluginFixture {
 protected:
  static void SetUpTestSuite() {
    port_ = freePort();
    const std::string portText = std::to_string(port_);
    const char* argv[] = {MICROSOCKS_PATH, "-i", "127.0.0.1", "-p", portText.c_str(), "-u", kUser, "-P", kPassword,
                          nullptr};
    if (posix_spawn(&pid_, MICROSOCKS_PATH, nullptr, nullptr, const_cast<char**>(argv), environ) != 0) pid_ = -1;
    for (int i = 0; i < 500 && pid_ > 0 && !accepts(port_); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  static void TearDownTestSuite() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
  }
  void SetUp() override {
    ASSERT_GT(pid_, 0) << "microsocks did not start";
    ASSERT_TRUE(accepts(port_)) << "microsocks does not listen";
    PluginFixture::SetUp();
    ASSERT_EQ(call("loadLibrary").value, Value("load success"));
  }

  Value check(const std::string& host, int port, const std::string& user, const std::string& pwd) {
    const auto reply = call("checkSocks5", Value(Map{{Value("host"), Value(host)},
                                                     {Value("port"), Value(static_cast<std::int32_t>(port))},
                                                     {Value("user"), Value(user)},
                                                     {Value("pwd"), Value(pwd)}}));
    EXPECT_TRUE(reply.isSuccess());
    return reply.value;
  }

  static inline pid_t pid_ = -1;
  static inline int port_ = 0;
};

TEST_F(Socks5Test, RightCredentialsPassWithTheLibrarysText) {
  const Value reply = check("127.0.0.1", port_, kUser, kPassword);
  const auto* text = reply.get<std::string>();
  ASSERT_NE(text, nullptr);
  EXPECT_EQ(text->rfind("ok ", 0), 0u) << *text;
  EXPECT_EQ(text->substr(text->size() - 2), "ms");
  // Also by host name.
  EXPECT_NE(check("localhost", port_, kUser, kPassword), Value("check failed"));
}

struct FailingCase {
  const char* name;
  const char* user;
  const char* pwd;
  bool closedPort;
};

class Socks5Failing : public Socks5Test, public ::testing::WithParamInterface<FailingCase> {};

TEST_P(Socks5Failing, AnswersCheckFailed) {
  const auto& c = GetParam();
  const int port = c.closedPort ? freePort() : port_;
  EXPECT_EQ(check("127.0.0.1", port, c.user, c.pwd), Value("check failed"));
}

INSTANTIATE_TEST_SUITE_P(Endpoints, Socks5Failing,
                         ::testing::Values(FailingCase{"wrongPassword", kUser, "wrong", false},
                                           FailingCase{"wrongUser", "nobody", kPassword, false},
                                           FailingCase{"noCredentials", "", "", false},
                                           FailingCase{"closedPort", kUser, kPassword, true}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
