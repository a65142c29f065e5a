#pragma once
// IPv4, TCP and UDP as the tunnel sees them on its device: parsing that refuses whatever it
// cannot trust (short, inconsistent or fragmented), in-place address/port rewriting with
// incremental checksum updates (RFC 1624), and the few packets the engine writes itself.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace orvo_engine {

// IPv4 addresses and ports are kept in host order everywhere in the engine.
using Ipv4 = std::uint32_t;

enum class Protocol : std::uint8_t { icmp = 1, tcp = 6, udp = 17 };

enum class ParseError {
  none,
  tooShort,        // shorter than the headers it claims
  notIpv4,
  ipv6,            // IPv6: refused by the engine
  badHeaderLength, // IHL < 5 or beyond the packet
  badTotalLength,  // total length shorter than the header or longer than the packet
  fragment,        // a fragment (the engine takes whole datagrams only)
  badTransport,    // TCP/UDP header short or inconsistent
  otherProtocol,
};

struct PacketView {
  std::uint8_t* data = nullptr;  // the IP header
  std::size_t length = 0;        // IP total length (bytes after it are ignored)
  std::size_t ipHeaderLength = 0;
  Protocol protocol = Protocol::icmp;
  Ipv4 source = 0;
  Ipv4 destination = 0;
  std::uint16_t sourcePort = 0;       // TCP/UDP
  std::uint16_t destinationPort = 0;  // TCP/UDP
  std::uint8_t tcpFlags = 0;          // TCP
  std::size_t transportHeaderLength = 0;

  [[nodiscard]] std::uint8_t* transport() const { return data + ipHeaderLength; }
  [[nodiscard]] const std::uint8_t* payload() const { return data + ipHeaderLength + transportHeaderLength; }
  [[nodiscard]] std::size_t payloadLength() const { return length - ipHeaderLength - transportHeaderLength; }
};

inline constexpr std::uint8_t kTcpFin = 0x01, kTcpSyn = 0x02, kTcpRst = 0x04, kTcpAck = 0x10;

// Reads the packet's headers. ICMP is returned without ports.
[[nodiscard]] ParseError parsePacket(std::uint8_t* data, std::size_t size, PacketView& view);

// The Internet checksum (one's complement of the one's-complement sum), of `size` bytes
// starting from `initial` (a partial sum).
[[nodiscard]] std::uint16_t internetChecksum(const std::uint8_t* data, std::size_t size, std::uint32_t initial = 0);

// Checksum of a TCP or UDP segment with its IPv4 pseudo-header (the checksum field is taken
// as it stands, so a correct segment sums to 0).
[[nodiscard]] std::uint16_t transportChecksum(const PacketView& view);

// Incremental updates of a checksum field (network order, in place) when a 16-bit or 32-bit
// value it covers changes (RFC 1624, eqn. 3).
void checksumReplace16(std::uint8_t* field, std::uint16_t oldValue, std::uint16_t newValue);
void checksumReplace32(std::uint8_t* field, std::uint32_t oldValue, std::uint32_t newValue);

// Rewrites the packet's addresses and ports in place; the IP header checksum and the TCP/UDP
// checksum follow (a UDP checksum of zero stays zero).
void rewrite(PacketView& view, Ipv4 source, std::uint16_t sourcePort, Ipv4 destination, std::uint16_t destinationPort);

// The same for a packet whose TCP/UDP checksum is left to the device (checksum offload): its
// checksum field holds the folded sum of the pseudo-header, not complemented, so only the
// addresses change it.
void rewritePartial(PacketView& view, Ipv4 source, std::uint16_t sourcePort, Ipv4 destination,
                    std::uint16_t destinationPort);

// The field a stack with checksum offload writes: the folded pseudo-header sum of the segment.
[[nodiscard]] std::uint16_t partialChecksum(Ipv4 source, Ipv4 destination, Protocol protocol, std::size_t length);

// The UDP answer to a datagram: addresses and ports swapped, `payload` as its content.
[[nodiscard]] std::vector<std::uint8_t> udpReply(const PacketView& request, const std::uint8_t* payload, std::size_t size);

// ICMP destination unreachable, port unreachable (type 3, code 3), from the datagram's
// destination back to its source, quoting its IP header and first 8 bytes.
[[nodiscard]] std::vector<std::uint8_t> icmpPortUnreachable(const PacketView& datagram);

// A TCP reset answering `segment` (from its destination to its source).
[[nodiscard]] std::vector<std::uint8_t> tcpReset(const PacketView& segment);


// IPv6 is refused inside the device: the answer to an IPv6 TCP or UDP packet is an ICMPv6
// destination unreachable, administratively prohibited (type 1, code 1), from its destination
// back to its source, quoting as much of it as fits in 1280 bytes, so that the application
// gives up at once (and falls back to IPv4). Empty when nothing may be sent: not IPv6, short,
// not TCP/UDP (an ICMPv6 error never answers another one), or a multicast/unspecified address.
[[nodiscard]] std::vector<std::uint8_t> icmpv6Refusal(const std::uint8_t* data, std::size_t size);

// IPv4 fragments put back together. The device's MTU makes the kernel cut every datagram an
// application sends over MTU − 28 bytes; the engine carries whole datagrams only. Bounded, and
// safe against hostile fragments: at most `maxDatagrams` incomplete datagrams and `maxBytes`
// held in all (the oldest incomplete one goes first), each complete within `timeout`; a
// fragment that overlaps another (other than an exact repeat), one that ends past 65,535 bytes
// or past the datagram's end, a second different end, or a middle piece not a multiple of 8
// bytes drops the whole datagram, as the kernel does.
class FragmentReassembly {
 public:
  using Clock = std::chrono::steady_clock;
  explicit FragmentReassembly(std::size_t maxDatagrams = 64, std::size_t maxBytes = std::size_t{1} << 20,
                              Clock::duration timeout = std::chrono::seconds(5));

  // Takes one fragment (an IPv4 packet with "more fragments" set or an offset). True when it
  // completed its datagram: `whole` then holds it, with the first fragment's header, its
  // fragment fields cleared and its header checksum right.
  [[nodiscard]] bool add(const std::uint8_t* data, std::size_t size, Clock::time_point now,
                         std::vector<std::uint8_t>& whole);
  // Drops incomplete datagrams older than the time-out.
  void expire(Clock::time_point now);
  [[nodiscard]] std::size_t incomplete() const { return datagrams_.size(); }
  [[nodiscard]] std::size_t bytesHeld() const { return held_; }

 private:
  struct Piece {
    std::size_t begin = 0;
    std::vector<std::uint8_t> bytes;
  };
  struct Datagram {
    Ipv4 source = 0, destination = 0;
    std::uint16_t id = 0;
    std::uint8_t protocol = 0;
    Clock::time_point started;
    std::vector<std::uint8_t> header;  // the first fragment's, once it came
    std::size_t end = 0;               // the payload's length, once the last fragment came
    std::size_t covered = 0;           // payload bytes held (pieces never overlap)
    std::size_t cost = 0;              // what it counts against `maxBytes`
    std::vector<Piece> pieces;
  };
  void drop(std::size_t index);

  std::size_t maxDatagrams_, maxBytes_;
  Clock::duration timeout_;
  std::size_t held_ = 0;
  std::vector<Datagram> datagrams_;
};

// True for an address that is reachable on the Internet: none of the special ranges (this
// network, private, shared, loopback, link-local, documentation, benchmarking, multicast,
// reserved, broadcast).
[[nodiscard]] bool isGlobalIpv4(Ipv4 address);

[[nodiscard]] std::optional<Ipv4> parseIpv4(const char* text);
[[nodiscard]] std::string formatIpv4(Ipv4 address);

}  // namespace orvo_engine
