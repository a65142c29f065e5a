/*
 * Sets the tunnel up, runs its event loop, takes it down, and sorts the packets read from the
 * device. TCP packets are rewritten so that the system connects to the core's own listener, while
 * nat_ remembers the real ends for the way back; DNS questions are answered and other UDP is
 * carried on. The owner calls start, then run, then stop; a start that fails has already stopped.
 * One loop serves the device and the sockets, and finished objects wait in dead lists until the
 * current batch of events is over.
 */
#include "tunnel_core.h"

#include <algorithm>

#include "core_impl.h"

namespace orvo_engine::core {

// Members are initialised in the order the class declares them. The parameter is empty once moved,
// so later uses read config_ instead.
TunnelCore::Impl::Impl(EngineConfig config, Platform& platform, LogSink log)
    : config_(std::move(config)), platform_(platform), log_(std::move(log)),
      nat_(kFirstNatPort, 65535, kNatPorts / kSourceShare),
      fakeIps_(FakeIpPool::kAddresses, kFakeKeep, FakeIpPool::kAddresses / kSourceShare),
      random_(std::random_device{}()), udpRefused_(config_.outbounds.size(), 0) {
  // Two descriptors per relayed connection.
  const std::size_t limit = platform_.descriptorLimit();
  // The limit is compared first because the unsigned subtraction would wrap. A limit at or below
  // the reserve leaves 0 to share, and the floor of 8 applies.
  connectionShare_ = std::max<std::size_t>(8, (limit > kReservedDescriptors ? limit - kReservedDescriptors : 0) /
                                                  (2 * kSourceShare));
}

// Returns an empty string when the tunnel is up, otherwise the reason. A set-up that failed half
// way is torn down here, before the caller hears of it.
std::string TunnelCore::Impl::start() {
  const std::string error = setUp();
  if (!error.empty()) {
    say(LogLevel::error, "the tunnel did not start: " + error);
    stop();
    return error;
  }
  say(LogLevel::info, "the tunnel runs on " + config_.deviceName + " (" + std::to_string(config_.outbounds.size()) +
                          " outbounds, " + std::to_string(config_.rules.size()) + " rules)");
  return {};
}

std::string TunnelCore::Impl::setUp() {
  // Set before the device is opened, so that stop closes the platform even when openDevice itself
  // fails.
  opened_ = true;
  if (auto e = platform_.openDevice(); !e.empty()) return e;
  // An IPv4 packet is at most 65535 bytes, so the largest one fits behind the platform's header.
  packet_.assign(65536 + platform_.frameHeader(), 0);

  // The listener the device's TCP is rewritten to.
  listener_ = net::openSocket(SOCK_STREAM);
  if (!listener_.valid()) return "no socket for the listener";
  (void)net::setOption(listener_.get(), SOL_SOCKET, SO_REUSEADDR, 1);
  // Port 0 lets the system choose a free port. getsockname then tells which, and both handlePacket
  // and addRoutes need that number.
  sockaddr_in local = net::address(config_.address, 0);
  if (::bind(listener_.get(), reinterpret_cast<sockaddr*>(&local), sizeof(local)) != 0 ||
      ::listen(listener_.get(), 4096) != 0) {
    return "cannot listen on the device's address: " + net::errorText(net::lastError());
  }
  socklen_t length = sizeof(local);
  ::getsockname(listener_.get(), reinterpret_cast<sockaddr*>(&local), &length);
  listenerPort_ = ntohs(local.sin_port);
  platform_.watchDevice(&deviceWatch_);
  platform_.watch(listener_.get(), &listenerWatch_, kReadable);
  // Routes and rules last: until now the machine's traffic was untouched.
  return platform_.addRoutes(listenerPort_);
}

// Returns why the tunnel ended by itself, or an empty string after a requested stop. Tearing down
// is left to stop.
std::string TunnelCore::Impl::run() {
  std::vector<Event> events;
  events.reserve(256);
  while (!stopping_) {
    events.clear();
    Woken woken;
    platform_.wait(events, woken);
    if (!woken.why.empty()) endBecause(std::move(woken.why));
    if (woken.stop) stopping_ = true;
    // Handling an event can end the tunnel, so stopping_ is checked before each one and the rest
    // of the batch is dropped.
    for (std::size_t i = 0; i < events.size() && !stopping_; ++i) dispatch(events[i].watch, events[i].events);
    if (woken.tick && !stopping_) tick();
    // An event may point into an object that an earlier one finished, so the dead are freed only
    // after the whole batch and the tick.
    dead_.clear();
    deadUdp_.clear();
    deadForwards_.clear();
    deadStreams_.clear();
  }
  if (endWhy_.empty()) {
    say(LogLevel::info, "the tunnel stops");
  } else {
    say(LogLevel::error, "the tunnel ends: " + endWhy_);
  }
  return endWhy_;
}

// A second call does nothing, as when start has failed and the owner calls stop as well. The
// platform is closed last because the connections are released through it first.
void TunnelCore::Impl::stop() {
  if (torn_) return;
  torn_ = true;
  for (auto& c : connections_) platform_.release(*c);
  connections_.clear();
  dead_.clear();
  connectionsOf_.clear();
  recentUdp_.clear();
  udpOf_.clear();
  udp_.clear();
  deadUdp_.clear();
  dnsForwards_.clear();
  deadForwards_.clear();
  streamsById_.clear();
  dnsStreams_.clear();
  deadStreams_.clear();
  listener_.reset();
  if (opened_) platform_.close();
}

// Keeps the first reason, as later ones may only follow from it. The loop stops before its next
// event, not at once, so the caller still has to return.
void TunnelCore::Impl::endBecause(std::string why) {
  if (endWhy_.empty()) endWhy_ = std::move(why);
  stopping_ = true;
}

// The kind of a watch tells which of its pointers to use. An object finished earlier in the batch
// still exists, so a closed client or the dead mark makes its remaining events pass without
// effect.
void TunnelCore::Impl::dispatch(Watch* w, std::uint32_t events) {
  switch (w->kind) {
    case Kind::device: readDevice(); break;
    case Kind::listener: acceptAll(); break;
    case Kind::client:
    case Kind::upstream:
    case Kind::dns:
      if (w->connection && w->connection->client.valid()) onConnection(*w->connection, w->kind, events);
      break;
    case Kind::udpControl:
      if (w->udp && !w->udp->dead) onUdpControl(*w->udp, events);
      break;
    case Kind::udpRelay:
      if (w->udp && !w->udp->dead) onUdpRelay(*w->udp);
      break;
    case Kind::dnsForward:
      if (w->dnsForward && !w->dnsForward->dead) onDnsForward(*w->dnsForward, events);
      break;
    case Kind::dnsStream:
      if (w->dnsStream && !w->dnsStream->dead) onDnsStream(*w->dnsStream, events);
      break;
  }
}

// Ends what no event would end: ways out that got no answer, idle relays and UDP sessions, old
// flows and fragments.
void TunnelCore::Impl::tick() {
  const auto now = Clock::now();
  // If descriptors are still short, acceptAll pauses the listener again until the following tick.
  if (listenerPaused_) {
    platform_.change(listener_.get(), &listenerWatch_, kReadable);
    listenerPaused_ = false;
  }
  // True on ticks 10, 20, 30 and so on, which spares the other ticks the walk through the flows.
  const bool tenth = ++ticks_ % 10 == 0;
  if (tenth) nat_.expire(now, kFlowIdle);
  fragments_.expire(now);
  // Collected first and ended after the loop, because finish takes the node out of connections_
  // while it would be walked.
  std::vector<Connection*> late, idle;
  for (auto& c : connections_) {
    if (c->state != Connection::State::relaying) {
      if (now > c->deadline) late.push_back(c.get());
    } else if (tenth) {
      // Idle time is counted from when nat_ last saw the flow. Without such a time the connection
      // is left alone.
      const auto seen = nat_.lastSeen(c->natPort);
      if (seen && now - *seen > kRelayIdle) idle.push_back(c.get());
    }
  }
  for (Connection* c : late) finish(*c, "no answer in time");
  for (Connection* c : idle) finish(*c);
  std::vector<UdpSession*> ended;
  for (auto& [key, u] : udp_) {
    // A session that is not ready is held to its deadline; ready or not, it also ends after
    // kUdpIdle without use.
    if (u->state != UdpSession::State::ready && now > u->deadline) {
      ended.push_back(u.get());
    } else if (now - u->lastUsed > kUdpIdle) {
      ended.push_back(u.get());
    }
  }
  for (UdpSession* u : ended) endUdp(*u, u->state != UdpSession::State::ready);
  expireDns(now);
}

// ---- packets from the device ----

void TunnelCore::Impl::readDevice() {
  // At most 512 packets for one event, so a busy device cannot keep the sockets and the tick
  // waiting.
  for (int i = 0; i < 512; ++i) {
    Frame info;
    const long n = platform_.readPacket(packet_.data(), packet_.size(), info);
    if (n == 0) return;
    if (n < 0) {
      // The device is gone (removed from outside): nothing more to carry, end and clean up.
      endBecause("the tunnel's device was taken away");
      return;
    }
    // Such a frame holds no packet, and with a header longer than the frame the size computed in
    // handlePacket would wrap.
    if (static_cast<std::size_t>(n) <= info.header) continue;
    handlePacket(packet_.data(), info, static_cast<std::size_t>(n));
  }
}

// `frame` holds `info.header` bytes of the platform's header, then the packet.
void TunnelCore::Impl::handlePacket(std::uint8_t* frame, const Frame& info, std::size_t frameSize) {
  std::uint8_t* data = frame + info.header;
  const std::size_t size = frameSize - info.header;
  const bool partial = info.partialChecksum;
  const auto rewriteAs = [partial](PacketView& v, Ipv4 src, std::uint16_t sport, Ipv4 dst, std::uint16_t dport) {
    if (partial) {
      rewritePartial(v, src, sport, dst, dport);
    } else {
      rewrite(v, src, sport, dst, dport);
    }
  };
  PacketView p;
  const ParseError parsed = parsePacket(data, size, p);
  // IPv6 is not carried. The refusal tells the application at once, so it need not wait for a
  // timeout before trying IPv4.
  if (parsed == ParseError::ipv6) {
    const auto refusal = icmpv6Refusal(data, size);
    if (!refusal.empty()) writePacket(refusal);
    return;
  }
  if (parsed == ParseError::fragment) {
    // A datagram over the device's MTU comes cut by the system: carried once it is whole.
    // (TCP never comes cut: the system's TCP sends whole segments.)
    if (size > 9 && data[9] == static_cast<std::uint8_t>(Protocol::udp) &&
        fragments_.add(data, size, Clock::now(), reassembled_)) {
      // The whole datagram takes the same path as any packet, with a default Frame because it was
      // built here and not read from the device.
      handlePacket(reassembled_.data(), Frame{}, reassembled_.size());
    }
    return;
  }
  if (parsed != ParseError::none) return;  // the unreadable ends here
  const auto now = Clock::now();
  if (p.protocol == Protocol::tcp) {
    // If port 5000 opened a connection to port 443 and got NAT port 50000, this answer runs from
    // the listener's port to 50000 and is rewritten to run from 443 to 5000.
    if (p.source == config_.address && p.sourcePort == listenerPort_ && p.destination == config_.peer) {
      // The system's answer on an accepted connection: back to the application.
      const std::uint16_t natPort = p.destinationPort;
      const FlowKey* flow = nat_.flow(natPort, now);
      if (!flow) return;
      const FlowKey key = *flow;
      rewriteAs(p, key.destination, key.destinationPort, key.source, key.sourcePort);
      platform_.writeFrame(frame, info.header + p.length);
      if (p.tcpFlags & kTcpRst) nat_.reset(natPort);  // nothing more comes on it
      return;
    }
    // Dropped before the table is asked, so traffic to the device's own addresses takes no NAT
    // port.
    if (insideDevice(p.destination)) return;
    const FlowKey key{p.source, p.sourcePort, p.destination, p.destinationPort};
    auto port = nat_.find(key, now);
    if (!port) {
      // A new flow needs SYN without ACK or RST: flags 0x02 pass, a SYN-ACK with 0x12 does not.
      const bool opening = (p.tcpFlags & (kTcpSyn | kTcpAck | kTcpRst)) == kTcpSyn;
      if (opening) {
        // Looked up only when a flow opens and stored with it; acceptAll reads it back to count
        // the source's connections.
        const auto owner = platform_.ownerOf(kProtocolTcp, p.source, p.sourcePort, p.destination, p.destinationPort);
        port = nat_.add(key, now, owner);
      }
      if (!port) {
        // A stale segment or a full table: the application learns at once.
        if (!(p.tcpFlags & kTcpRst)) writePacket(tcpReset(p));
        return;
      }
    }
    // To the system this is now a connection from the peer to its own listener. The frame is
    // changed in place and goes back to the device with its platform header.
    rewriteAs(p, config_.peer, *port, config_.address, listenerPort_);
    platform_.writeFrame(frame, info.header + p.length);
    if (p.tcpFlags & kTcpRst) nat_.reset(*port);
  } else if (p.protocol == Protocol::udp) {
    if (p.destinationPort == 53) {
      answerDns(p);
      return;
    }
    carryUdp(p, now);
  }
}

TunnelCore::TunnelCore(EngineConfig config, Platform& platform, LogSink log)
    : impl_(std::make_unique<Impl>(std::move(config), platform, std::move(log))) {}
// Defined here, where Impl is complete, because unique_ptr cannot delete an incomplete type.
TunnelCore::~TunnelCore() = default;
std::string TunnelCore::start() { return impl_->start(); }
std::string TunnelCore::run() { return impl_->run(); }
void TunnelCore::stop() { impl_->stop(); }

}  // namespace orvo_engine::core
