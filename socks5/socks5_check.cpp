#include "socks5_check.h"

#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

#if defined(_WIN32)
#include <winsock2.h>
#include <ws2tcpip.h>
using SocketHandle = SOCKET;
constexpr SocketHandle kNoSocket = INVALID_SOCKET;
#else
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <cerrno>
using SocketHandle = int;
constexpr SocketHandle kNoSocket = -1;
#endif

namespace socks5 {
namespace {

using Clock = std::chrono::steady_clock;

class Socket {
 public:
  explicit Socket(SocketHandle s) : s_(s) {}
  ~Socket() {
    if (s_ == kNoSocket) return;
#if defined(_WIN32)
    closesocket(s_);
#else
    close(s_);
#endif
  }
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  [[nodiscard]] SocketHandle get() const { return s_; }

 private:
  SocketHandle s_;
};

void ensureSockets() {
#if defined(_WIN32)
  static std::once_flag once;
  std::call_once(once, [] {
    WSADATA data;
    WSAStartup(MAKEWORD(2, 2), &data);
  });
#endif
}

int remainingMs(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left > 0 ? static_cast<int>(left) : 0;
}

// Waits for `events` on the socket until the deadline.
bool waitFor(SocketHandle s, short events, Clock::time_point deadline) {
  for (;;) {
    const int ms = remainingMs(deadline);
    if (ms == 0) return false;
#if defined(_WIN32)
    WSAPOLLFD p{s, events, 0};
    const int r = WSAPoll(&p, 1, ms);
#else
    pollfd p{s, events, 0};
    const int r = poll(&p, 1, ms);
    if (r < 0 && errno == EINTR) continue;
#endif
    if (r < 0) return false;
    if (r > 0) return true;
  }
}

bool setNonBlocking(SocketHandle s) {
#if defined(_WIN32)
  u_long on = 1;
  return ioctlsocket(s, FIONBIO, &on) == 0;
#else
  const int flags = fcntl(s, F_GETFL, 0);
  return flags >= 0 && fcntl(s, F_SETFL, flags | O_NONBLOCK) == 0;
#endif
}

bool connectWithin(SocketHandle s, const sockaddr* addr, socklen_t len, Clock::time_point deadline) {
  if (connect(s, addr, len) == 0) return true;
#if defined(_WIN32)
  if (WSAGetLastError() != WSAEWOULDBLOCK) return false;
#else
  if (errno != EINPROGRESS) return false;
#endif
  if (!waitFor(s, POLLOUT, deadline)) return false;
  int error = 0;
  socklen_t size = sizeof(error);
  if (getsockopt(s, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&error), &size) != 0) return false;
  return error == 0;
}

bool sendAll(SocketHandle s, const std::vector<std::uint8_t>& data, Clock::time_point deadline) {
  std::size_t sent = 0;
  while (sent < data.size()) {
    if (!waitFor(s, POLLOUT, deadline)) return false;
    const auto n = send(s, reinterpret_cast<const char*>(data.data() + sent), static_cast<int>(data.size() - sent), 0);
    if (n <= 0) return false;
    sent += static_cast<std::size_t>(n);
  }
  return true;
}

bool recvExactly(SocketHandle s, std::uint8_t* out, std::size_t size, Clock::time_point deadline) {
  std::size_t got = 0;
  while (got < size) {
    if (!waitFor(s, POLLIN, deadline)) return false;
    const auto n = recv(s, reinterpret_cast<char*>(out + got), static_cast<int>(size - got), 0);
    if (n <= 0) return false;
    got += static_cast<std::size_t>(n);
  }
  return true;
}

Socks5CheckOutcome fail(std::string why) { return Socks5CheckOutcome{false, false, std::move(why)}; }

}  // namespace

Socks5CheckOutcome checkSocks5(const std::string& host, int port, const std::string& user,
                               const std::string& password, std::chrono::milliseconds budget) {
  const auto start = Clock::now();
  const auto deadline = start + budget;
  if (host.empty() || port <= 0 || port > 65535) return fail("no endpoint");
  if (user.size() > 255 || password.size() > 255) return fail("credentials too long");
  ensureSockets();

  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* found = nullptr;
  if (getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found) != 0 || !found) {
    return fail("cannot resolve");
  }
  std::unique_ptr<addrinfo, void (*)(addrinfo*)> addresses(found, freeaddrinfo);

  for (const addrinfo* a = found; a; a = a->ai_next) {
    if (a->ai_family != AF_INET && a->ai_family != AF_INET6) continue;
    Socket sock(socket(a->ai_family, a->ai_socktype, a->ai_protocol));
    if (sock.get() == kNoSocket || !setNonBlocking(sock.get())) continue;
    if (!connectWithin(sock.get(), a->ai_addr, static_cast<socklen_t>(a->ai_addrlen), deadline)) continue;
    const SocketHandle s = sock.get();

    const bool withCredentials = !user.empty() || !password.empty();
    std::vector<std::uint8_t> greeting = withCredentials ? std::vector<std::uint8_t>{5, 2, 0x00, 0x02}
                                                         : std::vector<std::uint8_t>{5, 1, 0x00};
    std::uint8_t choice[2];
    if (!sendAll(s, greeting, deadline) || !recvExactly(s, choice, 2, deadline)) return fail("no greeting");
    if (choice[0] != 5) return fail("not a SOCKS5 server");
    if (choice[1] == 0x02) {
      if (!withCredentials) return Socks5CheckOutcome{false, true, "credentials required"};
      std::vector<std::uint8_t> auth{1, static_cast<std::uint8_t>(user.size())};
      auth.insert(auth.end(), user.begin(), user.end());
      auth.push_back(static_cast<std::uint8_t>(password.size()));
      auth.insert(auth.end(), password.begin(), password.end());
      std::uint8_t status[2];
      if (!sendAll(s, auth, deadline) || !recvExactly(s, status, 2, deadline)) return fail("no auth answer");
      if (status[1] != 0) return Socks5CheckOutcome{false, true, "credentials refused"};
    } else if (choice[1] != 0x00) {
      return fail("no acceptable method");
    }

    // CONNECT to the endpoint's own address and port.
    std::vector<std::uint8_t> request{5, 1, 0};
    if (a->ai_family == AF_INET) {
      const auto* in = reinterpret_cast<const sockaddr_in*>(a->ai_addr);
      request.push_back(1);
      const auto* b = reinterpret_cast<const std::uint8_t*>(&in->sin_addr);
      request.insert(request.end(), b, b + 4);
    } else {
      const auto* in6 = reinterpret_cast<const sockaddr_in6*>(a->ai_addr);
      request.push_back(4);
      const auto* b = reinterpret_cast<const std::uint8_t*>(&in6->sin6_addr);
      request.insert(request.end(), b, b + 16);
    }
    request.push_back(static_cast<std::uint8_t>(port >> 8));
    request.push_back(static_cast<std::uint8_t>(port & 0xFF));
    std::uint8_t head[4];
    if (!sendAll(s, request, deadline) || !recvExactly(s, head, 4, deadline)) return fail("no connect answer");
    if (head[0] != 5 || head[1] != 0) return fail("connect refused");
    std::size_t rest = 0;
    if (head[3] == 1) {
      rest = 4 + 2;
    } else if (head[3] == 4) {
      rest = 16 + 2;
    } else if (head[3] == 3) {
      std::uint8_t len = 0;
      if (!recvExactly(s, &len, 1, deadline)) return fail("short connect answer");
      rest = len + 2u;
    } else {
      return fail("bad connect answer");
    }
    std::uint8_t bound[258];
    if (!recvExactly(s, bound, rest, deadline)) return fail("short connect answer");
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
    return Socks5CheckOutcome{true, false, "ok " + std::to_string(ms) + "ms"};
  }
  return fail("cannot connect");
}

}  // namespace socks5
