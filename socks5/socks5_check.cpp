/*
 * Finds out whether a SOCKS5 endpoint works by resolving its address, opening a TCP connection and
 * driving a Handshake over it until that finishes. Both public functions end in run, which turns
 * the budget into one absolute deadline that every socket wait shares. Addresses are tried in
 * order until one connects; from then on the outcome is final and no further address is tried.
 * Sockets are non-blocking, so the waiting happens in waitFor, and each connect, send and receive
 * is arranged around it.
 */
#include "socks5_check.h"

#include <algorithm>
#include "socks5_handshake.h"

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
#include <arpa/inet.h>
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

// Owns one socket, so that each `continue` and `return` in run closes it. Copying is deleted
// because two owners would close the same handle twice.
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

// Winsock must be started before the first socket call, getaddrinfo included; call_once lets
// concurrent checks share one start. Elsewhere there is nothing to do.
void ensureSockets() {
#if defined(_WIN32)
  static std::once_flag once;
  std::call_once(once, [] {
    WSADATA data;
    WSAStartup(MAKEWORD(2, 2), &data);
  });
#endif
}

// Whole milliseconds left, cut down and clamped at 0: 0.9 ms left gives 0. A negative value must
// not reach poll, which would take it as a wait without end.
int remainingMs(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left > 0 ? static_cast<int>(left) : 0;
}

// Waits for `events` on the socket until the deadline.
bool waitFor(SocketHandle s, short events, Clock::time_point deadline) {
  // The time left is computed anew each round, so a wait cut short by a signal goes on without
  // extending the deadline.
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
    // An error or hang-up on the socket also lands here; the caller's next socket call reports it.
    if (r > 0) return true;
  }
}

// In blocking mode connect would last as long as the system's own timeout, whatever the budget.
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
  // A pending connect makes the socket writable when it succeeds and when it fails, so SO_ERROR
  // has to tell the two apart.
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
    // send may take just part of the data: if it takes 6 of 10 bytes, the next round sends 4 from
    // offset 6.
    sent += static_cast<std::size_t>(n);
  }
  return true;
}

// Ends an attempt with `why`; the budget counts as run out when its deadline has passed.
Socks5CheckOutcome fail(std::string why, Clock::time_point start, Clock::time_point deadline) {
  Socks5CheckOutcome outcome{false, false, false, std::move(why)};
  const auto now = Clock::now();
  // The waits give up once less than a millisecond is left.
  outcome.timedOut = remainingMs(deadline) == 0;
  outcome.elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(now - start);
  return outcome;
}

// inet_pton returns 1 only for a dotted IPv4 address and writes it in network order, as the
// request carries it. Anything else, an IPv6 literal included, becomes a name; a non-empty name is
// what makes the handshake use the name form. The port must already be in range.
ConnectTarget connectTargetFor(const Socks5Target& wanted) {
  ConnectTarget target;
  target.port = static_cast<std::uint16_t>(wanted.port);
  in_addr v4{};
  if (inet_pton(AF_INET, wanted.host.c_str(), &v4) == 1) {
    std::memcpy(target.ipv4.data(), &v4, 4);
  } else {
    target.name = wanted.host;
  }
  return target;
}

// `wanted`: where CONNECT goes; none for the endpoint's own address.
Socks5CheckOutcome run(const std::string& host, int port, const std::string& user, const std::string& password,
                       const Socks5Target* wanted, std::chrono::milliseconds budget) {
  // Taken before the name lookup, whose time therefore counts in `elapsed` and reduces what is
  // left for connecting.
  const auto start = Clock::now();
  const auto deadline = start + budget;
  const auto failed = [&](std::string why) { return fail(std::move(why), start, deadline); };
  // The port is cut to 16 bits further down, where 70000 would turn into 4464.
  if (host.empty() || port <= 0 || port > 65535) return failed("no endpoint");
  if (user.size() > 255 || password.size() > 255) return failed("credentials too long");
  if (wanted && (wanted->host.empty() || wanted->port <= 0 || wanted->port > 65535)) return failed("no target");
  ensureSockets();

  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* found = nullptr;
  if (getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found) != 0 || !found) {
    return failed("cannot resolve");
  }
  // Frees the address list on every return below.
  std::unique_ptr<addrinfo, void (*)(addrinfo*)> addresses(found, freeaddrinfo);

  for (const addrinfo* a = found; a; a = a->ai_next) {
    if (a->ai_family != AF_INET && a->ai_family != AF_INET6) continue;
    Socket sock(socket(a->ai_family, a->ai_socktype, a->ai_protocol));
    if (sock.get() == kNoSocket || !setNonBlocking(sock.get())) continue;
    // The deadline is not restarted for the next address; time spent on this one is gone for the
    // rest.
    if (!connectWithin(sock.get(), a->ai_addr, static_cast<socklen_t>(a->ai_addrlen), deadline)) continue;
    const SocketHandle s = sock.get();

    ConnectTarget target;
    if (wanted) {
      target = connectTargetFor(*wanted);
    } else {
      // CONNECT to the endpoint's own address and port: reachable whenever the endpoint is.
      target.port = static_cast<std::uint16_t>(port);
      if (a->ai_family == AF_INET) {
        std::memcpy(target.ipv4.data(), &reinterpret_cast<const sockaddr_in*>(a->ai_addr)->sin_addr, 4);
      } else {
        char text[INET6_ADDRSTRLEN] = {};
        inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(a->ai_addr)->sin6_addr, text, sizeof(text));
        target.name = text;  // sent as a name: the handshake speaks IPv4 and names only
      }
    }
    // Made per connection, since it holds the progress of a single exchange.
    Handshake handshake(user, password, target);
    auto toSend = handshake.start();
    // Nothing to send means that the handshake refused its input, for example a target name over
    // 255 bytes.
    if (toSend.empty()) return failed(handshake.why());
    for (;;) {
      // With an answer that arrived in part, toSend is empty and this returns at once.
      if (!sendAll(s, toSend, deadline)) return failed("send failed");
      // feed appends to toSend, so bytes left in it would go out twice.
      toSend.clear();
      std::uint8_t buffer[300];
      // Reads no more than the current answer still lacks, so feed takes all of it and `consumed`
      // needs no look. The longest answer is 5 + 255 + 2 = 262 bytes, which fits the buffer.
      const std::size_t want = std::min(handshake.wanted(), sizeof(buffer));
      if (!waitFor(s, POLLIN, deadline)) return failed("no answer");
      const auto n = recv(s, reinterpret_cast<char*>(buffer), static_cast<int>(want), 0);
      if (n <= 0) return failed("closed during the handshake");
      std::size_t consumed = 0;
      const auto status = handshake.feed(buffer, static_cast<std::size_t>(n), toSend, consumed);
      // Also reached when the endpoint demands credentials and none were given.
      if (status == Handshake::Status::unauthorized) {
        auto outcome = failed(handshake.why());
        outcome.credentialsRefused = true;
        return outcome;
      }
      if (status == Handshake::Status::failed) {
        auto outcome = failed(handshake.why());
        // Tells a refused CONNECT from a failure before it; also true when the endpoint asked for
        // no credentials.
        outcome.authenticated = handshake.authenticated();
        return outcome;
      }
      if (status == Handshake::Status::done) break;
    }
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
    Socks5CheckOutcome outcome{true, false, true, "ok " + std::to_string(ms.count()) + "ms"};
    outcome.elapsed = ms;
    return outcome;
  }
  // Reached only when no address gave a connection, as a connected one returns inside the loop.
  return failed("cannot connect");
}

}  // namespace

Socks5CheckOutcome checkSocks5(const std::string& host, int port, const std::string& user,
                               const std::string& password, std::chrono::milliseconds budget) {
  return run(host, port, user, password, nullptr, budget);
}

Socks5CheckOutcome probeSocks5(const std::string& host, int port, const std::string& user,
                               const std::string& password, const Socks5Target& target,
                               std::chrono::milliseconds budget) {
  // run uses the pointer during the call only, so the caller's target need not outlive it.
  return run(host, port, user, password, &target, budget);
}

}  // namespace socks5
