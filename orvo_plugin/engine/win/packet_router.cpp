#include "win/packet_router.h"

#include <cstring>

namespace orvo_engine::win {
namespace {
constexpr auto kFlowIdle = std::chrono::seconds(90);
}

PacketRouter::PacketRouter(Ipv4 address, Ipv4 netmask, Ipv4 peer, std::uint16_t firstNatPort)
    : address_(address), netmask_(netmask), peer_(peer), nat_(firstNatPort, 65535) {}

void PacketRouter::setListenerPort(std::uint16_t port) {
  std::lock_guard lock(mutex_);
  listenerPort_ = port;
}

PacketRouter::Action PacketRouter::handle(std::uint8_t* data, std::size_t& size, std::vector<std::uint8_t>& reply,
                                          Clock::time_point now) {
  PacketView p;
  const ParseError parsed = parsePacket(data, size, p);
  if (parsed == ParseError::ipv6) {
    reply = icmpv6Refusal(data, size);
    return reply.empty() ? Action::drop : Action::reply;
  }
  if (parsed != ParseError::none) return Action::drop;
  std::lock_guard lock(mutex_);
  if (p.protocol == Protocol::tcp) {
    if (listenerPort_ == 0) return Action::drop;
    if (p.source == address_ && p.sourcePort == listenerPort_ && p.destination == peer_) {
      // The system's answer on an accepted connection: back to the application.
      const FlowKey* flow = nat_.flow(p.destinationPort, now);
      if (!flow) return Action::drop;
      const FlowKey key = *flow;
      rewrite(p, key.destination, key.destinationPort, key.source, key.sourcePort);
      size = p.length;
      return Action::forward;
    }
    if (insideAdapter(p.destination)) return Action::drop;
    const FlowKey key{p.source, p.sourcePort, p.destination, p.destinationPort};
    auto port = nat_.find(key, now);
    if (!port) {
      if ((p.tcpFlags & (kTcpSyn | kTcpAck | kTcpRst)) == kTcpSyn) port = nat_.add(key, now);
      if (!port) {
        // A stale segment or a full table: the application learns at once.
        if (p.tcpFlags & kTcpRst) return Action::drop;
        reply = tcpReset(p);
        return Action::reply;
      }
    }
    rewrite(p, peer_, *port, address_, listenerPort_);
    size = p.length;
    return Action::forward;
  }
  if (p.protocol == Protocol::udp) {
    if (p.destinationPort == 53) {
      const auto question = parseDnsQuery(p.payload(), p.payloadLength());
      if (!question) return Action::drop;
      std::optional<Ipv4> answer;
      bool refused = false;
      if (question->type == kDnsTypeA && question->qclass == kDnsClassIn && !question->name.empty()) {
        answer = fakeIps_.addressFor(question->name, now);
        refused = !answer;  // every fake address is in use: no name loses its own
      }
      // Other types (AAAA among them) get an empty answer: the name is reached over IPv4.
      const auto message = refused ? dnsFailure(p.payload(), *question) : dnsAnswer(p.payload(), *question, answer);
      reply = udpReply(p, message.data(), message.size());
      return Action::reply;
    }
    // No UDP through the line: refuse at once, so programs (QUIC) fall back to TCP.
    reply = icmpPortUnreachable(p);
    return Action::reply;
  }
  return Action::drop;
}

std::optional<FlowTarget> PacketRouter::accepted(Ipv4 from, std::uint16_t port, Clock::time_point now) {
  std::lock_guard lock(mutex_);
  if (from != peer_) return std::nullopt;
  const FlowKey* flow = nat_.flow(port, now);
  if (!flow) return std::nullopt;
  FlowTarget target;
  target.port = flow->destinationPort;
  if (FakeIpPool::isFake(flow->destination)) {
    const std::string* name = fakeIps_.nameOf(flow->destination);
    if (!name) return std::nullopt;  // an address no longer (or never) handed out
    target.name = *name;
  } else {
    target.address = flow->destination;
  }
  nat_.pin(port);
  return target;
}

void PacketRouter::released(std::uint16_t port) {
  std::lock_guard lock(mutex_);
  // The flow stays until it falls idle: the system still closes it through the adapter.
  nat_.ended(port, Clock::now());
}

void PacketRouter::expire(Clock::time_point now) {
  std::lock_guard lock(mutex_);
  nat_.expire(now, kFlowIdle);
}

std::optional<std::uint16_t> PacketRouter::addFlow(const FlowKey& key, Clock::time_point now) {
  std::lock_guard lock(mutex_);
  return nat_.add(key, now);
}

std::optional<Ipv4> PacketRouter::fakeAddressFor(const std::string& name) {
  std::lock_guard lock(mutex_);
  return fakeIps_.addressFor(name, Clock::now());
}

}  // namespace orvo_engine::win
