#pragma once
// Test helper: a real SOCKS5 server (microsocks) with a user name and password on a free
// loopback port, and a listener that never answers. On Linux the helper starts microsocks
// itself; a Windows test under Wine is given the port of one that a wrapper script started
// on the Linux side (MIREL_TEST_SOCKS5_PORT).
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <thread>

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

namespace socks5::testing {

#if defined(_WIN32)
using Sock = SOCKET;
inline void closeSock(Sock s) { closesocket(s); }
#else
using Sock = int;
inline void closeSock(Sock s) { close(s); }
#endif

inline void ensureSockets() {
#if defined(_WIN32)
  static const bool started = [] {
    WSADATA data;
    return WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }();
  (void)started;
#endif
}

inline sockaddr_in loopback(int port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return addr;
}

// A listening socket on a free loopback port; it completes connections and never answers.
class SilentListener {
 public:
  SilentListener() {
    ensureSockets();
    s_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr = loopback(0);
    bind(s_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
    listen(s_, 8);
    socklen_t len = sizeof(addr);
    getsockname(s_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
  }
  ~SilentListener() { closeSock(s_); }
  SilentListener(const SilentListener&) = delete;
  SilentListener& operator=(const SilentListener&) = delete;
  [[nodiscard]] int port() const { return port_; }
  [[nodiscard]] Sock handle() const { return s_; }

 private:
  Sock s_;
  int port_ = 0;
};

// A loopback port that nobody listens on right now.
inline int freePort() {
  ensureSockets();
  const Sock s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr = loopback(0);
  bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
  socklen_t len = sizeof(addr);
  getsockname(s, reinterpret_cast<sockaddr*>(&addr), &len);
  closeSock(s);
  return ntohs(addr.sin_port);
}

inline bool accepts(int port) {
  ensureSockets();
  const Sock s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr = loopback(port);
  const bool ok = connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0;
  closeSock(s);
  return ok;
}

class MicrosocksServer {
 public:
  // `program` is microsocks' path (unused on Windows, where the wrapper started it); `port`
  // brings a server back on the port of one that has gone (0: a free one).
  MicrosocksServer(const std::string& program, const std::string& user, const std::string& password, int port = 0) {
#if defined(_WIN32)
    (void)program, (void)user, (void)password, (void)port;
    const char* given = std::getenv("MIREL_TEST_SOCKS5_PORT");
    port_ = given ? std::atoi(given) : 0;
#else
    port_ = port > 0 ? port : freePort();
    const std::string portText = std::to_string(port_);
    const char* argv[] = {program.c_str(), "-i", "127.0.0.1", "-p", portText.c_str(), "-u", user.c_str(),
                          "-P", password.c_str(), nullptr};
    if (posix_spawn(&pid_, program.c_str(), nullptr, nullptr, const_cast<char**>(argv), environ) != 0) {
      pid_ = -1;
      port_ = 0;
    }
#endif
    for (int i = 0; i < 500 && port_ > 0 && !accepts(port_); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  ~MicrosocksServer() {
#if !defined(_WIN32)
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
#endif
  }
  MicrosocksServer(const MicrosocksServer&) = delete;
  MicrosocksServer& operator=(const MicrosocksServer&) = delete;

  [[nodiscard]] int port() const { return port_; }
  [[nodiscard]] bool running() const { return port_ > 0 && accepts(port_); }

 private:
  int port_ = 0;
#if !defined(_WIN32)
  pid_t pid_ = -1;
#endif
};

}  // namespace socks5::testing
