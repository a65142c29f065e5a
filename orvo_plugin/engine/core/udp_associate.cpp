// UDP from the device other than DNS: per application socket and way out, a session that
// carries it through the line's UDP ASSOCIATE (the datagrams wrapped in SOCKS5's header) or
// directly; refused inside the device at once (ICMP port unreachable) where it cannot go, so
// that a program (QUIC) falls back to TCP and nothing leaves around the line.
#include <algorithm>
#include <cctype>

#include "core_impl.h"
#include "socks_udp.h"

namespace orvo_engine::core {
namespace {

std::string lowerCase(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

}  // namespace

void TunnelCore::Impl::refuseUdp(const PacketView& p) { writePacket(icmpPortUnreachable(p)); }

void TunnelCore::Impl::carryUdp(const PacketView& p, Clock::time_point now) {
  if (insideDevice(p.destination)) return;
  std::string name;
  Ipv4 destination = p.destination;
  if (FakeIpPool::isFake(destination)) {
    const std::string* known = fakeIps_.nameOf(destination);
    if (!known) return refuseUdp(p);
    name = *known;
    fakeIps_.touch(destination, now);  // the name keeps its address while datagrams go to it
    destination = 0;
  }
  const Outbound& out = route(config_, name, destination);
  const std::size_t index = outboundIndex(out);
  const bool direct = out.kind != Outbound::Kind::socks;
  // Direct UDP goes by address only (a name would need a lookup first); a line that does not
  // offer UDP ASSOCIATE carries none: nothing leaves around the line.
  if ((direct && !name.empty()) || (!direct && udpRefused_[index])) return refuseUdp(p);
  UdpSession* s = udpSession(p, index, direct, now);
  if (!s) return refuseUdp(p);
  usedUdp(*s, now);
  const bool known = std::any_of(s->peers.begin(), s->peers.end(), [&](const UdpSession::Peer& peer) {
    return peer.shown == p.destination && peer.port == p.destinationPort;
  });
  if (!known) {
    if (s->peers.size() >= kUdpPeersKept) s->peers.erase(s->peers.begin());
    s->peers.push_back({p.destination, p.destinationPort, !name.empty()});
  }
  if (direct) {
    (void)net::transmitTo(s->relay.get(), p.payload(), p.payloadLength(), net::address(destination, p.destinationPort));
    return;
  }
  auto datagram = socksUdpWrap(name, destination, p.destinationPort, p.payload(), p.payloadLength());
  if (datagram.empty()) return refuseUdp(p);
  if (s->state == UdpSession::State::ready) {
    (void)net::transmit(s->relay.get(), datagram.data(), datagram.size());
  } else if (s->queued.size() < kUdpQueued) {
    if (s->firstPacket.empty()) s->firstPacket.assign(p.data, p.data + p.length);
    s->queued.push_back(std::move(datagram));
  }
}

UdpSession* TunnelCore::Impl::udpSession(const PacketView& p, std::size_t outbound, bool direct, Clock::time_point now) {
  const Ipv4 app = p.source;
  const std::uint16_t appPort = p.sourcePort;
  const std::uint64_t key = static_cast<std::uint64_t>(app) << 32 | static_cast<std::uint64_t>(appPort) << 16 | outbound;
  if (auto found = udp_.find(key); found != udp_.end()) return found->second.get();
  // Room for a new session: a source at its share gives up its own least recently used
  // one; a full table the least recently used of all. A busy flow is the last to go.
  const std::uint32_t owner = platform_.ownerOf(kProtocolUdp, app, appPort, p.destination, p.destinationPort);
  if (const auto held = udpOf_.find(owner); held != udpOf_.end() && held->second >= kMaxUdpSessions / kSourceShare) {
    const auto oldest =
        std::find_if(recentUdp_.begin(), recentUdp_.end(), [owner](const UdpSession* u) { return u->owner == owner; });
    if (oldest != recentUdp_.end()) endUdp(**oldest, false);
  } else if (udp_.size() >= kMaxUdpSessions && !recentUdp_.empty()) {
    endUdp(*recentUdp_.front(), false);
  }
  auto s = std::make_unique<UdpSession>();
  s->key = key;
  s->app = app;
  s->appPort = appPort;
  s->owner = owner;
  s->outbound = outbound;
  s->direct = direct;
  s->controlWatch.udp = s->relayWatch.udp = s.get();
  s->deadline = now + kOpenTimeout;
  if (direct) {
    s->relay = platform_.outboundSocket(SOCK_DGRAM);
    if (!s->relay.valid()) return nullptr;
    s->state = UdpSession::State::ready;
    platform_.watch(s->relay.get(), &s->relayWatch, kReadable);
  } else {
    const Outbound& out = config_.outbounds[outbound];
    socks5::ConnectTarget target;
    target.command = socks5::kCommandUdpAssociate;  // from an address the server learns from the first datagram
    s->handshake.emplace(out.username, out.password, target);
    s->pending = s->handshake->start();
    s->control = platform_.outboundSocket(SOCK_STREAM);
    if (s->pending.empty() || !s->control.valid()) return nullptr;
    if (!net::connectTo(s->control.get(), net::address(out.address, out.port))) {
      say(LogLevel::warning, "UDP through " + out.name + " failed: cannot connect: " + net::errorText(net::lastError()));
      return nullptr;
    }
    platform_.watch(s->control.get(), &s->controlWatch, kWritable);
  }
  UdpSession* raw = s.get();
  udp_.emplace(key, std::move(s));
  raw->recent = recentUdp_.insert(recentUdp_.end(), raw);
  ++udpOf_[owner];
  return raw;
}

void TunnelCore::Impl::usedUdp(UdpSession& s, Clock::time_point now) {
  s.lastUsed = now;
  recentUdp_.splice(recentUdp_.end(), recentUdp_, s.recent);
}

// Ends a session; `refuse` answers the first datagram it held with a port unreachable.
void TunnelCore::Impl::endUdp(UdpSession& s, bool refuse) {
  if (s.dead) return;
  s.dead = true;
  if (refuse && !s.firstPacket.empty()) {
    PacketView first;
    if (parsePacket(s.firstPacket.data(), s.firstPacket.size(), first) == ParseError::none) refuseUdp(first);
  }
  closeWatched(s.control);
  closeWatched(s.relay);
  auto found = udp_.find(s.key);
  if (found == udp_.end()) return;
  recentUdp_.erase(s.recent);
  if (auto held = udpOf_.find(s.owner); held != udpOf_.end() && --held->second == 0) udpOf_.erase(held);
  deadUdp_.push_back(std::move(found->second));
  udp_.erase(found);
}

void TunnelCore::Impl::onUdpControl(UdpSession& s, std::uint32_t events) {
  const std::string& line = config_.outbounds[s.outbound].name;
  if (s.state == UdpSession::State::ready) {
    // The association lasts as long as its control connection: an end of it ends the session.
    std::uint8_t scrap[256];
    const long n = net::receive(s.control.get(), scrap, sizeof(scrap));
    if (n == 0 || (n < 0 && !net::wouldBlock(net::lastError()))) endUdp(s, false);
    return;
  }
  if (s.state == UdpSession::State::connecting) {
    const int error = net::pendingError(s.control.get());
    if (error != 0 || (events & (kFailed | kHangUp))) {
      say(LogLevel::warning, "UDP through " + line + " failed: cannot connect: " + net::errorText(error));
      return endUdp(s, true);
    }
    if (!(events & kWritable)) return;
    if (reachesThisMachine(s.control.get())) return endUdp(s, true);
    s.state = UdpSession::State::handshaking;
  }
  while (!s.pending.empty()) {
    const long n = net::transmit(s.control.get(), s.pending.data(), s.pending.size());
    if (n < 0 && net::wouldBlock(net::lastError())) break;
    if (n <= 0) return endUdp(s, true);
    s.pending.erase(s.pending.begin(), s.pending.begin() + n);
  }
  for (;;) {
    std::uint8_t in[512];
    const long n = net::receive(s.control.get(), in, std::min(sizeof(in), s.handshake->wanted()));
    if (n < 0 && net::wouldBlock(net::lastError())) break;
    if (n <= 0) {
      say(LogLevel::warning, "UDP through " + line + " failed: the line closed the association's connection");
      return endUdp(s, true);
    }
    std::size_t consumed = 0;
    const auto status = s.handshake->feed(in, static_cast<std::size_t>(n), s.pending, consumed);
    if (status == socks5::Handshake::Status::done) return associated(s);
    if (status != socks5::Handshake::Status::needMore) {
      // A line without UDP (microsocks) says so once; later datagrams are refused at once.
      if (s.handshake->replyCode() == socks5::kReplyCommandNotSupported) {
        udpRefused_[s.outbound] = true;
        say(LogLevel::info, line + " offers no UDP ASSOCIATE: its UDP is refused inside the tunnel");
      } else {
        say(LogLevel::warning, "UDP through " + line + " failed: the line refused the association (SOCKS5 reply " +
                                   std::to_string(s.handshake->replyCode()) + ")");
      }
      return endUdp(s, true);
    }
    if (!s.pending.empty()) return onUdpControl(s, kWritable);
  }
  platform_.change(s.control.get(), &s.controlWatch, kReadable | (s.pending.empty() ? 0u : kWritable));
}

void TunnelCore::Impl::associated(UdpSession& s) {
  const Outbound& out = config_.outbounds[s.outbound];
  const auto& bound = s.handshake->boundIpv4();
  Ipv4 relay = static_cast<Ipv4>(bound[0]) << 24 | static_cast<Ipv4>(bound[1]) << 16 |
               static_cast<Ipv4>(bound[2]) << 8 | bound[3];
  // 0.0.0.0 (or a name): the relay is where the server was reached.
  if (relay == 0) relay = out.address;
  const std::uint16_t port = s.handshake->boundPort();
  s.handshake.reset();
  s.relay = platform_.outboundSocket(SOCK_DGRAM);
  const sockaddr_in to = net::address(relay, port);
  // Only to the line, or to a global address outside this machine's networks (read now: an
  // address may have come up since the start).
  if (port == 0 || !s.relay.valid() || insideDevice(relay) || FakeIpPool::isFake(relay) ||
      !relayAllowed(relay, out.address) || ::connect(s.relay.get(), reinterpret_cast<const sockaddr*>(&to), sizeof(to)) != 0) {
    say(LogLevel::warning, "UDP through " + out.name + " refused: the line named a relay it may not use (" +
                               ipv4Text(relay) + ":" + std::to_string(port) + ")");
    return endUdp(s, true);
  }
  s.state = UdpSession::State::ready;
  platform_.watch(s.relay.get(), &s.relayWatch, kReadable);
  platform_.change(s.control.get(), &s.controlWatch, kReadable);
  for (const auto& datagram : s.queued) (void)net::transmit(s.relay.get(), datagram.data(), datagram.size());
  s.queued.clear();
  s.queued.shrink_to_fit();
  s.firstPacket.clear();
  s.firstPacket.shrink_to_fit();
}

// Answers from the relay (or, direct, from anywhere) back to the application.
void TunnelCore::Impl::onUdpRelay(UdpSession& s) {
  for (int i = 0; i < 64; ++i) {
    sockaddr_in from{};
    const long n = net::receiveFrom(s.relay.get(), udpBuffer_.data(), udpBuffer_.size(), from);
    if (n < 0 && net::wouldBlock(net::lastError())) return;
    if (n < 0) {
      // An ICMP error on a connected socket: the relay is gone.
      if (!s.direct) endUdp(s, false);
      return;
    }
    usedUdp(s, Clock::now());
    Ipv4 source = 0;
    std::uint16_t sourcePort = 0;
    const std::uint8_t* data = udpBuffer_.data();
    std::size_t size = static_cast<std::size_t>(n);
    if (s.direct) {
      source = ntohl(from.sin_addr.s_addr);
      sourcePort = ntohs(from.sin_port);
      // Only from where the application sent to: nobody else reaches it through this socket.
      const bool asked = std::any_of(s.peers.begin(), s.peers.end(), [&](const UdpSession::Peer& peer) {
        return peer.shown == source && peer.port == sourcePort;
      });
      if (!asked) continue;
    } else {
      const auto d = socksUdpUnwrap(udpBuffer_.data(), size);
      if (!d) continue;
      sourcePort = d->port;
      data = d->data;
      size = d->size;
      source = d->name.empty() ? shownAddress(s, d->address, d->port) : shownName(s, lowerCase(d->name), d->port);
    }
    if (source == 0 || size > 65535 - 28) continue;
    PacketView toApp;
    toApp.source = s.app;
    toApp.sourcePort = s.appPort;
    toApp.destination = source;
    toApp.destinationPort = sourcePort;
    writePacket(udpReply(toApp, data, size));
  }
}

// The relay names the real address of a name the application reached by its fake one:
// the answer must come from the fake address (the one it sent to, on that port).
Ipv4 TunnelCore::Impl::shownAddress(const UdpSession& s, Ipv4 address, std::uint16_t port) {
  for (const auto& peer : s.peers) {
    if (!peer.byName && peer.shown == address && peer.port == port) return address;
  }
  for (auto peer = s.peers.rbegin(); peer != s.peers.rend(); ++peer) {
    if (peer->byName && peer->port == port) return peer->shown;
  }
  return address;
}

// A datagram from a name: only from one the application sent to, by its fake address. A
// line's answers never put a name into the pool (they could push out names in use).
Ipv4 TunnelCore::Impl::shownName(const UdpSession& s, const std::string& name, std::uint16_t port) const {
  const auto address = fakeIps_.find(name);
  if (!address) return 0;
  const bool asked = std::any_of(s.peers.begin(), s.peers.end(), [&](const UdpSession::Peer& peer) {
    return peer.byName && peer.shown == *address && peer.port == port;
  });
  return asked ? *address : 0;
}

}  // namespace orvo_engine::core
