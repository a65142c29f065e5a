// TCP from the device: the system accepts the rewritten connection on the core's listener,
// the core looks its flow up, opens the way out (SOCKS5 through the line, or direct, after a
// lookup of a name that goes direct) and relays both ways.
#include <cstring>

#include "core_impl.h"

namespace orvo_engine::core {

// Takes connections until accept has none left, so one event on the listener can start many. The
// peer's port is the NAT port that handlePacket put into the packet, and through it the
// application's real destination is found again. A connection is then refused, handed to
// openDnsStream, or becomes a Connection that openWayOut carries on.
void TunnelCore::Impl::acceptAll() {
  for (;;) {
    sockaddr_in peer{};
    net::Socket client = net::acceptNonBlocking(listener_.get(), peer);
    if (!client.valid()) {
      const int error = net::lastError();
      if (net::outOfResources(error)) {
        // Out of descriptors: the waiting connection keeps the listener readable, so stop
        // watching it (no busy loop) until the next tick; the system queues meanwhile.
        platform_.change(listener_.get(), &listenerWatch_, 0);
        listenerPaused_ = true;
        say(LogLevel::warning, "connections wait: cannot accept one: " + net::errorText(error));
      }
      // Having nothing left to accept is the usual way out of the loop and no failure: the next
      // event on the listener calls again.
      return;
    }
    const std::uint16_t natPort = ntohs(peer.sin_port);
    // Rewritten packets carry config_.peer as their source. A connection from another address, or
    // on a port without a flow, has no known destination and is reset.
    const FlowKey* flow = ntohl(peer.sin_addr.s_addr) == config_.peer ? nat_.flow(natPort, Clock::now()) : nullptr;
    if (!flow) {
      net::resetAndClose(client);
      continue;
    }
    // Taken out before the count below, so a DNS stream uses nothing of its source's connection
    // share.
    if (flow->destinationPort == 53) {
      // DNS over TCP, to whatever resolver: answered here, as its UDP is.
      openDnsStream(std::move(client), natPort);
      continue;
    }
    const std::uint32_t owner = nat_.ownerOf(natPort);
    // A new source gets a zero entry here. The share is at least 8, so a refusal cannot leave that
    // zero entry behind. The reference must not be used after openWayOut, which may finish the
    // connection and erase the entry.
    std::size_t& held = connectionsOf_[owner];
    if (held >= connectionShare_) {
      // The source holds its share of the descriptors: refused, the others keep theirs.
      net::resetAndClose(client);
      nat_.ended(natPort, Clock::now());
      say(LogLevel::warning, "refused a connection to " + ipv4Text(flow->destination) + ":" +
                                 std::to_string(flow->destinationPort) + ": its source holds its share of connections");
      continue;
    }
    ++held;
    auto c = std::make_unique<Connection>();
    c->client = std::move(client);
    c->natPort = natPort;
    c->owner = owner;
    c->destination = flow->destination;
    c->port = flow->destinationPort;
    // The watches point back at the object that holds them. This works because the Connection
    // lives on the heap and stays put when its list node moves.
    c->clientWatch.connection = c->upstreamWatch.connection = c->dnsWatch.connection = c.get();
    nat_.pin(natPort);
    connections_.push_back(std::move(c));
    Connection& conn = *connections_.back();
    // Has to be set before openWayOut: that can fail at once, and finish needs this iterator to
    // move the node to dead_.
    conn.self = std::prev(connections_.end());
    openWayOut(conn);
  }
}

// Picks the outbound by the name behind a fake address, or else by the address itself. A socks
// outbound is connected to at its own address and gets the name unresolved in its request. A
// direct one connects to the destination, or goes through resolve first when only a name is known.
void TunnelCore::Impl::openWayOut(Connection& c) {
  c.deadline = Clock::now() + kOpenTimeout;
  if (FakeIpPool::isFake(c.destination)) {
    const std::string* name = fakeIps_.nameOf(c.destination);
    if (!name) return finish(c, "a fake address no longer (or never) handed out");
    c.name = *name;
    c.fake = c.destination;
    // finish gives the address back only when c.fake is not 0. The return above comes before
    // c.fake is set, so an unknown fake address is not given back without having been taken.
    fakeIps_.use(c.fake);
    c.destination = 0;
  }
  c.outbound = &route(config_, c.name, c.destination);
  if (c.outbound->kind == Outbound::Kind::socks) {
    socks5::ConnectTarget target;
    target.name = c.name;
    target.port = c.port;
    const std::uint32_t be = htonl(c.destination);
    // The bytes go in network order: 0x0A000001 becomes 0A 00 00 01 on a host of either byte
    // order. For a named target all four are 0.
    std::memcpy(target.ipv4.data(), &be, 4);
    c.handshake.emplace(c.outbound->username, c.outbound->password, target);
    c.pending = c.handshake->start();
    if (c.pending.empty()) return finish(c, "no SOCKS5 request for it");
    return connectUpstream(c, c.outbound->address, c.outbound->port);
  }
  if (c.name.empty()) return connectUpstream(c, c.destination, c.port);
  resolve(c);
}

// Sends one question to the first configured server and returns; the answer arrives in
// onConnection under the resolving state. The client is not watched meanwhile, so a lookup without
// an answer ends when tick finds its deadline passed.
void TunnelCore::Impl::resolve(Connection& c) {
  if (config_.dnsServers.empty()) return finish(c, "no DNS server to look its name up");
  c.state = Connection::State::resolving;
  c.deadline = Clock::now() + kResolveTimeout;
  c.dnsId = static_cast<std::uint16_t>(random_());
  const auto query = dnsQueryFor(c.name, c.dnsId);
  c.dns = platform_.outboundSocket(SOCK_DGRAM);
  const sockaddr_in server = net::address(config_.dnsServers.front(), 53);
  // Connecting the UDP socket makes the system deliver datagrams from this server only, and lets a
  // plain send be used.
  if (query.empty() || !c.dns.valid() || ::connect(c.dns.get(), reinterpret_cast<const sockaddr*>(&server), sizeof(server)) != 0 ||
      net::transmit(c.dns.get(), query.data(), query.size()) < 0) {
    return finish(c, "cannot ask the DNS server");
  }
  platform_.watch(c.dns.get(), &c.dnsWatch, kReadable);
}

void TunnelCore::Impl::connectUpstream(Connection& c, Ipv4 address, std::uint16_t port) {
  // Addresses from the device, from a DNS answer and from an outbound's settings all meet here, so
  // one check covers the three. A way out that led into the device would come back as a new
  // connection, and so on without end.
  if (address == 0 || FakeIpPool::isFake(address) || insideDevice(address)) {
    return finish(c, "its address leads back into the tunnel");
  }
  c.upstream = platform_.outboundSocket(SOCK_STREAM);
  if (!c.upstream.valid()) return finish(c, "no socket for the way out");
  const net::Handle up = c.upstream.get();
  (void)net::setOption(up, IPPROTO_TCP, TCP_NODELAY, 1);
  // A line or server that vanishes without a word must not hold the connection forever.
  (void)net::setOption(up, SOL_SOCKET, SO_KEEPALIVE, 1);
#ifdef TCP_KEEPIDLE
  (void)net::setOption(up, IPPROTO_TCP, TCP_KEEPIDLE, 60);
  (void)net::setOption(up, IPPROTO_TCP, TCP_KEEPINTVL, 15);
  (void)net::setOption(up, IPPROTO_TCP, TCP_KEEPCNT, 4);
#endif
  (void)net::setOption(c.client.get(), IPPROTO_TCP, TCP_NODELAY, 1);
  if (!net::connectTo(up, net::address(address, port))) {
    return finish(c, ("cannot connect: " + net::errorText(net::lastError())).c_str());
  }
  // A non-blocking connect reports its end as writability, so nothing else is asked of the
  // upstream. The client is registered with no events: its bytes wait in the system until the
  // relay starts, and setInterest later changes this same watch.
  c.state = Connection::State::connecting;
  c.upstreamEvents = kWritable;
  platform_.watch(up, &c.upstreamWatch, kWritable);
  c.clientEvents = 0;
  platform_.watch(c.client.get(), &c.clientWatch, 0);
}

// Moves a connection through its states: resolving when a direct name needs it, connecting,
// handshaking for a socks outbound, then relaying. A plain return leaves it waiting for another
// event, with tick's deadline as the limit until it relays.
void TunnelCore::Impl::onConnection(Connection& c, Kind kind, std::uint32_t events) {
  switch (c.state) {
    case Connection::State::resolving: {
      if (kind != Kind::dns) return;
      std::uint8_t answer[1500];
      const long n = net::receive(c.dns.get(), answer, sizeof(answer));
      if (n < 0 && net::wouldBlock(net::lastError())) return;
      const auto address = n > 0 ? firstAddressInResponse(answer, static_cast<std::size_t>(n), c.dnsId) : std::nullopt;
      // The id is the first two bytes, high byte first: 0x12 0x34 gives 0x1234. An answer with our
      // id but no address, or one shorter than two bytes, goes on to fail the lookup.
      if (n >= 2 && !address && c.dnsId != (answer[0] << 8 | answer[1])) return;  // not ours: keep waiting
      closeWatched(c.dns);
      if (!address) return finish(c, "its name has no address");
      c.deadline = Clock::now() + kOpenTimeout;
      return connectUpstream(c, *address, c.port);
    }
    case Connection::State::connecting: {
      if (kind == Kind::client) {
        if (events & (kFailed | kHangUp)) finish(c);
        return;
      }
      // Asked before the writable check, because a failed connect can be reported as writable too.
      if (const int error = net::pendingError(c.upstream.get()); error != 0) {
        return finish(c, ("cannot connect: " + net::errorText(error)).c_str());
      }
      if (!(events & kWritable)) return;
      if (c.handshake) {
        if (reachesThisMachine(c.upstream.get())) return finish(c, "the line's server became an address of this machine");
        c.state = Connection::State::handshaking;
        return handshake(c);
      }
      return startRelay(c);
    }
    case Connection::State::handshaking:
      if (kind == Kind::client) {
        if (events & (kFailed | kHangUp)) finish(c);
        return;
      }
      return handshake(c);
    case Connection::State::relaying: {
      // The other side is read only when it is not watched for input (its buffer was full):
      // a watched side that has bytes is reported by its own event.
      const bool input = events & (kReadable | kHangUp | kFailed);
      Readable readable;
      readable.client = (kind == Kind::client && input) || !(c.clientEvents & kReadable);
      readable.upstream = (kind != Kind::client && input) || !(c.upstreamEvents & kReadable);
      return pump(c, readable);
    }
  }
}

// Carries out what a relay step decided: end with a reason, end quietly, or watch both sides for
// what the step needs next. The connection may be finished on return.
void TunnelCore::Impl::apply(Connection& c, const relay::Step& step) {
  switch (step.outcome) {
    case relay::Step::Outcome::refuse: {
      // The state is read after the step has run, so once its callback has set relaying, a failure
      // is no longer blamed on the handshake. A reply code above 0 goes into the message, such as
      // "SOCKS5 reply 5".
      if (c.state != Connection::State::relaying && c.handshake) {
        const auto code = c.handshake->replyCode();
        return finish(c, code > 0 ? ("the line refused it (SOCKS5 reply " + std::to_string(code) + ")").c_str()
                              : "the line's SOCKS5 handshake failed");
      }
      return finish(c, "the connection failed");
    }
    case relay::Step::Outcome::close: return finish(c);
    case relay::Step::Outcome::wait: break;
  }
  const relay::Interest& w = step.interest;
  // A side wanted for input alone gives kReadable; one wanted for neither gives 0, which keeps it
  // registered but paused.
  const auto events = [](bool in, bool out) { return (in ? kReadable : 0u) | (out ? kWritable : 0u); };
  setInterest(c, events(w.clientIn, w.clientOut), events(w.upstreamIn, w.upstreamOut));
}

void TunnelCore::Impl::handshake(Connection& c) {
  apply(c, Streams::handshake(c, [&c] { c.state = Connection::State::relaying; }));
}

void TunnelCore::Impl::startRelay(Connection& c) {
  apply(c, Streams::start(c, nullptr, 0, [&c] { c.state = Connection::State::relaying; }));
}

void TunnelCore::Impl::pump(Connection& c, Readable readable) { apply(c, platform_.pump(c, readable)); }

// Calls the platform only for a mask that changed. The stored masks must match what is really
// watched, since onConnection reads them to decide which side to read.
void TunnelCore::Impl::setInterest(Connection& c, std::uint32_t client, std::uint32_t upstream) {
  if (client != c.clientEvents) {
    platform_.change(c.client.get(), &c.clientWatch, client);
    c.clientEvents = client;
  }
  if (upstream != c.upstreamEvents && c.upstream.valid()) {
    platform_.change(c.upstream.get(), &c.upstreamWatch, upstream);
    c.upstreamEvents = upstream;
  }
}

// Ends a connection once: a closed client marks one already finished. With a reason the end is
// logged and the client is closed as a failure; without one it is quiet. The object itself
// outlives the call.
void TunnelCore::Impl::finish(Connection& c, const char* why) {
  if (!c.client.valid()) return;
  if (why) {
    say(LogLevel::warning, "failed: " + describe(c) + ": " + why);
  }
  closeWatched(c.client, why != nullptr);
  closeWatched(c.upstream);
  closeWatched(c.dns);
  platform_.release(c);
  const auto now = Clock::now();
  // The flow stays in the table until it falls idle (the system still closes it in the
  // device), or until the reset has passed.
  nat_.ended(c.natPort, now);
  if (c.fake != 0) fakeIps_.unuse(c.fake, now);
  // Undoes the count made in acceptAll. Going from 2 to 1 keeps the entry; from 1 to 0 erases it,
  // so sources without connections take no room.
  if (auto held = connectionsOf_.find(c.owner); held != connectionsOf_.end() && --held->second == 0) {
    connectionsOf_.erase(held);
  }
  // Moved, not destroyed: the callers and later events of the same batch may still point at it.
  // run frees dead_ afterwards.
  dead_.splice(dead_.end(), connections_, c.self);
}

}  // namespace orvo_engine::core
