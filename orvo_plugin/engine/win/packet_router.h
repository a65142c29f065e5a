#pragma once
// What the Windows tunnel does with each packet the adapter hands over: TCP is rewritten to
// the engine's listener on the adapter's address (the system's own TCP does the work, the
// relay takes the accepted connections), DNS is answered with fake addresses, other UDP and
// IPv6 are refused inside the adapter. Plain C++ and thread-safe: the adapter's reader and the
// relay's loop share it.
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "dns.h"
#include "nat.h"
#include "packet.h"

namespace orvo_engine::win {

// Where an accepted connection was meant to go: a name (from a fake address) or an address.
struct FlowTarget {
  std::string name;
  Ipv4 address = 0;  // 0 when only the name is known
  std::uint16_t port = 0;
};

class PacketRouter {
 public:
  using Clock = std::chrono::steady_clock;
  PacketRouter(Ipv4 address, Ipv4 netmask, Ipv4 peer, std::uint16_t firstNatPort = 1024);

  void setListenerPort(std::uint16_t port);

  enum class Action {
    drop,     // nothing goes back
    forward,  // the packet was rewritten in place: write its first `size` bytes back
    reply,    // write `reply` back (DNS answer, refusal, reset)
  };
  // `data` holds one packet of `size` bytes as read from the adapter.
  [[nodiscard]] Action handle(std::uint8_t* data, std::size_t& size, std::vector<std::uint8_t>& reply,
                              Clock::time_point now);

  // The relay's side: the destination of a connection accepted from peer:port (pinned while
  // relayed); nullopt when it is no flow of ours or its fake address is no longer known.
  [[nodiscard]] std::optional<FlowTarget> accepted(Ipv4 from, std::uint16_t port, Clock::time_point now);
  void released(std::uint16_t port);
  void expire(Clock::time_point now);

  // For tests and the relay: the NAT port of a new flow, as a SYN from the adapter would add it.
  [[nodiscard]] std::optional<std::uint16_t> addFlow(const FlowKey& key, Clock::time_point now);
  [[nodiscard]] std::optional<Ipv4> fakeAddressFor(const std::string& name);

 private:
  bool insideAdapter(Ipv4 a) const { return (a & netmask_) == (address_ & netmask_); }
  Ipv4 address_, netmask_, peer_;
  std::uint16_t listenerPort_ = 0;
  std::mutex mutex_;
  NatTable nat_;
  FakeIpPool fakeIps_;
};

}  // namespace orvo_engine::win
