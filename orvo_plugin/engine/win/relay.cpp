/*
 * A single-threaded poll loop takes each accepted connection through resolving, connecting,
 * handshaking and relaying, skipping the states its route does not need. listen() has to succeed
 * before run(), because it opens the listener and the wake-up socket that the loop polls. Each
 * round rebuilds the poll set from the connections' event masks, dispatches what came in and then
 * refuses connections past their deadline. finish() closes a connection's sockets but only parks
 * the object in dead_, so the pointers gathered for the round stay valid until it is over.
 */
#include "win/relay.h"

#include <array>
#include <atomic>
#include <cstring>
#include <list>
#include <random>
#include <vector>

#include "dns.h"
#include "socks5_handshake.h"
#include "stream_relay.h"

#if defined(_WIN32)
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <cerrno>
#endif

namespace orvo_engine::win {
namespace {

using Clock = std::chrono::steady_clock;
// Starts afresh once a direct name is resolved, so such a connection may spend up to 5 + 10 = 15
// seconds opening before the loop refuses it.
constexpr auto kOpenTimeout = std::chrono::seconds(10);    // connect + SOCKS handshake
constexpr auto kResolveTimeout = std::chrono::seconds(5);  // the real address of a direct name

#if defined(_WIN32)
constexpr SocketHandle kNoSocket = INVALID_SOCKET;
using PollEntry = WSAPOLLFD;
void closeSocket(SocketHandle s) { closesocket(s); }
int lastError() { return WSAGetLastError(); }
bool wouldBlock(int e) { return e == WSAEWOULDBLOCK; }
bool connectPending(int e) { return e == WSAEWOULDBLOCK || e == WSAEINPROGRESS; }
bool setNonBlocking(SocketHandle s) {
  u_long on = 1;
  return ioctlsocket(s, FIONBIO, &on) == 0;
}
int pollSockets(PollEntry* entries, std::size_t n, int timeoutMs) {
  return WSAPoll(entries, static_cast<ULONG>(n), timeoutMs);
}
constexpr int kSendFlags = 0;
constexpr int kShutWrite = SD_SEND;
using IoSize = int;
#else
constexpr SocketHandle kNoSocket = -1;
using PollEntry = pollfd;
void closeSocket(SocketHandle s) { close(s); }
int lastError() { return errno; }
// EINTR counts as "try again": an interrupted poll or read is repeated in a later round instead of
// ending the loop or the connection.
bool wouldBlock(int e) { return e == EAGAIN || e == EWOULDBLOCK || e == EINTR; }
bool connectPending(int e) { return e == EINPROGRESS; }
bool setNonBlocking(SocketHandle s) { return fcntl(s, F_SETFL, fcntl(s, F_GETFL) | O_NONBLOCK) == 0; }
int pollSockets(PollEntry* entries, std::size_t n, int timeoutMs) {
  return poll(entries, static_cast<nfds_t>(n), timeoutMs);
}
// Without this flag, sending to a peer that has already closed would raise SIGPIPE, which by
// default ends the whole process.
constexpr int kSendFlags = MSG_NOSIGNAL;
constexpr int kShutWrite = SHUT_WR;
using IoSize = ssize_t;
#endif

// Owns one socket. The move operations rule out copying and leave kNoSocket behind, so a handle is
// closed by one owner only.
class Sock {
 public:
  Sock() = default;
  explicit Sock(SocketHandle s) : s_(s) {}
  ~Sock() { reset(); }
  Sock(Sock&& o) noexcept : s_(o.s_) { o.s_ = kNoSocket; }
  Sock& operator=(Sock&& o) noexcept {
    if (this != &o) {
      reset();
      s_ = o.s_;
      o.s_ = kNoSocket;
    }
    return *this;
  }
  void reset() {
    if (s_ != kNoSocket) closeSocket(s_);
    s_ = kNoSocket;
  }
  // Closes with a reset: the application sees the refusal at once.
  void abort() {
    if (s_ == kNoSocket) return;
    // Linger switched on with zero seconds makes the close discard unsent data and send RST in
    // place of the usual FIN.
    linger hard{1, 0};
    setsockopt(s_, SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&hard), sizeof(hard));
    reset();
  }
  [[nodiscard]] SocketHandle get() const { return s_; }
  [[nodiscard]] bool valid() const { return s_ != kNoSocket; }

 private:
  SocketHandle s_ = kNoSocket;
};

sockaddr_in socketAddress(Ipv4 address, std::uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(address);
  a.sin_port = htons(port);
  return a;
}


}  // namespace

// The connection lists belong to the thread inside run(). Calls from other threads keep to the
// atomics and, for stop(), to the wake-up socket and its address, which listen() has set
// beforehand.
class Relay::Impl {
 public:
  Impl(EngineConfig config, RelayHooks hooks)
      : config_(std::move(config)), hooks_(std::move(hooks)), random_(std::random_device{}()) {}

  std::string listen(Ipv4 address) {
    listener_ = Sock(socket(AF_INET, SOCK_STREAM, IPPROTO_TCP));
    if (!listener_.valid() || !setNonBlocking(listener_.get())) return "cannot open the engine's listener";
    sockaddr_in local = socketAddress(address, 0);
    if (bind(listener_.get(), reinterpret_cast<sockaddr*>(&local), sizeof(local)) != 0 ||
        ::listen(listener_.get(), SOMAXCONN) != 0) {
      return "cannot listen on the adapter's address (error " + std::to_string(lastError()) + ")";
    }
    // The bind asked for port 0, so the port actually chosen has to be read back before port() can
    // report it.
    socklen_t length = sizeof(local);
    getsockname(listener_.get(), reinterpret_cast<sockaddr*>(&local), &length);
    port_ = ntohs(local.sin_port);
    // The wake-up socket: a datagram to itself ends the wait of the loop.
    wake_ = Sock(socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP));
    sockaddr_in loop = socketAddress(0x7F000001u, 0);
    if (!wake_.valid() || bind(wake_.get(), reinterpret_cast<sockaddr*>(&loop), sizeof(loop)) != 0) {
      return "cannot open the engine's wake-up socket";
    }
    length = sizeof(loop);
    getsockname(wake_.get(), reinterpret_cast<sockaddr*>(&loop), &length);
    wakeAddress_ = loop;
    // drainWake() reads until recv() fails; on a blocking socket that last read would hang the
    // loop.
    setNonBlocking(wake_.get());
    return {};
  }

  std::uint16_t port() const { return port_; }
  std::size_t connections() const { return count_.load(); }

  void stop() {
    // The flag goes up before the datagram is sent, so a loop woken by it finds the flag set.
    // Should the datagram get lost, the poll timeout still brings the loop back within half a
    // second.
    stopping_ = true;
    if (wake_.valid()) {
      const char byte = 0;
      sendto(wake_.get(), &byte, 1, 0, reinterpret_cast<const sockaddr*>(&wakeAddress_), sizeof(wakeAddress_));
    }
  }

  void run() {
    std::vector<PollEntry> entries;
    // Runs parallel to entries, index by index. The first two have no connection: there 0 stands
    // for the wake-up socket and 1 for the listener.
    std::vector<std::pair<Connection*, int>> owners;  // per entry: connection, 0 client / 1 upstream / 2 dns
    auto lastTick = Clock::now();
    while (!stopping_) {
      entries.clear();
      owners.clear();
      entries.push_back(entry(wake_.get(), POLLIN));
      owners.emplace_back(nullptr, 0);
      entries.push_back(entry(listener_.get(), POLLIN));
      owners.emplace_back(nullptr, 1);
      for (auto& c : connections_) {
        if (c->clientEvents) {
          entries.push_back(entry(c->client.get(), c->clientEvents));
          owners.emplace_back(c.get(), 0);
        }
        if (c->upstream.valid() && c->upstreamEvents) {
          entries.push_back(entry(c->upstream.get(), c->upstreamEvents));
          owners.emplace_back(c.get(), 1);
        }
        if (c->dns.valid()) {
          entries.push_back(entry(c->dns.get(), POLLIN));
          owners.emplace_back(c.get(), 2);
        }
      }
      // The 500 ms limit lets deadlines and the tick be served while every socket is silent.
      const int n = pollSockets(entries.data(), entries.size(), 500);
      if (n < 0) {
        if (wouldBlock(lastError())) continue;
        break;
      }
      // Connections accepted during this pass join connections_ but not entries, so their own
      // events are first seen in the next round.
      for (std::size_t i = 0; i < entries.size() && !stopping_; ++i) {
        const auto revents = entries[i].revents;
        if (!revents) continue;
        Connection* c = owners[i].first;
        if (!c) {
          if (owners[i].second == 0) drainWake();
          else acceptAll();
          continue;
        }
        if (!c->client.valid()) continue;  // finished earlier in this round
        onEvent(*c, owners[i].second, revents);
      }
      // Freed only here, since owners held raw pointers to these connections throughout the pass
      // above.
      dead_.clear();
      const auto now = Clock::now();
      for (auto it = connections_.begin(); it != connections_.end();) {
        // The iterator advances first: after the splice it would go on through dead_ instead of
        // connections_.
        Connection& c = **it++;  // finish() moves it out of the list
        if (c.state != State::relaying && now > c.deadline) finish(c, true);
      }
      dead_.clear();
      if (now - lastTick >= std::chrono::seconds(1)) {
        lastTick = now;
        if (hooks_.tick) hooks_.tick();
      }
    }
    // What is still open is closed by the Sock members' destructors; finish() does not run, so the
    // released hook is not called for these.
    connections_.clear();
    count_ = 0;
  }

 private:
  enum class State { resolving, connecting, handshaking, relaying };
  struct Connection {
    Sock client, upstream, dns;
    // Poll masks for the next round, set by the state steps; a socket whose mask is zero is left
    // out of the poll set.
    short clientEvents = 0, upstreamEvents = 0;
    std::uint16_t natPort = 0;
    State state = State::connecting;
    Clock::time_point deadline;
    FlowTarget target;
    std::uint16_t dnsId = 0;
    std::optional<socks5::Handshake> handshake;
    std::vector<std::uint8_t> pending;
    std::unique_ptr<relay::Buffer> up, down;  // client → line, line → client
    bool clientEof = false, upstreamEof = false, upShut = false, downShut = false;
    // The connection's own place in connections_. List iterators survive a splice, so finish() can
    // move the node without searching for it.
    std::list<std::unique_ptr<Connection>>::iterator self;
  };

  static PollEntry entry(SocketHandle s, short events) {
    PollEntry e{};
    e.fd = s;
    e.events = events;
    return e;
  }

  void drainWake() {
    char bytes[16];
    while (recv(wake_.get(), bytes, sizeof(bytes), 0) > 0) {
    }
  }

  // Takes everything waiting in the backlog; the listener is non-blocking, so the accept() that
  // finds nothing fails and ends the loop.
  void acceptAll() {
    for (;;) {
      sockaddr_in peer{};
      socklen_t length = sizeof(peer);
      Sock client(accept(listener_.get(), reinterpret_cast<sockaddr*>(&peer), &length));
      if (!client.valid()) return;
      setNonBlocking(client.get());
      // The router rewrote the packet's source to the peer address and a NAT port, so this port
      // identifies the flow, both for the accepted hook and later for the released one.
      const std::uint16_t natPort = ntohs(peer.sin_port);
      const auto target = hooks_.accepted ? hooks_.accepted(ntohl(peer.sin_addr.s_addr), natPort) : std::nullopt;
      if (!target) {
        client.abort();
        continue;
      }
      auto c = std::make_unique<Connection>();
      c->client = std::move(client);
      c->natPort = natPort;
      c->target = *target;
      connections_.push_back(std::move(c));
      // The count and self must both be in place before openWayOut(), which may call finish() at
      // once: that lowers the count and splices through self.
      ++count_;
      Connection& conn = *connections_.back();
      conn.self = std::prev(connections_.end());
      openWayOut(conn);
    }
  }

  Sock outboundSocket(int type, int protocol) {
    Sock s(socket(AF_INET, type, protocol));
    if (!s.valid() || !setNonBlocking(s.get())) return Sock();
    // The hook has to run before any connect() or send(), or the relay's own traffic could be
    // routed into the adapter again. On refusal the socket closes itself and the caller gets an
    // empty Sock.
    if (hooks_.prepareOutbound && !hooks_.prepareOutbound(s.get())) return Sock();
    return s;
  }

  // Picks one of three ways: a SOCKS server, given the name or the address; a direct connection to
  // a known address; or a DNS lookup first, for a direct name.
  void openWayOut(Connection& c) {
    c.deadline = Clock::now() + kOpenTimeout;
    // Nowhere (0.0.0.0 means this machine to most servers): refused, never asked for.
    if (c.target.name.empty() && c.target.address == 0) return finish(c, true);
    const Outbound& out = route(config_, c.target.name, c.target.address);
    if (out.kind == Outbound::Kind::socks) {
      socks5::ConnectTarget target;
      target.name = c.target.name;
      target.port = c.target.port;
      // The handshake takes the address as bytes in network order: 0x0A000001 has to arrive as 10,
      // 0, 0, 1 whatever the machine's byte order.
      const std::uint32_t be = htonl(c.target.address);
      std::memcpy(target.ipv4.data(), &be, 4);
      c.handshake.emplace(out.username, out.password, target);
      c.pending = c.handshake->start();
      // An empty first message means that the handshake cannot be started, so the connection is
      // refused before a socket is opened.
      if (c.pending.empty()) return finish(c, true);
      return connectUpstream(c, out.address, out.port);
    }
    if (c.target.name.empty()) return connectUpstream(c, c.target.address, c.target.port);
    resolve(c);
  }

  // Sends one query to the first configured server and does not repeat it; if no usable answer
  // comes, the deadline refuses the connection.
  void resolve(Connection& c) {
    if (config_.dnsServers.empty()) return finish(c, true);
    c.state = State::resolving;
    c.deadline = Clock::now() + kResolveTimeout;
    c.dnsId = static_cast<std::uint16_t>(random_());
    const auto query = dnsQueryFor(c.target.name, c.dnsId);
    c.dns = outboundSocket(SOCK_DGRAM, IPPROTO_UDP);
    sockaddr_in server = socketAddress(config_.dnsServers.front(), hooks_.dnsPort);
    // Connecting the UDP socket fixes its peer, so recv() delivers only datagrams from that
    // server's address and port.
    if (query.empty() || !c.dns.valid() ||
        connect(c.dns.get(), reinterpret_cast<sockaddr*>(&server), sizeof(server)) != 0 ||
        send(c.dns.get(), reinterpret_cast<const char*>(query.data()), static_cast<int>(query.size()), 0) < 0) {
      return finish(c, true);
    }
    c.clientEvents = 0;
  }

  void connectUpstream(Connection& c, Ipv4 address, std::uint16_t port) {
    // Fake addresses mean something only inside the tunnel, so one that comes from a DNS answer or
    // the configuration cannot be reached from here.
    if (address == 0 || FakeIpPool::isFake(address)) return finish(c, true);
    c.upstream = outboundSocket(SOCK_STREAM, IPPROTO_TCP);
    if (!c.upstream.valid()) return finish(c, true);
    const int on = 1;
    setsockopt(c.upstream.get(), IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&on), sizeof(on));
    setsockopt(c.upstream.get(), SOL_SOCKET, SO_KEEPALIVE, reinterpret_cast<const char*>(&on), sizeof(on));
    setsockopt(c.client.get(), IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&on), sizeof(on));
    sockaddr_in to = socketAddress(address, port);
    // A connect() that succeeds at once takes the same path as a pending one: the next poll
    // reports the socket writable and onEvent() carries on from there.
    if (connect(c.upstream.get(), reinterpret_cast<sockaddr*>(&to), sizeof(to)) != 0 && !connectPending(lastError())) {
      return finish(c, true);
    }
    c.state = State::connecting;
    c.upstreamEvents = POLLOUT;
    // The application's side is not read until the way out is open; a hang-up still shows.
    c.clientEvents = 0;
  }

  // Until relaying starts, each state follows one socket, the DNS socket while resolving and the
  // upstream one after that; events from the others are ignored.
  void onEvent(Connection& c, int which, short revents) {
    switch (c.state) {
      case State::resolving: {
        if (which != 2) return;
        std::uint8_t answer[1500];
        const IoSize n = recv(c.dns.get(), reinterpret_cast<char*>(answer), sizeof(answer), 0);
        if (n < 0 && wouldBlock(lastError())) return;
        const auto address = n > 0 ? firstAddressInResponse(answer, static_cast<std::size_t>(n), c.dnsId) : std::nullopt;
        // With dnsId 0x1234, an answer starting 0x12 0x34 gives 4660 and is ours, so lacking an
        // address it leads to refusal. Another id keeps the wait going. A read error or a datagram
        // under two bytes is refused too.
        if (n >= 2 && !address && c.dnsId != (answer[0] << 8 | answer[1])) return;  // not ours: keep waiting
        c.dns.reset();
        if (!address) return finish(c, true);
        c.deadline = Clock::now() + kOpenTimeout;
        return connectUpstream(c, *address, c.target.port);
      }
      case State::connecting: {
        if (which != 1) return;
        int error = 0;
        socklen_t size = sizeof(error);
        // A non-blocking connect leaves its result in SO_ERROR; being writable alone does not
        // prove that it succeeded.
        getsockopt(c.upstream.get(), SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&error), &size);
        if (error != 0 || (revents & (POLLERR | POLLHUP | POLLNVAL))) return finish(c, true);
        if (!(revents & POLLOUT)) return;
        if (c.handshake) {
          c.state = State::handshaking;
          return handshake(c);
        }
        return startRelay(c, nullptr, 0);
      }
      case State::handshaking:
        if (which != 1) return;
        return handshake(c);
      case State::relaying: return pump(c);
    }
  }

  // The platform's side of the shared connection steps.
  struct SocketIo {
    static long receive(SocketHandle s, std::uint8_t* data, std::size_t size) {
      return static_cast<long>(recv(s, reinterpret_cast<char*>(data), static_cast<int>(size), 0));
    }
    static long transmit(SocketHandle s, const std::uint8_t* data, std::size_t size) {
      return static_cast<long>(send(s, reinterpret_cast<const char*>(data), static_cast<int>(size), kSendFlags));
    }
    // Reads the thread's last socket error, so it must be asked straight after the failed call,
    // before another one overwrites it.
    static bool blocked() { return wouldBlock(lastError()); }
    static void shutWrite(SocketHandle s) { shutdown(s, kShutWrite); }
  };
  using Streams = relay::Streams<SocketIo>;

  // Turns the outcome of a shared step into action. After refuse or close the connection already
  // sits in dead_, so its masks are left alone.
  void apply(Connection& c, const relay::Step& step) {
    switch (step.outcome) {
      case relay::Step::Outcome::refuse: return finish(c, true);
      case relay::Step::Outcome::close: return finish(c, false);
      case relay::Step::Outcome::wait: break;
    }
    const relay::Interest& w = step.interest;
    // Both masks are replaced as a whole: clientIn and upstreamOut alone give POLLIN on the client
    // and POLLOUT on the upstream socket.
    c.clientEvents = static_cast<short>((w.clientIn ? POLLIN : 0) | (w.clientOut ? POLLOUT : 0));
    c.upstreamEvents = static_cast<short>((w.upstreamIn ? POLLIN : 0) | (w.upstreamOut ? POLLOUT : 0));
  }

  // The callback that marks the connection as open; from then on the loop no longer applies the
  // deadline. It holds c by reference and must not outlive it.
  static auto relaying(Connection& c) {
    return [&c] { c.state = State::relaying; };
  }
  void handshake(Connection& c) { apply(c, Streams::handshake(c, relaying(c))); }
  void startRelay(Connection& c, const std::uint8_t* early, std::size_t size) {
    apply(c, Streams::start(c, early, size, relaying(c)));
  }
  void pump(Connection& c) { apply(c, Streams::pump(c)); }

  // Ends a connection; `refuse` resets the application's side (the way out failed).
  void finish(Connection& c, bool refuse) {
    // A valid client socket doubles as the sign of life: a second call returns here, so the hook,
    // the count and the splice happen once per connection.
    if (!c.client.valid()) return;
    if (refuse) {
      c.client.abort();
    } else {
      c.client.reset();
    }
    c.upstream.reset();
    c.dns.reset();
    if (hooks_.released) hooks_.released(c.natPort);
    --count_;
    // Moves the node without destroying it, because callers up the stack may still hold a
    // reference to c.
    dead_.splice(dead_.end(), connections_, c.self);
  }

  EngineConfig config_;
  RelayHooks hooks_;
  std::minstd_rand random_;
  Sock listener_, wake_;
  sockaddr_in wakeAddress_{};
  std::uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<std::size_t> count_{0};
  std::list<std::unique_ptr<Connection>> connections_;
  std::list<std::unique_ptr<Connection>> dead_;
};

Relay::Relay(EngineConfig config, RelayHooks hooks) : impl_(std::make_unique<Impl>(std::move(config), std::move(hooks))) {}
// Defined here because unique_ptr needs the complete Impl to delete it, and the header only
// declares that class.
Relay::~Relay() = default;
std::string Relay::listen(Ipv4 address) { return impl_->listen(address); }
std::uint16_t Relay::port() const { return impl_->port(); }
void Relay::run() { impl_->run(); }
void Relay::stop() { impl_->stop(); }
std::size_t Relay::connections() const { return impl_->connections(); }

}  // namespace orvo_engine::win
