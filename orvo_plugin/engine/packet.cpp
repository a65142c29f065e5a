/*
 * Turns raw device bytes into a PacketView, edits packets through that view, builds replies from
 * it and joins IPv4 fragments. parsePacket comes first: the rewriting and the IPv4 replies rely on
 * the offsets it checked and on the addresses and ports it read, while the view points into the
 * caller's buffer and copies nothing. Checksums share one folded 16-bit sum, computed in full for
 * new packets and adjusted for rewritten ones. FragmentReassembly is the one part that keeps state
 * between calls; the datagram it completes is an ordinary IPv4 packet that parsePacket can take.
 */
#include "packet.h"

#include <algorithm>
#include <cstring>

namespace orvo_engine {
namespace {

// Packet fields are read and written byte by byte, so neither the host's byte order nor the
// alignment of the pointer matters.
std::uint16_t read16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] << 8 | p[1]); }
std::uint32_t read32(const std::uint8_t* p) {
  // Each byte is widened before its shift; as an int, a first byte of 0x80 or more shifted by 24
  // would reach the sign bit.
  return static_cast<std::uint32_t>(p[0]) << 24 | static_cast<std::uint32_t>(p[1]) << 16 |
         static_cast<std::uint32_t>(p[2]) << 8 | p[3];
}
void write16(std::uint8_t* p, std::uint16_t v) {
  p[0] = static_cast<std::uint8_t>(v >> 8);
  p[1] = static_cast<std::uint8_t>(v);
}
void write32(std::uint8_t* p, std::uint32_t v) {
  write16(p, static_cast<std::uint16_t>(v >> 16));
  write16(p + 2, static_cast<std::uint16_t>(v));
}

// Adds big-endian words to a running sum and folds the carries back until 16 bits remain. Results
// can be chained through `sum`, provided each earlier block had an even size, or the next words
// would be misaligned.
std::uint32_t sum16(const std::uint8_t* data, std::size_t size, std::uint32_t sum) {
  std::uint64_t s = sum;
  for (std::size_t i = 0; i + 1 < size; i += 2) s += read16(data + i);
  // An odd last byte counts as the high half of a word padded with zero: 0xAB adds 0xAB00.
  if (size & 1) s += static_cast<std::uint32_t>(data[size - 1]) << 8;
  while (s >> 16) s = (s & 0xFFFF) + (s >> 16);
  return static_cast<std::uint32_t>(s);
}

std::uint32_t pseudoHeaderSum(Ipv4 source, Ipv4 destination, Protocol protocol, std::size_t length) {
  // The length goes in unsplit; folding adds its upper half to its lower half just as a split
  // would.
  std::uint64_t s = (source >> 16) + (source & 0xFFFF) + (destination >> 16) + (destination & 0xFFFF) +
                    static_cast<std::uint8_t>(protocol) + length;
  while (s >> 16) s = (s & 0xFFFF) + (s >> 16);
  return static_cast<std::uint32_t>(s);
}

// A fresh IPv4 header (20 bytes, no options) with its checksum.
void writeIpHeader(std::uint8_t* h, std::size_t total, Protocol protocol, Ipv4 source, Ipv4 destination) {
  // Zeroing first also leaves the identification, the fragment offset and the checksum field at
  // zero; the last must be zero when the header is summed below.
  std::memset(h, 0, 20);
  h[0] = 0x45;
  // The field has 16 bits, so `total` must not exceed 65,535.
  write16(h + 2, static_cast<std::uint16_t>(total));
  h[6] = 0x40;  // don't fragment
  h[8] = 64;
  h[9] = static_cast<std::uint8_t>(protocol);
  write32(h + 12, source);
  write32(h + 16, destination);
  // Comes last because the sum covers each field written above.
  write16(h + 10, internetChecksum(h, 20));
}

// Offset from the start of the transport header. Anything but TCP gets the UDP offset, so callers
// rule out ICMP first.
std::size_t checksumOffset(Protocol protocol) { return protocol == Protocol::tcp ? 16 : 6; }

}  // namespace

// Checks run from the outside in, each length being proved before the bytes it covers are read.
// The view may be partly filled when an error is returned, so its fields count only after
// ParseError::none.
ParseError parsePacket(std::uint8_t* data, std::size_t size, PacketView& view) {
  view = PacketView{};
  if (size < 1) return ParseError::tooShort;
  const int version = data[0] >> 4;
  if (version == 6) return ParseError::ipv6;
  if (version != 4) return ParseError::notIpv4;
  if (size < 20) return ParseError::tooShort;
  // The low nibble counts 32-bit words: 0x45 gives 5 * 4 = 20 bytes, 0x46 gives 24 with options.
  const std::size_t ihl = static_cast<std::size_t>(data[0] & 0x0F) * 4;
  if (ihl < 20 || ihl > size) return ParseError::badHeaderLength;
  const std::size_t total = read16(data + 2);
  if (total < ihl || total > size) return ParseError::badTotalLength;
  const std::uint16_t fragment = read16(data + 6);
  // 0x2000 is "more fragments" and 0x1FFF the offset; the last fragment has just the offset, the
  // first just the flag, so both are tested. "Don't fragment" (0x4000) passes.
  if ((fragment & 0x2000) != 0 || (fragment & 0x1FFF) != 0) return ParseError::fragment;
  view.data = data;
  view.length = total;
  view.ipHeaderLength = ihl;
  view.source = read32(data + 12);
  view.destination = read32(data + 16);
  const std::uint8_t protocol = data[9];
  const std::uint8_t* t = data + ihl;
  // Transport sizes are measured against the IP total length, not the buffer, so trailing bytes in
  // the buffer can't make a short header look complete.
  const std::size_t rest = total - ihl;
  if (protocol == static_cast<std::uint8_t>(Protocol::tcp)) {
    if (rest < 20) return ParseError::badTransport;
    const std::size_t offset = static_cast<std::size_t>(t[12] >> 4) * 4;
    if (offset < 20 || offset > rest) return ParseError::badTransport;
    view.protocol = Protocol::tcp;
    view.sourcePort = read16(t);
    view.destinationPort = read16(t + 2);
    view.tcpFlags = t[13];
    view.transportHeaderLength = offset;
  } else if (protocol == static_cast<std::uint8_t>(Protocol::udp)) {
    if (rest < 8) return ParseError::badTransport;
    const std::size_t udpLength = read16(t + 4);
    // The UDP length may be smaller than the IP payload. With a total of 48, a 20-byte header and
    // a UDP length of 20, the view's length becomes 40 and the last 8 bytes are left out of
    // payload and checksum.
    if (udpLength < 8 || udpLength > rest) return ParseError::badTransport;
    view.protocol = Protocol::udp;
    view.sourcePort = read16(t);
    view.destinationPort = read16(t + 2);
    view.transportHeaderLength = 8;
    view.length = ihl + udpLength;  // the UDP length bounds the payload
  } else if (protocol == static_cast<std::uint8_t>(Protocol::icmp)) {
    // The transport header length stays 0, so payload() starts at the ICMP header itself.
    view.protocol = Protocol::icmp;
  } else {
    return ParseError::otherProtocol;
  }
  return ParseError::none;
}

std::uint16_t internetChecksum(const std::uint8_t* data, std::size_t size, std::uint32_t initial) {
  return static_cast<std::uint16_t>(~sum16(data, size, initial) & 0xFFFF);
}

// The same length goes into the pseudo-header and bounds the bytes summed; for UDP it is the
// datagram's own length field, as parsePacket set it.
std::uint16_t transportChecksum(const PacketView& view) {
  const std::size_t length = view.length - view.ipHeaderLength;
  return internetChecksum(view.transport(), length, pseudoHeaderSum(view.source, view.destination, view.protocol, length));
}

// Example: the words 1 and 2 have checksum 0xFFFC. Changing 2 to 5 gives 0x0003 + 0xFFFD + 0x0005
// = 0x10005, folded to 0x0006, and the field becomes 0xFFF9, the checksum of 1 and 5. The casts to
// 16 bits drop the high ones that ~ sets after promotion to int.
void checksumReplace16(std::uint8_t* field, std::uint16_t oldValue, std::uint16_t newValue) {
  // HC' = ~(~HC + ~m + m')
  std::uint32_t sum = static_cast<std::uint16_t>(~read16(field)) + static_cast<std::uint16_t>(~oldValue) + newValue;
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  write16(field, static_cast<std::uint16_t>(~sum));
}

// The two halves are separate 16-bit words to the checksum, so two updates in a row give the
// result for the whole value.
void checksumReplace32(std::uint8_t* field, std::uint32_t oldValue, std::uint32_t newValue) {
  checksumReplace16(field, static_cast<std::uint16_t>(oldValue >> 16), static_cast<std::uint16_t>(newValue >> 16));
  checksumReplace16(field, static_cast<std::uint16_t>(oldValue), static_cast<std::uint16_t>(newValue));
}

// The view must still match the packet's bytes: its old addresses and ports are what the checksum
// updates subtract. It is therefore updated last, which also lets the same view be rewritten
// again.
void rewrite(PacketView& view, Ipv4 source, std::uint16_t sourcePort, Ipv4 destination, std::uint16_t destinationPort) {
  std::uint8_t* ip = view.data;
  std::uint8_t* t = view.transport();
  std::uint8_t* ipCheck = ip + 10;
  checksumReplace32(ipCheck, view.source, source);
  checksumReplace32(ipCheck, view.destination, destination);
  if (view.protocol == Protocol::tcp || view.protocol == Protocol::udp) {
    std::uint8_t* check = t + checksumOffset(view.protocol);
    // Zero means the sender computed no UDP checksum; adjusting it would turn it into a wrong one
    // that the receiver then checks.
    const bool udpWithoutChecksum = view.protocol == Protocol::udp && read16(check) == 0;
    if (!udpWithoutChecksum) {
      // The addresses count here too, since the TCP/UDP checksum includes the pseudo-header.
      checksumReplace32(check, view.source, source);
      checksumReplace32(check, view.destination, destination);
      checksumReplace16(check, view.sourcePort, sourcePort);
      checksumReplace16(check, view.destinationPort, destinationPort);
      // A UDP checksum that comes out as zero is sent as all ones (zero means "none").
      if (view.protocol == Protocol::udp && read16(check) == 0) write16(check, 0xFFFF);
    }
    write16(t, sourcePort);
    write16(t + 2, destinationPort);
  }
  write32(ip + 12, source);
  write32(ip + 16, destination);
  view.source = source;
  view.destination = destination;
  view.sourcePort = sourcePort;
  view.destinationPort = destinationPort;
}

void rewritePartial(PacketView& view, Ipv4 source, std::uint16_t sourcePort, Ipv4 destination,
                    std::uint16_t destinationPort) {
  // ICMP has no pseudo-header sum in its checksum field, so the plain rewrite, which changes just
  // the IP header for it, fits.
  if (view.protocol != Protocol::tcp && view.protocol != Protocol::udp) {
    rewrite(view, source, sourcePort, destination, destinationPort);
    return;
  }
  std::uint8_t* check = view.transport() + checksumOffset(view.protocol);
  // RFC 1624 works on the complemented field: complement, update for the addresses, complement back.
  write16(check, static_cast<std::uint16_t>(~read16(check)));
  // With S in the field, the complement makes it look like a finished checksum; the updates then
  // yield ~(S - old + new), and the second complement brings back the plain sum. Ports are left
  // out because the device adds them later with the rest of the segment.
  checksumReplace32(check, view.source, source);
  checksumReplace32(check, view.destination, destination);
  write16(check, static_cast<std::uint16_t>(~read16(check)));
  std::uint8_t* ip = view.data;
  checksumReplace32(ip + 10, view.source, source);
  checksumReplace32(ip + 10, view.destination, destination);
  write16(view.transport(), sourcePort);
  write16(view.transport() + 2, destinationPort);
  write32(ip + 12, source);
  write32(ip + 16, destination);
  view.source = source;
  view.destination = destination;
  view.sourcePort = sourcePort;
  view.destinationPort = destinationPort;
}

// The sum is already folded to 16 bits, so the cast loses nothing.
std::uint16_t partialChecksum(Ipv4 source, Ipv4 destination, Protocol protocol, std::size_t length) {
  return static_cast<std::uint16_t>(pseudoHeaderSum(source, destination, protocol, length));
}

// `size` may be at most 65,507, so that 20 + 8 + size fits the 16-bit IP length.
std::vector<std::uint8_t> udpReply(const PacketView& request, const std::uint8_t* payload, std::size_t size) {
  std::vector<std::uint8_t> packet(20 + 8 + size);
  std::uint8_t* u = packet.data() + 20;
  write16(u, request.destinationPort);
  write16(u + 2, request.sourcePort);
  write16(u + 4, static_cast<std::uint16_t>(8 + size));
  std::memcpy(u + 8, payload, size);
  // The vector starts zeroed, so the checksum field counts as zero here. The pseudo-header uses
  // the swapped addresses, matching the IP header written below.
  std::uint16_t check = internetChecksum(u, 8 + size, pseudoHeaderSum(request.destination, request.source, Protocol::udp, 8 + size));
  // A computed zero would read as "no checksum"; 0xFFFF is its equal in one's-complement
  // arithmetic.
  write16(u + 6, check == 0 ? 0xFFFF : check);
  writeIpHeader(packet.data(), packet.size(), Protocol::udp, request.destination, request.source);
  return packet;
}

std::vector<std::uint8_t> icmpPortUnreachable(const PacketView& datagram) {
  // The IP header (at most 60 bytes) and 8 bytes of what follows.
  const std::size_t quoted = std::min<std::size_t>(std::min(datagram.length, datagram.ipHeaderLength + 8), 60 + 8);
  // A 100-byte datagram with a 20-byte header is quoted for 28 bytes, giving a 56-byte packet. The
  // quote is taken from the buffer as it is now, including any rewrite already done.
  std::vector<std::uint8_t> packet(20 + 8 + quoted);
  std::uint8_t* icmp = packet.data() + 20;
  icmp[0] = 3;
  icmp[1] = 3;
  std::memcpy(icmp + 8, datagram.data, quoted);
  // ICMP over IPv4 has no pseudo-header, so the sum starts from zero.
  write16(icmp + 2, internetChecksum(icmp, 8 + quoted));
  writeIpHeader(packet.data(), packet.size(), Protocol::icmp, datagram.destination, datagram.source);
  return packet;
}

std::vector<std::uint8_t> tcpReset(const PacketView& segment) {
  std::vector<std::uint8_t> packet(40);
  std::uint8_t* t = packet.data() + 20;
  const std::uint8_t* in = segment.transport();
  write16(t, segment.destinationPort);
  write16(t + 2, segment.sourcePort);
  // RFC 793: answer an ACK with its acknowledgement number as our sequence; otherwise
  // acknowledge everything the segment occupied.
  std::uint32_t seqLength = static_cast<std::uint32_t>(segment.payloadLength());
  // SYN and FIN each take one sequence number although they carry no data.
  if (segment.tcpFlags & kTcpSyn) ++seqLength;
  if (segment.tcpFlags & kTcpFin) ++seqLength;
  if (segment.tcpFlags & kTcpAck) {
    write32(t + 4, read32(in + 8));
    t[13] = kTcpRst;
  } else {
    // A bare SYN with sequence 1000 is acknowledged with 1001. The unsigned addition wraps at
    // 2^32, as sequence numbers do.
    write32(t + 8, read32(in + 4) + seqLength);
    t[13] = kTcpRst | kTcpAck;
  }
  // The header length in 32-bit words sits in the high nibble: 5 words, 20 bytes, no options.
  t[12] = 5 << 4;
  write16(t + 16, internetChecksum(t, 20, pseudoHeaderSum(segment.destination, segment.source, Protocol::tcp, 20)));
  writeIpHeader(packet.data(), packet.size(), Protocol::tcp, segment.destination, segment.source);
  return packet;
}

std::vector<std::uint8_t> icmpv6Refusal(const std::uint8_t* data, std::size_t size) {
  if (size < 40 || (data[0] >> 4) != 6) return {};
  // This is the fixed header's next-header field; extension headers are not walked, so a packet
  // that has them gets no answer.
  const std::uint8_t next = data[6];
  if (next != static_cast<std::uint8_t>(Protocol::tcp) && next != static_cast<std::uint8_t>(Protocol::udp)) return {};
  const std::uint8_t* source = data + 8;
  const std::uint8_t* destination = data + 24;
  const auto unspecified = [](const std::uint8_t* a) {
    for (int i = 0; i < 16; ++i) {
      if (a[i] != 0) return false;
    }
    return true;
  };
  // A first byte of 0xFF marks IPv6 multicast.
  if (source[0] == 0xFF || destination[0] == 0xFF || unspecified(source)) return {};
  // Leaves 1,232 bytes for the quote after the IPv6 and ICMPv6 headers.
  const std::size_t quoted = std::min<std::size_t>(size, 1280 - 40 - 8);
  const std::size_t icmpLength = 8 + quoted;
  std::vector<std::uint8_t> packet(40 + icmpLength, 0);
  std::uint8_t* h = packet.data();
  h[0] = 0x60;
  // IPv6 counts what follows the fixed header, so its own 40 bytes are left out, unlike IPv4's
  // total length.
  write16(h + 4, static_cast<std::uint16_t>(icmpLength));
  h[6] = 58;  // ICMPv6
  h[7] = 255;
  std::memcpy(h + 8, destination, 16);
  std::memcpy(h + 24, source, 16);
  std::uint8_t* icmp = h + 40;
  icmp[0] = 1;
  icmp[1] = 1;
  std::memcpy(icmp + 8, data, quoted);
  // Pseudo-header: both addresses, the upper-layer length and the next header.
  std::uint32_t pseudo = sum16(h + 8, 32, 0);
  // Adds the two numbers and folds again; with size 0 the null pointer is never read.
  pseudo = sum16(nullptr, 0, pseudo + static_cast<std::uint32_t>(icmpLength) + 58);
  write16(icmp + 2, internetChecksum(icmp, icmpLength, pseudo));
  return packet;
}

namespace {
// Makes tiny fragments use up the budget too: a piece of 8 bytes counts as 72.
constexpr std::size_t kPieceCost = 64;  // what a held piece costs beside its bytes
}

// At least one datagram is allowed, because add() makes room by dropping an existing one when the
// limit is reached, and with a limit of zero there would be none to drop.
FragmentReassembly::FragmentReassembly(std::size_t maxDatagrams, std::size_t maxBytes, Clock::duration timeout)
    : maxDatagrams_(std::max<std::size_t>(maxDatagrams, 1)), maxBytes_(maxBytes), timeout_(timeout) {}

// Keeps held_ equal to the sum of all costs. Erasing moves later datagrams down by one, so indexes
// above this one and references from it onwards no longer hold.
void FragmentReassembly::drop(std::size_t index) {
  held_ -= datagrams_[index].cost;
  datagrams_.erase(datagrams_.begin() + static_cast<std::ptrdiff_t>(index));
}

void FragmentReassembly::expire(Clock::time_point now) {
  // Runs backwards so that a drop moves just entries already visited. The age counts from the
  // first fragment to arrive; later ones don't extend it.
  for (std::size_t i = datagrams_.size(); i-- > 0;) {
    if (now - datagrams_[i].started > timeout_) drop(i);
  }
}

// Finds or opens the fragment's datagram, checks the piece against those held, stores it, enforces
// the budget and then tests for completeness. False covers refused, repeated, dropped and still
// incomplete alike, and `whole` is written only on success.
bool FragmentReassembly::add(const std::uint8_t* data, std::size_t size, Clock::time_point now,
                             std::vector<std::uint8_t>& whole) {
  if (size < 20 || (data[0] >> 4) != 4) return false;
  const std::size_t ihl = static_cast<std::size_t>(data[0] & 0x0F) * 4;
  const std::size_t total = read16(data + 2);
  if (ihl < 20 || ihl > total || total > size) return false;
  const std::uint16_t field = read16(data + 6);
  const bool more = (field & 0x2000) != 0;
  // The offset counts units of 8 bytes: a field of 0x20B9 means more to come, at 185 * 8 = 1480.
  const std::size_t offset = static_cast<std::size_t>(field & 0x1FFF) * 8;
  if (!more && offset == 0) return false;  // a whole datagram, not a fragment
  // Done before the lookup, so a late fragment can't join a stale datagram with the same id, and
  // the index found below stays right.
  expire(now);
  const std::size_t length = total - ihl;
  const std::size_t end = offset + length;
  const Ipv4 source = read32(data + 12), destination = read32(data + 16);
  const std::uint16_t id = read16(data + 4);
  const std::uint8_t protocol = data[9];
  std::size_t index = 0;
  while (index < datagrams_.size() &&
         !(datagrams_[index].source == source && datagrams_[index].destination == destination &&
           datagrams_[index].id == id && datagrams_[index].protocol == protocol)) {
    ++index;
  }
  const bool known = index < datagrams_.size();
  // Every fragment but the last carries a multiple of 8 bytes; nothing ends past what an IPv4
  // datagram can hold (with the smallest header).
  if (length == 0 || (more && length % 8 != 0) || end > 65535 - 20) {
    // A bad fragment spoils the datagram it names; with none known it leaves nothing behind and
    // pushes nobody out.
    if (known) drop(index);
    return false;
  }
  if (!known) {
    if (datagrams_.size() >= maxDatagrams_) {
      std::size_t oldest = 0;
      for (std::size_t i = 1; i < datagrams_.size(); ++i) {
        if (datagrams_[i].started < datagrams_[oldest].started) oldest = i;
      }
      // Must precede the push, so that the new datagram's index is simply the last.
      drop(oldest);
    }
    Datagram d;
    d.source = source;
    d.destination = destination;
    d.id = id;
    d.protocol = protocol;
    d.started = now;
    datagrams_.push_back(std::move(d));
    index = datagrams_.size() - 1;
  }
  Datagram& d = datagrams_[index];
  // One end only, and nothing past it.
  const bool badEnd = more ? (d.end != 0 && end >= d.end) : (d.end != 0 && d.end != end);
  // An `end` of 0 means the last fragment hasn't come; empty fragments were refused, so a real end
  // is never 0. A middle piece must stop short of the end, leaving room for the last one.
  bool overlap = false;
  for (const Piece& piece : d.pieces) {
    const std::size_t pieceEnd = piece.begin + piece.bytes.size();
    // Compares the range, not the content: the bytes that came first are kept.
    if (piece.begin == offset && pieceEnd == end) return false;  // an exact repeat changes nothing
    if (offset < pieceEnd && piece.begin < end) overlap = true;
    // The last fragment may arrive after pieces that lie beyond the end it declares.
    if (!more && pieceEnd > end) overlap = true;
  }
  if (badEnd || overlap) {
    drop(index);
    return false;
  }
  if (!more) d.end = end;
  // Taken at offset 0 alone, since later fragments may lack some of the first one's options.
  if (offset == 0) d.header.assign(data, data + ihl);
  d.pieces.push_back({offset, std::vector<std::uint8_t>(data + ihl, data + total)});
  d.covered += length;
  d.cost += length + kPieceCost;
  held_ += length + kPieceCost;
  // Over the budget the oldest other datagrams go first; one that alone is over it goes too.
  while (held_ > maxBytes_) {
    // The vector's size stands for "no other datagram found".
    std::size_t oldest = datagrams_.size();
    for (std::size_t i = 0; i < datagrams_.size(); ++i) {
      if (i != index && (oldest == datagrams_.size() || datagrams_[i].started < datagrams_[oldest].started)) oldest = i;
    }
    if (oldest == datagrams_.size()) {
      drop(index);
      return false;
    }
    drop(oldest);
    // The drop moved this datagram down by one; without the step the index would point at its
    // neighbour or past the end.
    if (oldest < index) --index;
  }
  // Looked up afresh, because drops in the loop may have moved the datagram that `d` referred to.
  Datagram& complete = datagrams_[index];
  // Pieces neither overlap nor pass the end, so equal byte counts mean no gaps: 1480 + 1480 + 40
  // covers an end of 3000 in any order of arrival.
  if (complete.header.empty() || complete.end == 0 || complete.covered != complete.end) return false;
  const std::size_t headerSize = complete.header.size();
  // The earlier limit assumed a 20-byte header. With 60 bytes of header, an end of 65,500 passes
  // there but makes 65,560 here.
  if (headerSize + complete.end > 65535) {
    drop(index);
    return false;
  }
  whole.assign(complete.header.begin(), complete.header.end());
  whole.resize(headerSize + complete.end);
  for (const Piece& piece : complete.pieces) {
    std::memcpy(whole.data() + headerSize + piece.begin, piece.bytes.data(), piece.bytes.size());
  }
  write16(whole.data() + 2, static_cast<std::uint16_t>(whole.size()));
  // Clears the whole field, "don't fragment" included.
  write16(whole.data() + 6, 0);
  // The old checksum must be zero while the new one is summed.
  write16(whole.data() + 10, 0);
  write16(whole.data() + 10, internetChecksum(whole.data(), headerSize));
  // Comes after the copying, as it destroys the datagram `complete` refers to.
  drop(index);
  return true;
}

bool isGlobalIpv4(Ipv4 address) {
  struct Range {
    Ipv4 network;
    int prefix;
  };
  static constexpr Range kSpecial[] = {
      {0x00000000u, 8},   // this network
      {0x0A000000u, 8},   // private
      {0x64400000u, 10},  // shared address space (carrier-grade NAT)
      {0x7F000000u, 8},   // loopback
      {0xA9FE0000u, 16},  // link-local
      {0xAC100000u, 12},  // private
      {0xC0000000u, 24},  // IETF protocol assignments
      {0xC0000200u, 24},  // documentation
      {0xC0A80000u, 16},  // private
      {0xC6120000u, 15},  // benchmarking (and the engine's fake addresses)
      {0xC6336400u, 24},  // documentation
      {0xCB007100u, 24},  // documentation
      {0xE0000000u, 4},   // multicast
      {0xF0000000u, 4},   // reserved, and the limited broadcast
  };
  for (const Range& r : kSpecial) {
    // A prefix of 12 shifts by 20 and gives 0xFFF00000. Prefixes in the table must be 1 to 32, as
    // a shift by 32 is undefined, and each network must have its host bits clear or it would never
    // match.
    const Ipv4 mask = 0xFFFFFFFFu << (32 - r.prefix);
    if ((address & mask) == r.network) return false;
  }
  return true;
}

std::optional<Ipv4> parseIpv4(const char* text) {
  // Strict dotted quad: four decimal parts of 0-255, no leading zeros, nothing else.
  Ipv4 value = 0;
  const char* p = text;
  for (int part = 0; part < 4; ++part) {
    if (part > 0 && *p++ != '.') return std::nullopt;
    if (*p < '0' || *p > '9') return std::nullopt;
    // "0" passes, "01" doesn't.
    if (*p == '0' && p[1] >= '0' && p[1] <= '9') return std::nullopt;
    unsigned n = 0;
    int digits = 0;
    // Stopping at four digits keeps `n` below 10,000, so a long run of digits can't overflow it;
    // the test below then refuses the fourth.
    while (*p >= '0' && *p <= '9' && digits < 4) {
      n = n * 10 + static_cast<unsigned>(*p++ - '0');
      ++digits;
    }
    if (n > 255 || digits > 3) return std::nullopt;
    // The first part ends up in the top byte, which is the host-order form used by the rest of the
    // code.
    value = value << 8 | n;
  }
  if (*p != '\0') return std::nullopt;
  return value;
}

// Writes the form parseIpv4 accepts, so a formatted address parses back to the same value.
std::string formatIpv4(Ipv4 address) {
  return std::to_string(address >> 24) + "." + std::to_string((address >> 16) & 0xFF) + "." +
         std::to_string((address >> 8) & 0xFF) + "." + std::to_string(address & 0xFF);
}

}  // namespace orvo_engine
