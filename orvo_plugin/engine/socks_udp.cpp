/*
 * Builds and reads the header in front of each datagram of a SOCKS5 UDP association, and decides
 * where such datagrams may be sent. Wrapping copies the payload into a new buffer. Unwrapping
 * copies only the name and leaves `data` pointing into the caller's bytes, which must therefore
 * outlive the result. The functions share no state and need no order of calls.
 */
#include "socks_udp.h"

#include <cstring>

namespace orvo_engine {

std::vector<std::uint8_t> socksUdpWrap(const std::string& name, Ipv4 address, std::uint16_t port,
                                       const std::uint8_t* data, std::size_t size) {
  if (name.size() > 255) return {};
  // Four fixed bytes, the address form, then the port: `a.b` takes 4 + 1 + 3 + 2 = 10 bytes ahead
  // of the data.
  const std::size_t head = name.empty() ? 4 + 4 + 2 : 4 + 1 + name.size() + 2;
  std::vector<std::uint8_t> out(head + size);
  // RSV (2 bytes) and FRAG are zero.
  std::size_t at = 4;
  if (name.empty()) {
    out[3] = 1;
    for (int i = 0; i < 4; ++i) out[at++] = static_cast<std::uint8_t>(address >> (24 - 8 * i));
  } else {
    out[3] = 3;
    out[at++] = static_cast<std::uint8_t>(name.size());
    std::memcpy(out.data() + at, name.data(), name.size());
    at += name.size();
  }
  out[at++] = static_cast<std::uint8_t>(port >> 8);
  out[at++] = static_cast<std::uint8_t>(port & 0xFF);
  if (size > 0) std::memcpy(out.data() + at, data, size);
  return out;
}

std::optional<SocksUdpDatagram> socksUdpUnwrap(const std::uint8_t* data, std::size_t size) {
  if (size < 4 || data[2] != 0) return std::nullopt;  // short, or a fragment
  SocksUdpDatagram d;
  std::size_t at = 4;
  switch (data[3]) {
    case 1:
      if (size < at + 4 + 2) return std::nullopt;
      d.address = static_cast<Ipv4>(data[4]) << 24 | static_cast<Ipv4>(data[5]) << 16 |
                  static_cast<Ipv4>(data[6]) << 8 | data[7];
      at += 4;
      break;
    case 3: {
      if (size < at + 1) return std::nullopt;
      const std::size_t length = data[at];
      if (length == 0 || size < at + 1 + length + 2) return std::nullopt;
      d.name.assign(reinterpret_cast<const char*>(data + at + 1), length);
      at += 1 + length;
      break;
    }
    default: return std::nullopt;  // IPv6 (refused inside the device) or unknown
  }
  // Both accepted cases have checked that two more bytes follow the address, so this read stays
  // inside the datagram.
  d.port = static_cast<std::uint16_t>(data[at] << 8 | data[at + 1]);
  at += 2;
  d.data = data + at;
  d.size = size - at;
  return d;
}

bool relayAddressAllowed(Ipv4 relay, Ipv4 line, const std::vector<Ipv4Network>& local) {
  // Comes before the global test because the line may itself sit on a LAN; two zero addresses do
  // not count as a match.
  if (relay == line && line != 0) return true;
  if (!isGlobalIpv4(relay)) return false;
  for (const Ipv4Network& n : local) {
    // A netmask of 0 would make one odd interface's network the whole Internet: take its
    // address alone.
    const Ipv4 mask = n.mask == 0 ? 0xFFFFFFFFu : n.mask;
    if ((relay & mask) == (n.address & mask)) return false;
  }
  return true;
}

}  // namespace orvo_engine
