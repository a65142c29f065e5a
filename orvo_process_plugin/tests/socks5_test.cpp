// "checkSocks5" through the whole path against a real SOCKS5 server (microsocks) on loopback
// with a user name and password. On Linux the test starts microsocks itself; the Windows
// build runs under Wine and gets the port of a microsocks that run_with_microsocks.sh started.
#include <gtest/gtest.h>

#include <ostream>

#include <cstdlib>
#include <thread>

#include "plugin_fixture.h"

#if defined(_WIN32)
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
extern char** environ;
#endif

using plugin_host::Map;
using plugin_host::Value;

namespace {

// The same two constants start the server and fill the requests, so the accepted login cannot
// drift from the one under test.
constexpr const char* kUser = SOCKS5_TEST_USER;
constexpr const char* kPassword = SOCKS5_TEST_PASSWORD;

#if defined(_WIN32)
using Sock = SOCKET;
void closeSock(Sock s) { closesocket(s); }
#else
using Sock = int;
void closeSock(Sock s) { close(s); }
#endif

void ensureSockets() {
#if defined(_WIN32)
  // A function-local static runs its initializer once, however many sockets the tests open.
  static const bool started = [] {
    WSADATA data;
    return WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }();
  (void)started;
#endif
}

// A loopback port that nobody listens on right now.
int freePort() {
  ensureSockets();
  const Sock s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The port in addr is still 0, which lets the system pick a free one; getsockname then reads
  // back the number chosen.
  bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
  socklen_t len = sizeof(addr);
  getsockname(s, reinterpret_cast<sockaddr*>(&addr), &len);
  closeSock(s);
  return ntohs(addr.sin_port);
}

// Makes a real TCP connection and drops it without any SOCKS5 exchange, so it shows that something
// listens on the port and nothing about the login.
bool accepts(int port) {
  ensureSockets();
  const Sock s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool ok = connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0;
  closeSock(s);
  return ok;
}

class Socks5Test : public plugin_test::PluginFixture {
 protected:
  // Runs once for Socks5Test and again for Socks5Failing, which inherits it. Each run assigns the
  // static fields anew, so on Linux each suite gets its own server and port.
  static void SetUpTestSuite() {
#if defined(_WIN32)
    const char* given = std::getenv("MIREL_TEST_SOCKS5_PORT");
    // atoi gives 0 for text that is not a number, so an unset and an unreadable variable both
    // leave running_ false, and SetUp reports it.
    port_ = given ? std::atoi(given) : 0;
    running_ = port_ > 0;
#else
    port_ = freePort();
    const std::string portText = std::to_string(port_);
    const char* argv[] = {MICROSOCKS_PATH, "-i", "127.0.0.1", "-p", portText.c_str(), "-u", kUser, "-P", kPassword,
                          nullptr};
    // posix_spawn returns an error number instead of a pid. Setting pid_ to -1 on failure keeps
    // both running_ and the teardown from relying on a process that was not started.
    if (posix_spawn(&pid_, MICROSOCKS_PATH, nullptr, nullptr, const_cast<char**>(argv), environ) != 0) pid_ = -1;
    running_ = pid_ > 0;
#endif
    // The new process needs time before it listens. The sleeps add up to at most 500 * 10 ms = 5
    // s; if the port still refuses, the loop just ends and SetUp's second assertion fails.
    for (int i = 0; i < 500 && running_ && !accepts(port_); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  static void TearDownTestSuite() {
#if !defined(_WIN32)
    // The guard matters: kill with pid -1 would signal every process the user may signal. waitpid
    // then reaps the child, so it has exited before the next suite starts.
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
#endif
  }
  void SetUp() override {
    // The server is checked before the host is built, so a missing server shows up as such and not
    // as a failed check.
    ASSERT_TRUE(running_) << "microsocks did not start (Windows: run through run_with_microsocks.sh)";
    ASSERT_TRUE(accepts(port_)) << "microsocks does not listen";
    PluginFixture::SetUp();
    ASSERT_EQ(call("loadLibrary").value, Value("load success"));
  }

  Value check(const std::string& host, int port, const std::string& user, const std::string& pwd) {
    const auto reply = call("checkSocks5", Value(Map{{Value("host"), Value(host)},
                                                     {Value("port"), Value(static_cast<std::int32_t>(port))},
                                                     {Value("user"), Value(user)},
                                                     {Value("pwd"), Value(pwd)}}));
    // EXPECT and not ASSERT, because a fatal assertion can only be used in a function that returns
    // void.
    EXPECT_TRUE(reply.isSuccess());
    return reply.value;
  }

#if !defined(_WIN32)
  static inline pid_t pid_ = -1;
#endif
  static inline bool running_ = false;
  static inline int port_ = 0;
};

TEST_F(Socks5Test, RightCredentialsPassWithTheLibrarysText) {
  const Value reply = check("127.0.0.1", port_, kUser, kPassword);
  const auto* text = reply.get<std::string>();
  ASSERT_NE(text, nullptr);
  // What stands between "ok " and "ms" is not compared, so the text may differ from run to run.
  EXPECT_EQ(text->rfind("ok ", 0), 0u) << *text;
  EXPECT_EQ(text->substr(text->size() - 2), "ms");
  // Also by host name.
  EXPECT_NE(check("localhost", port_, kUser, kPassword), Value("check failed"));
}

struct FailingCase {
  const char* name;
  const char* user;
  const char* pwd;
  // When true, the test replaces the server's port with one that freePort has just released.
  bool closedPort;
};

// Names the case in test output instead of dumping its bytes.
void PrintTo(const FailingCase& c, std::ostream* os) { *os << c.name; }

class Socks5Failing : public Socks5Test, public ::testing::WithParamInterface<FailingCase> {};

TEST_P(Socks5Failing, AnswersCheckFailed) {
  const auto& c = GetParam();
  // The port is chosen while the test runs, not in the table of cases, to keep short the time in
  // which another process could take it.
  const int port = c.closedPort ? freePort() : port_;
  EXPECT_EQ(check("127.0.0.1", port, c.user, c.pwd), Value("check failed"));
}

// The wrongPassword, wrongUser and closedPort rows each change one thing from the working call, so
// that one thing must cause the failure. The last argument puts the name into the test's name, as
// in AnswersCheckFailed/wrongPassword, so names must be unique and free of spaces.
INSTANTIATE_TEST_SUITE_P(Endpoints, Socks5Failing,
                         ::testing::Values(FailingCase{"wrongPassword", kUser, "wrong", false},
                                           FailingCase{"wrongUser", "nobody", kPassword, false},
                                           FailingCase{"noCredentials", "", "", false},
                                           FailingCase{"closedPort", kUser, kPassword, true}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
