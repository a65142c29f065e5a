#pragma once
// The datagrams of a SOCKS5 UDP association (RFC 1928, section 7): each carries its
// destination (or, coming back, its source) in front of the data. Fragments are not taken.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "packet.h"

namespace orvo_engine {

// The datagram for the relay: to `name` when not empty (the relay resolves it), else to
// `address`. Empty when the name cannot be written (over 255 bytes).
[[nodiscard]] std::vector<std::uint8_t> socksUdpWrap(const std::string& name, Ipv4 address, std::uint16_t port,
                                                     const std::uint8_t* data, std::size_t size);

struct SocksUdpDatagram {
  std::string name;  // when the relay named the source
  Ipv4 address = 0;  // otherwise its IPv4 address
  std::uint16_t port = 0;
  const std::uint8_t* data = nullptr;
  std::size_t size = 0;
};

// Reads a datagram from the relay; nullopt when it is short, a fragment, from an IPv6
// source, or names its source with an empty name.
[[nodiscard]] std::optional<SocksUdpDatagram> socksUdpUnwrap(const std::uint8_t* data, std::size_t size);

// One network of the machine: an interface's address and netmask.
struct Ipv4Network {
  Ipv4 address = 0;
  Ipv4 mask = 0;
};

// Where the datagrams of a UDP association may go: to the line's own address, or to another
// address the server named only when that is a global address outside the machine's own
// networks. A hostile line must not make the engine send to the machine's loopback, its own
// addresses or its local networks.
[[nodiscard]] bool relayAddressAllowed(Ipv4 relay, Ipv4 line, const std::vector<Ipv4Network>& local);

}  // namespace orvo_engine
