// The tunnel engine's portable core: packet parsing and rewriting, checksums, fragments, DNS,
// the fake address pool, NAT, rules, the configuration it takes, the SOCKS5 handshake and
// where a line's UDP may go.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <ostream>
#include <string>
#include <tuple>
#include <vector>

#include "dns.h"
#include "engine_config.h"
#include "nat.h"
#include "packet.h"
#include "socks5_handshake.h"
#include "socks_udp.h"
#include "tunnel_config.h"

namespace {

using namespace orvo_engine;
using Bytes = std::vector<std::uint8_t>;

// `value()` throws when the text is not a dotted quad, so a mistyped address stops the test
// instead of quietly becoming another address.
Ipv4 ip(const char* text) { return parseIpv4(text).value(); }

// Writes in network byte order, high byte first, over bytes that are already there. The vector is
// not grown and the index is not checked, so it must already reach `at + 2`.
void put16(Bytes& b, std::size_t at, std::uint16_t v) {
  b[at] = static_cast<std::uint8_t>(v >> 8);
  b[at + 1] = static_cast<std::uint8_t>(v);
}
// The high half goes first, so the four bytes are in network order too: 0x0A000001 is written as
// 0A 00 00 01.
void put32(Bytes& b, std::size_t at, std::uint32_t v) {
  put16(b, at, static_cast<std::uint16_t>(v >> 16));
  put16(b, at + 2, static_cast<std::uint16_t>(v));
}

// A well-formed IPv4 packet: `ipOptions` bytes of IP options, a TCP header with
// `tcpOptions` bytes of options (or an 8-byte UDP header), `payload` bytes, checksums right.
Bytes makePacket(Protocol protocol, Ipv4 src, std::uint16_t sport, Ipv4 dst, std::uint16_t dport,
                 std::size_t payload = 10, std::size_t ipOptions = 0, std::size_t tcpOptions = 0,
                 std::uint8_t flags = kTcpSyn) {
  // Both header lengths are stored as counts of 32-bit words, so the option sizes must be
  // multiples of 4. With 4 bytes of IP options the header is 24 bytes and the first byte becomes
  // 0x40 | 6 = 0x46. The field has 4 bits, which limits each header to 60 bytes and its options to
  // 40.
  const std::size_t ihl = 20 + ipOptions;
  const std::size_t th = protocol == Protocol::tcp ? 20 + tcpOptions : 8;
  // Starting from zeros matters for the checksums: each is computed while its own field still
  // holds 0.
  Bytes b(ihl + th + payload, 0);
  b[0] = static_cast<std::uint8_t>(0x40 | ihl / 4);
  put16(b, 2, static_cast<std::uint16_t>(b.size()));
  // Sets "don't fragment" and leaves the offset and "more fragments" at zero, so the parser does
  // not take the packet for a fragment.
  b[6] = 0x40;
  b[8] = 64;
  b[9] = static_cast<std::uint8_t>(protocol);
  put32(b, 12, src);
  put32(b, 16, dst);
  for (std::size_t i = 0; i < ipOptions; ++i) b[20 + i] = 1;  // NOPs
  put16(b, ihl, sport);
  put16(b, ihl + 2, dport);
  if (protocol == Protocol::tcp) {
    put32(b, ihl + 4, 0x12345678);
    // The data offset sits in the upper four bits: 12 bytes of options make a 32-byte header, 32 /
    // 4 = 8, written as 0x80.
    b[ihl + 12] = static_cast<std::uint8_t>((th / 4) << 4);
    b[ihl + 13] = flags;
    put16(b, ihl + 14, 65535);
    for (std::size_t i = 0; i < tcpOptions; ++i) b[ihl + 20 + i] = 1;
  } else {
    // UDP counts its own 8-byte header in its length, so a payload of 10 is written as 18.
    put16(b, ihl + 4, static_cast<std::uint16_t>(8 + payload));
  }
  // The pattern repeats only after 256 bytes, so a payload piece that lands at a wrong offset is
  // very likely to show in a comparison.
  for (std::size_t i = 0; i < payload; ++i) b[ihl + th + i] = static_cast<std::uint8_t>(i * 7 + 3);
  // The IP checksum covers the header with its options, so it is computed only after the lengths,
  // addresses and options are in place. The payload and the transport header do not enter it.
  put16(b, 10, internetChecksum(b.data(), ihl));
  // The transport checksum is computed from a parsed view. Parsing works here although that
  // checksum is still 0, because the parser judges structure and not checksums. The view refers to
  // the bytes of `b`, so `b` must not be resized between here and the last write.
  PacketView v;
  EXPECT_EQ(parsePacket(b.data(), b.size(), v), ParseError::none);
  // The checksum field is at byte 16 of a TCP header and at byte 6 of a UDP header.
  const std::size_t field = ihl + (protocol == Protocol::tcp ? 16 : 6);
  put16(b, field, transportChecksum(v));
  return b;
}

// Summing bytes that already include a right checksum gives 0, so the packet is judged as it
// stands, without clearing and recomputing the fields. ICMP for IPv4 has no pseudo-header and is
// summed over its message alone, while TCP and UDP go through transportChecksum(). A packet that
// does not parse counts as wrong. Lengths come from the view, so bytes beyond the IP total length
// are left out.
bool checksumsHold(Bytes& b) {
  PacketView v;
  if (parsePacket(b.data(), b.size(), v) != ParseError::none) return false;
  if (internetChecksum(b.data(), v.ipHeaderLength) != 0) return false;
  return v.protocol == Protocol::icmp ? internetChecksum(v.transport(), v.length - v.ipHeaderLength) == 0
                                      : transportChecksum(v) == 0;
}

// ---- parsing ----

struct ParseCase {
  // Becomes part of the generated test's name, so it must be unique in its suite and hold only
  // letters, digits and underscores.
  const char* name;
  Bytes packet;
  ParseError expected;
};
// googletest finds this by argument-dependent lookup when it describes a parameter. Without it the
// struct would be shown as raw bytes.
void PrintTo(const ParseCase& c, std::ostream* os) { *os << c.name; }

// 50 bytes: the IP header in 0 to 19, the TCP header in 20 to 39, then 10 bytes of payload. The
// edits in the parse cases rest on this layout; byte 32, for example, is the TCP data offset.
Bytes tcp() { return makePacket(Protocol::tcp, ip("10.0.0.1"), 40000, ip("93.184.216.34"), 443); }
// 38 bytes, with the UDP length at byte 24 and the UDP checksum at byte 26. Changing the IP
// options or the payload here would break the cases that write to those offsets.
Bytes udp() { return makePacket(Protocol::udp, ip("10.0.0.1"), 5353, ip("8.8.8.8"), 53); }
// Cuts the bytes but leaves the lengths in the headers as they were, so the result claims more
// than it holds until a case corrects the total length with edited().
Bytes prefix(Bytes b, std::size_t n) {
  b.resize(n);
  return b;
}
// Works on its own copy and does not renew the checksums. The cases can therefore damage one field
// at a time, and the errors they expect concern structure only.
template <typename F>
Bytes edited(Bytes b, F f) {
  f(b);
  return b;
}

class PacketParsing : public ::testing::TestWithParam<ParseCase> {};

// The parameter is const, while the parser wants bytes it can hand on for rewriting, so each case
// parses a copy of its packet.
TEST_P(PacketParsing, RefusesWhatItCannotTrust) {
  Bytes b = GetParam().packet;
  PacketView v;
  EXPECT_EQ(parsePacket(b.data(), b.size(), v), GetParam().expected);
}

// Some cases have two wrong fields and so fix the order of the checks. 0x4F claims a 60-byte
// header in 40 bytes; the total length of 50 is too large as well, but the header error is
// reported. With 24 bytes and a normal header, the total length is what fails. `tcpHeaderCut`
// corrects the total length to 30, so that only the 10 bytes left for TCP are at fault. A data
// offset of 0xF0 asks for 60 bytes where 30 remain.
INSTANTIATE_TEST_SUITE_P(
    Packets, PacketParsing,
    ::testing::Values(
        ParseCase{"tcpWithOptions", makePacket(Protocol::tcp, 1, 2, 3, 4, 0, 8, 12), ParseError::none},
        ParseCase{"udp", udp(), ParseError::none},
        ParseCase{"empty", {}, ParseError::tooShort},
        ParseCase{"shorterThanAnIpHeader", prefix(tcp(), 19), ParseError::tooShort},
        ParseCase{"ipv6", edited(Bytes(40, 0), [](Bytes& b) { b[0] = 0x60; }), ParseError::ipv6},
        ParseCase{"versionFive", edited(tcp(), [](Bytes& b) { b[0] = 0x55; }), ParseError::notIpv4},
        ParseCase{"headerLengthBelowFive", edited(tcp(), [](Bytes& b) { b[0] = 0x44; }), ParseError::badHeaderLength},
        ParseCase{"optionsBeyondThePacket", prefix(tcp(), 24) /* IHL 5 ok but */,
                  ParseError::badTotalLength},
        ParseCase{"headerLengthBeyondThePacket", edited(prefix(tcp(), 40), [](Bytes& b) { b[0] = 0x4F; }),
                  ParseError::badHeaderLength},
        ParseCase{"totalLengthBeyondThePacket", edited(tcp(), [](Bytes& b) { put16(b, 2, 1500); }), ParseError::badTotalLength},
        ParseCase{"totalLengthInsideTheHeader", edited(tcp(), [](Bytes& b) { put16(b, 2, 12); }), ParseError::badTotalLength},
        ParseCase{"moreFragments", edited(tcp(), [](Bytes& b) { b[6] = 0x20; }), ParseError::fragment},
        ParseCase{"laterFragment", edited(tcp(), [](Bytes& b) { put16(b, 6, 0x0010); }), ParseError::fragment},
        ParseCase{"tcpHeaderCut", edited(prefix(tcp(), 30), [](Bytes& b) { put16(b, 2, 30); }),
                  ParseError::badTransport},
        ParseCase{"tcpDataOffsetBelowFive", edited(tcp(), [](Bytes& b) { b[32] = 0x40; }), ParseError::badTransport},
        ParseCase{"tcpOptionsBeyondThePacket", edited(tcp(), [](Bytes& b) { b[32] = 0xF0; }), ParseError::badTransport},
        ParseCase{"udpLengthBelowEight", edited(udp(), [](Bytes& b) { put16(b, 24, 4); }), ParseError::badTransport},
        ParseCase{"udpLengthBeyondThePacket", edited(udp(), [](Bytes& b) { put16(b, 24, 200); }), ParseError::badTransport},
        ParseCase{"udpHeaderCut", edited(prefix(udp(), 24), [](Bytes& b) { put16(b, 2, 24); }),
                  ParseError::badTransport},
        ParseCase{"gre", edited(tcp(), [](Bytes& b) { b[9] = 47; }), ParseError::otherProtocol}),
    [](const auto& info) { return std::string(info.param.name); });

// Options in both headers move what follows: 8 bytes of IP options put the ports at byte 28
// instead of 20, and 12 bytes of TCP options put the payload at byte 60. The whole packet is 28 +
// 32 + 5 = 65 bytes, so a payload length of 5 comes out only when both header lengths are read
// from the packet.
TEST(PacketParsingFields, ReadsPortsAfterIpAndTcpOptions) {
  Bytes b = makePacket(Protocol::tcp, ip("10.0.0.1"), 40001, ip("1.2.3.4"), 8443, 5, 8, 12, kTcpSyn | kTcpAck);
  PacketView v;
  ASSERT_EQ(parsePacket(b.data(), b.size(), v), ParseError::none);
  EXPECT_EQ(v.ipHeaderLength, 28u);
  EXPECT_EQ(v.transportHeaderLength, 32u);
  EXPECT_EQ(v.sourcePort, 40001);
  EXPECT_EQ(v.destinationPort, 8443);
  EXPECT_EQ(v.tcpFlags, kTcpSyn | kTcpAck);
  EXPECT_EQ(v.payloadLength(), 5u);
  EXPECT_EQ(v.source, ip("10.0.0.1"));
}

// The parser is given 68 bytes but must report the 38 that the IP header states. Code that works
// from the view's length then leaves the extra 0xEE bytes out of checksums and payload.
TEST(PacketParsingFields, TrailingBytesBeyondTheTotalLengthAreIgnored) {
  Bytes b = udp();
  const std::size_t real = b.size();
  b.resize(real + 30, 0xEE);
  PacketView v;
  ASSERT_EQ(parsePacket(b.data(), b.size(), v), ParseError::none);
  EXPECT_EQ(v.length, real);
}

// ---- rewriting and checksums ----

struct RewriteCase {
  const char* name;
  Protocol protocol;
  const char* source;
  std::uint16_t sourcePort;
  const char* destination;
  std::uint16_t destinationPort;
  // Odd sizes matter here: the checksum adds 16-bit words, and a last single byte has to be padded
  // with a zero byte.
  std::size_t payload;
};
void PrintTo(const RewriteCase& c, std::ostream* os) { *os << c.name; }

class Rewriting : public ::testing::TestWithParam<RewriteCase> {};

// rewrite() changes the packet in place, so the result is parsed afresh: a second view shows what
// the bytes really hold, whatever the first one remembers. The checksums are also verified before
// the rewrite, because a packet that was wrong from the start would put the blame on the wrong
// function.
TEST_P(Rewriting, KeepsEveryChecksumRight) {
  const auto& c = GetParam();
  // Four bytes of IP options put the transport header at byte 24. A rewrite that assumed byte 20
  // would write the ports into the options and fail here.
  Bytes b = makePacket(c.protocol, ip("10.0.0.1"), 51000, ip("93.184.216.34"), 443, c.payload, 4, 0);
  ASSERT_TRUE(checksumsHold(b));
  PacketView v;
  ASSERT_EQ(parsePacket(b.data(), b.size(), v), ParseError::none);
  rewrite(v, ip(c.source), c.sourcePort, ip(c.destination), c.destinationPort);
  EXPECT_TRUE(checksumsHold(b));
  PacketView again;
  ASSERT_EQ(parsePacket(b.data(), b.size(), again), ParseError::none);
  EXPECT_EQ(again.source, ip(c.source));
  EXPECT_EQ(again.sourcePort, c.sourcePort);
  EXPECT_EQ(again.destination, ip(c.destination));
  EXPECT_EQ(again.destinationPort, c.destinationPort);
}

// The extreme cases aim at one's-complement arithmetic, where 0x0000 and 0xFFFF both stand for
// zero. Addresses and ports made of nothing but ones or zeros are where an update by differences
// most easily ends on the wrong one of the two. The payload of 1399 bytes covers the odd length.
INSTANTIATE_TEST_SUITE_P(
    Rewrites, Rewriting,
    ::testing::Values(RewriteCase{"tcpToTheListener", Protocol::tcp, "10.0.0.2", 1024, "10.0.0.1", 34567, 100},
                      RewriteCase{"tcpBackToTheApplication", Protocol::tcp, "198.18.0.5", 80, "10.0.0.1", 51000, 0},
                      RewriteCase{"tcpExtremeValues", Protocol::tcp, "255.255.255.255", 65535, "0.0.0.1", 1, 1},
                      RewriteCase{"tcpOddPayload", Protocol::tcp, "1.2.3.4", 4321, "4.3.2.1", 1234, 1399},
                      RewriteCase{"udp", Protocol::udp, "10.0.0.2", 5353, "10.0.0.1", 53, 33},
                      RewriteCase{"udpExtremeValues", Protocol::udp, "255.255.255.255", 65535, "0.0.0.0", 0, 0}),
    [](const auto& info) { return std::string(info.param.name); });

// With checksum offload the transport field holds only the sum of the pseudo-header, and whoever
// completes it later adds the header and payload. The rewrite must therefore carry the new
// addresses into the field but not the new ports, which will be summed in that later step. The
// expected value is accordingly computed from addresses, protocol and length alone.
TEST_P(Rewriting, KeepsAnOffloadedChecksumThePseudoHeaderSumOfTheNewAddresses) {
  const auto& c = GetParam();
  Bytes b = makePacket(c.protocol, ip("10.0.0.1"), 51000, ip("93.184.216.34"), 443, c.payload, 0, 0);
  PacketView v;
  ASSERT_EQ(parsePacket(b.data(), b.size(), v), ParseError::none);
  // The pseudo-header takes the length of the transport header plus payload, so the IP header with
  // its options is subtracted.
  const std::size_t length = v.length - v.ipHeaderLength;
  const std::size_t field = v.ipHeaderLength + (c.protocol == Protocol::tcp ? 16 : 6);
  // Replaces the complete checksum that makePacket() wrote by the partial one an offloading sender
  // would leave there.
  put16(b, field, partialChecksum(v.source, v.destination, c.protocol, length));
  rewritePartial(v, ip(c.source), c.sourcePort, ip(c.destination), c.destinationPort);
  const std::uint16_t expected = partialChecksum(ip(c.source), ip(c.destination), c.protocol, length);
  // 0x0000 and 0xFFFF are the same sum in one's complement.
  const std::uint16_t got = static_cast<std::uint16_t>(b[field] << 8 | b[field + 1]);
  EXPECT_TRUE(got == expected || (got == 0xFFFF && expected == 0) || (got == 0 && expected == 0xFFFF))
      << std::hex << got << " " << expected;
  EXPECT_EQ(internetChecksum(b.data(), v.ipHeaderLength), 0) << "the IP header checksum stays complete";
  PacketView again;
  ASSERT_EQ(parsePacket(b.data(), b.size(), again), ParseError::none);
  EXPECT_EQ(again.sourcePort, c.sourcePort);
  EXPECT_EQ(again.destination, ip(c.destination));
}

// In UDP over IPv4 a checksum field of 0 says that the sender computed none. An update by
// differences would turn it into some other value, which the receiver would then verify against
// the data and find wrong. The IP header has no such exception, so its checksum must still follow
// the new addresses.
TEST(RewritingUdp, AChecksumOfZeroMeansNoneAndStaysZero) {
  Bytes b = udp();
  // Byte 26 is the checksum field: 20 bytes of IP header plus 6.
  put16(b, 26, 0);
  PacketView v;
  ASSERT_EQ(parsePacket(b.data(), b.size(), v), ParseError::none);
  rewrite(v, ip("10.0.0.2"), 1, ip("10.0.0.1"), 2);
  EXPECT_EQ(b[26], 0);
  EXPECT_EQ(b[27], 0);
  EXPECT_EQ(internetChecksum(b.data(), 20), 0);
}

// The four words add up to 0x2DDF0. Folding the carry back in gives 0xDDF0 + 2 = 0xDDF2, and the
// checksum is the complement of that, 0x220D. The mask is needed because `~` works on an int and
// sets the upper bits as well.
TEST(Checksum, MatchesTheRfc1071Example) {
  const std::uint8_t data[] = {0x00, 0x01, 0xf2, 0x03, 0xf4, 0xf5, 0xf6, 0xf7};
  EXPECT_EQ(internetChecksum(data, sizeof(data)), static_cast<std::uint16_t>(~0xddf2 & 0xFFFF));
}

TEST(Checksum, IncrementalUpdateEqualsRecomputation) {
  // Sweeps values so that the one's-complement corners (0x0000/0xFFFF) are met.
  for (std::uint32_t seed = 0; seed < 2000; ++seed) {
    // The 20 bytes stand in for an IP header: the checksum field is at 10 and the word being
    // replaced, at 12, is where the source address would be. The fill runs over the checksum field
    // too, so that field is cleared again before the sum is taken.
    Bytes b(20, 0);
    for (std::size_t i = 0; i < b.size(); ++i) b[i] = static_cast<std::uint8_t>((seed * 131 + i * 29) >> (i % 3));
    put16(b, 10, 0);
    put16(b, 10, internetChecksum(b.data(), 20));
    // The product wraps modulo 2^32, which spreads the new values over the whole range. The
    // multiplier is odd, so no two seeds give the same value.
    const std::uint32_t newValue = seed * 2654435761u;
    // The old value has to be read before put32() overwrites it, since the update works from the
    // difference between the two. The cast comes before the shift by 24 because a byte would
    // otherwise be promoted to a signed int.
    const std::uint32_t oldValue = static_cast<std::uint32_t>(b[12]) << 24 | b[13] << 16 | b[14] << 8 | b[15];
    put32(b, 12, newValue);
    Bytes expected = b;
    checksumReplace32(b.data() + 10, oldValue, newValue);
    // Asks that the header sums to zero and does not compare the field itself, so either form of a
    // one's-complement zero passes. ASSERT ends the sweep at the first bad seed instead of
    // reporting thousands.
    ASSERT_EQ(internetChecksum(b.data(), 20), 0) << seed;
  }
}

// Covers three answers that the engine writes itself: a UDP reply, an ICMP refusal and a TCP
// reset. Each is built from the view of a packet the application sent, must carry right checksums,
// and must parse again. For the reply and the reset, source and destination have to be exchanged,
// or the application's socket would not recognise them as its own.
TEST(EnginePackets, RepliesTheEngineWritesAreWellFormed) {
  Bytes query = makePacket(Protocol::udp, ip("10.0.0.1"), 40000, ip("192.168.1.1"), 9999, 20);
  PacketView q;
  ASSERT_EQ(parsePacket(query.data(), query.size(), q), ParseError::none);

  const std::uint8_t answer[] = {1, 2, 3, 4, 5};
  Bytes reply = udpReply(q, answer, sizeof(answer));
  ASSERT_TRUE(checksumsHold(reply));
  PacketView r;
  ASSERT_EQ(parsePacket(reply.data(), reply.size(), r), ParseError::none);
  EXPECT_EQ(r.source, ip("192.168.1.1"));
  EXPECT_EQ(r.sourcePort, 9999);
  EXPECT_EQ(r.destination, ip("10.0.0.1"));
  EXPECT_EQ(r.destinationPort, 40000);
  EXPECT_EQ(r.payloadLength(), sizeof(answer));

  Bytes refusal = icmpPortUnreachable(q);
  ASSERT_TRUE(checksumsHold(refusal));
  PacketView i;
  ASSERT_EQ(parsePacket(refusal.data(), refusal.size(), i), ParseError::none);
  EXPECT_EQ(i.protocol, Protocol::icmp);
  EXPECT_EQ(i.destination, ip("10.0.0.1"));
  // Type 3 with code 3 is "destination unreachable, port unreachable". The quote starts after the
  // 8-byte ICMP header and is compared for 28 bytes: the 20-byte IP header and the 8-byte UDP
  // header, whose ports let the sender's system find the socket concerned.
  EXPECT_EQ(i.transport()[0], 3);
  EXPECT_EQ(i.transport()[1], 3);
  // The quoted header and the first 8 bytes identify the refused datagram.
  EXPECT_EQ(std::memcmp(i.transport() + 8, query.data(), 28), 0);

  // TCP forms a reset differently for a segment with ACK and for one without, so both kinds are
  // tried, and FIN as well. The casts give the braced list a single element type, which the loop
  // needs to deduce it.
  for (const std::uint8_t flags : {kTcpSyn, static_cast<std::uint8_t>(kTcpAck), static_cast<std::uint8_t>(kTcpAck | kTcpFin)}) {
    Bytes segment = makePacket(Protocol::tcp, ip("10.0.0.1"), 40000, ip("1.1.1.1"), 443, 7, 0, 0, flags);
    PacketView s;
    ASSERT_EQ(parsePacket(segment.data(), segment.size(), s), ParseError::none);
    Bytes rst = tcpReset(s);
    ASSERT_TRUE(checksumsHold(rst)) << int(flags);
    PacketView t;
    ASSERT_EQ(parsePacket(rst.data(), rst.size(), t), ParseError::none);
    EXPECT_TRUE(t.tcpFlags & kTcpRst);
    EXPECT_EQ(t.destinationPort, 40000);
    EXPECT_EQ(t.sourcePort, 443);
  }
}

// The fixed IPv6 header is 40 bytes, with the source at 8 and the destination at 24. The first
// byte of an address decides its kind: 0x20 makes it global unicast and 0xFF multicast. Behind the
// header come counting bytes and no real transport header; `next` merely says what they are
// supposed to be.
Bytes ipv6Packet(std::uint8_t next, std::uint8_t sourceFirst, std::uint8_t destinationFirst, std::size_t payload) {
  Bytes b(40 + payload, 0);
  b[0] = 0x60;
  put16(b, 4, static_cast<std::uint16_t>(payload));
  b[6] = next;
  b[7] = 64;
  b[8] = sourceFirst;
  b[9] = 0x01;
  b[23] = 1;
  b[24] = destinationFirst;
  b[25] = 0x02;
  b[39] = 2;
  for (std::size_t i = 0; i < payload; ++i) b[40 + i] = static_cast<std::uint8_t>(i);
  return b;
}

// The ICMPv6 checksum recomputed from scratch over the pseudo-header.
std::uint16_t icmpv6Checksum(const Bytes& p) {
  // Bytes 8 to 39 are the source and destination, already in the order in which the pseudo-header
  // wants them.
  Bytes pseudo(p.begin() + 8, p.begin() + 40);
  const std::size_t length = p.size() - 40;
  // The length takes four bytes and the next-header value 58 follows three zeros. Only the lower
  // 16 bits of the length are filled in, which is enough for the messages here. Because the
  // message is appended with its checksum in place, a right one makes the function return 0.
  pseudo.insert(pseudo.end(), {0, 0, static_cast<std::uint8_t>(length >> 8), static_cast<std::uint8_t>(length), 0, 0, 0, 58});
  pseudo.insert(pseudo.end(), p.begin() + 40, p.end());
  return internetChecksum(pseudo.data(), pseudo.size());
}

TEST(Ipv6Refusal, TcpAndUdpGetAnAdministrativelyProhibited) {
  for (const std::uint8_t next : {std::uint8_t{6}, std::uint8_t{17}}) {
    // One packet that fits into the refusal whole and one that cannot. For the second the quote
    // must be cut: 1280 minus 40 bytes of IPv6 header and 8 of ICMPv6 leaves at most 1232 of the
    // 3040 bytes.
    for (const std::size_t payload : {std::size_t{20}, std::size_t{3000}}) {
      const Bytes in = ipv6Packet(next, 0x20, 0x20, payload);
      const Bytes out = icmpv6Refusal(in.data(), in.size());
      ASSERT_FALSE(out.empty());
      EXPECT_LE(out.size(), 1280u) << "fits the IPv6 minimum MTU";
      EXPECT_EQ(out[0] >> 4, 6);
      EXPECT_EQ(out[6], 58);
      EXPECT_EQ(std::memcmp(out.data() + 8, in.data() + 24, 16), 0) << "from the packet's destination";
      EXPECT_EQ(std::memcmp(out.data() + 24, in.data() + 8, 16), 0) << "to its source";
      // ICMPv6 type 1 with code 1 is "destination unreachable, administratively prohibited".
      EXPECT_EQ(out[40], 1);
      EXPECT_EQ(out[41], 1);
      // The IPv6 payload length does not include the fixed header, hence the 40 taken off.
      EXPECT_EQ(static_cast<std::size_t>(out[4] << 8 | out[5]), out.size() - 40);
      EXPECT_EQ(icmpv6Checksum(out), 0);
      EXPECT_EQ(std::memcmp(out.data() + 48, in.data(), 40), 0) << "quotes the refused packet";
    }
  }
}

// A refusal sent in answer to ICMPv6 could set off error after error, and a multicast or
// unspecified source names no single host to send it to. For such packets, and for bytes that are
// no complete IPv6 header, the function gives an empty result, which the caller has to take as
// "send nothing".
TEST(Ipv6Refusal, NothingAnswersErrorsMulticastOrGarbage) {
  const Bytes icmp = ipv6Packet(58, 0x20, 0x20, 8);
  const Bytes multicastDestination = ipv6Packet(6, 0x20, 0xFF, 20);
  const Bytes multicastSource = ipv6Packet(6, 0xFF, 0x20, 20);
  Bytes unspecified = ipv6Packet(17, 0x00, 0x20, 20);
  // Clears all 16 bytes of the source. Passing 0x00 for its first byte is not enough, because
  // ipv6Packet() also sets bytes 9 and 23.
  std::fill(unspecified.begin() + 8, unspecified.begin() + 24, 0);
  // One byte less than the fixed header, so reading the full destination address would already run
  // past the end.
  const Bytes cut = prefix(ipv6Packet(6, 0x20, 0x20, 20), 39);
  const Bytes ipv4 = tcp();
  for (const Bytes* b : std::initializer_list<const Bytes*>{&icmp, &multicastDestination, &multicastSource, &unspecified, &cut, &ipv4}) {
    EXPECT_TRUE(icmpv6Refusal(b->data(), b->size()).empty());
  }
}

TEST(Ipv4Text, ParsesDottedQuadsOnly) {
  EXPECT_EQ(parseIpv4("10.0.0.1"), 0x0A000001u);
  EXPECT_EQ(parseIpv4("255.255.255.255"), 0xFFFFFFFFu);
  for (const char* bad : {"", "10.0.0", "10.0.0.1.", "10.0.0.256", "1.2.3.4 ", "01.2.3.4", "a.b.c.d", "1..2.3", "1234.1.1.1"}) {
    EXPECT_FALSE(parseIpv4(bad)) << bad;
  }
  EXPECT_EQ(formatIpv4(0xC6120001u), "198.18.0.1");
}

// ---- fragments ----

// `datagram` cut the way the kernel cuts it for a smaller MTU: pieces of `piece` bytes of
// payload (a multiple of 8), the IP header on each, "more fragments" on all but the last.
struct Fragment {
  std::size_t offset;  // payload bytes
  std::size_t length;
  bool more;
};
Bytes fragmentOf(const Bytes& datagram, Fragment f, std::uint16_t id = 77) {
  // The low four bits of the first byte count 32-bit words, so IP options are copied along with
  // the header onto each fragment.
  const std::size_t ihl = static_cast<std::size_t>(datagram[0] & 0x0F) * 4;
  Bytes out(datagram.begin(), datagram.begin() + static_cast<std::ptrdiff_t>(ihl));
  for (std::size_t i = 0; i < f.length; ++i) {
    const std::size_t at = ihl + f.offset + i;
    // Beyond the end of the datagram the fragment is filled with 0xAB. That lets the hostile cases
    // claim ranges that the datagram never had, and makes the filler recognisable if it ever
    // reached a result.
    out.push_back(at < datagram.size() ? datagram[at] : 0xAB);
  }
  put16(out, 2, static_cast<std::uint16_t>(out.size()));
  put16(out, 4, id);
  // The offset field counts units of 8 bytes, so an offset of 1376 is stored as 172, or 0x20AC
  // with "more fragments" set. An offset that is no multiple of 8 would be rounded down here. The
  // write also removes the "don't fragment" bit that makePacket() set.
  put16(out, 6, static_cast<std::uint16_t>((f.more ? 0x2000 : 0) | (f.offset / 8)));
  // The copied header still holds the checksum of the whole datagram, which must be cleared before
  // the sum is taken over the new length, id and offset.
  put16(out, 10, 0);
  put16(out, 10, internetChecksum(out.data(), ihl));
  return out;
}
// For a payload of 3008 and pieces of 1376 this gives offsets 0, 1376 and 2752 with lengths 1376,
// 1376 and 256, and only the last has `more` unset. A piece size of 0 would never end the loop.
std::vector<Fragment> cut(std::size_t payload, std::size_t piece) {
  std::vector<Fragment> pieces;
  for (std::size_t at = 0; at < payload; at += piece) {
    pieces.push_back({at, std::min(piece, payload - at), at + piece < payload});
  }
  return pieces;
}

// Each order starts with an empty FragmentReassembly. add() may return true just once, with the
// piece that closes the last gap, and nothing may remain held afterwards. A piece that arrives
// again with the same range is harmless; it is not treated as an overlap, which would drop the
// datagram.
TEST(Fragments, PutBackTogetherWhateverTheOrderAndRepeats) {
  const Bytes datagram = makePacket(Protocol::udp, ip("10.0.0.1"), 5000, ip("10.202.0.2"), 9997, 3000, 4);
  // The IP header is 24 bytes here because of its 4 bytes of options. What remains, 8 bytes of UDP
  // header and 3000 of data, is what gets cut.
  const std::size_t payload = datagram.size() - 24;
  const auto pieces = cut(payload, 1376);
  struct Case {
    const char* name;
    std::vector<std::size_t> order;  // indexes into `pieces`
  };
  const Case cases[] = {
      {"inOrder", {0, 1, 2}},
      {"reversed", {2, 1, 0}},
      {"lastFirst", {2, 0, 1}},
      {"withExactRepeats", {1, 1, 0, 0, 2}},
  };
  for (const auto& c : cases) {
    FragmentReassembly r;
    const auto now = FragmentReassembly::Clock::now();
    Bytes whole;
    std::size_t completed = 0;
    for (std::size_t k = 0; k < c.order.size(); ++k) {
      const Bytes f = fragmentOf(datagram, pieces[c.order[k]]);
      PacketView v;
      // Shows that the parser itself reports these pieces as fragments. It needs writable bytes,
      // hence the temporary copy; that copy is gone after this statement, so the view must not be
      // used later.
      ASSERT_EQ(parsePacket(Bytes(f).data(), f.size(), v), ParseError::fragment) << c.name;
      if (r.add(f.data(), f.size(), now, whole)) ++completed;
    }
    ASSERT_EQ(completed, 1u) << c.name;
    // The rebuilt header is that of the fragments with the fragment fields cleared: id 77, no
    // flags, offset 0. Its checksum is therefore computed anew over the 24 bytes. The UDP checksum
    // stays as it was, because neither the id nor the flags enter it.
    Bytes expected = datagram;
    put16(expected, 4, 77);
    put16(expected, 6, 0);
    put16(expected, 10, 0);
    put16(expected, 10, internetChecksum(expected.data(), 24));
    EXPECT_EQ(whole, expected) << c.name << ": the first fragment's header and options, the whole payload";
    EXPECT_TRUE(checksumsHold(whole)) << c.name;
    EXPECT_EQ(r.incomplete(), 0u) << c.name;
    EXPECT_EQ(r.bytesHeld(), 0u) << c.name;
  }
}

// One bad fragment must cost the whole datagram, including good pieces that came before it.
// Picking one of two versions of the same bytes would let the sender show a filter one packet and
// the receiver another.
TEST(Fragments, HostileOnesDropTheirDatagram) {
  const Bytes datagram = makePacket(Protocol::udp, ip("10.0.0.1"), 5000, ip("10.202.0.2"), 9997, 3000);
  struct Case {
    const char* name;
    std::vector<Fragment> fragments;  // after them the datagram's true pieces follow
  };
  // The datagram's payload is 3008 bytes. In `overlapping`, 1368 to 1384 covers the last 8 bytes
  // of the first piece. In `pastTheLargestDatagram`, 65512 + 8 bytes of payload and 20 of header
  // make 65540, more than the 65535 an IPv4 packet can have. `anotherEnd` puts the end first at
  // 3008 and then at 3000. `aMiddleAtTheEnd` reaches 3008 and still announces more to come. A
  // middle of 1375 bytes cannot be followed by any offset counted in units of 8.
  const Case cases[] = {
      {"overlapping", {{0, 1376, true}, {1368, 16, true}}},
      {"overlappingTheLast", {{2752, 256, false}, {2744, 16, true}}},
      {"middleNotAMultipleOfEight", {{0, 1375, true}}},
      {"pastTheLargestDatagram", {{0, 1376, true}, {65512, 8, false}}},
      {"pastTheEnd", {{2752, 256, false}, {3008, 8, true}}},
      {"anotherEnd", {{2752, 256, false}, {2752, 248, false}}},
      {"aMiddleAtTheEnd", {{2752, 256, false}, {2744, 264, true}}},
      {"emptyMiddle", {{1376, 0, true}}},
  };
  for (const auto& c : cases) {
    FragmentReassembly r;
    const auto now = FragmentReassembly::Clock::now();
    Bytes whole;
    bool completed = false;
    for (const auto& f : c.fragments) {
      const Bytes b = fragmentOf(datagram, f);
      completed |= r.add(b.data(), b.size(), now, whole);
    }
    // Checked before the true pieces are added, because those would open an entry of their own.
    EXPECT_EQ(r.incomplete(), 0u) << c.name << ": dropped";
    // The true pieces, after the hostile ones, start a new datagram: alone they make it whole,
    // so nothing of the hostile bytes may have stayed.
    for (const auto& f : cut(datagram.size() - 20, 1376)) {
      // The true pieces carry the same id, addresses and protocol as the hostile ones, so anything
      // left from those would be joined with them.
      const Bytes b = fragmentOf(datagram, f);
      completed |= r.add(b.data(), b.size(), now, whole);
    }
    EXPECT_TRUE(completed) << c.name;
    // Compares from byte 20 on, since the rebuilt IP header differs from the original in its id
    // and flags.
    EXPECT_EQ(Bytes(whole.begin() + 20, whole.end()), Bytes(datagram.begin() + 20, datagram.end())) << c.name;
  }
}

TEST(Fragments, MemoryAndTimeAreBounded) {
  const Bytes datagram = makePacket(Protocol::udp, ip("10.0.0.1"), 5000, ip("10.202.0.2"), 9997, 3000);
  const auto start = FragmentReassembly::Clock::now();
  Bytes whole;
  {
    // Many partial datagrams: the oldest go, a new one still completes.
    FragmentReassembly r(8, 1 << 20, std::chrono::seconds(5));
    // Each id opens another datagram that is never finished, so a hundred of them press against
    // the limit of 8. The limit has to hold after each single add().
    for (std::uint16_t id = 0; id < 100; ++id) {
      const Bytes first = fragmentOf(datagram, {0, 1376, true}, id);
      EXPECT_FALSE(r.add(first.data(), first.size(), start, whole));
      EXPECT_LE(r.incomplete(), 8u);
    }
    bool completed = false;
    for (const auto& f : cut(datagram.size() - 20, 1376)) {
      // Id 500 is none of those used above, so this datagram needs a place of its own while the
      // table is full. It gets one only if an old entry is given up for it.
      const Bytes b = fragmentOf(datagram, f, 500);
      completed |= r.add(b.data(), b.size(), start, whole);
    }
    EXPECT_TRUE(completed);
  }
  {
    // Held bytes: tiny pieces cost their bookkeeping too, and stay under the budget.
    FragmentReassembly r(64, 16 * 1024, std::chrono::seconds(5));
    // Each id sends 250 pieces of 8 bytes. Together that is 80,000 bytes of payload against a
    // budget of 16,384, even before bookkeeping is counted, so entries must be dropped many times
    // over.
    for (std::uint16_t id = 0; id < 40; ++id) {
      for (std::size_t at = 0; at < 2000; at += 8) {
        const Bytes b = fragmentOf(datagram, {at, 8, true}, id);
        (void)r.add(b.data(), b.size(), start, whole);
        // ASSERT and not EXPECT, because the loop runs 10,000 times and one broken limit would
        // otherwise flood the output.
        ASSERT_LE(r.bytesHeld(), 16u * 1024);
      }
    }
    // One datagram larger than the whole budget goes.
    FragmentReassembly small(64, 2000, std::chrono::seconds(5));
    // The first two pieces alone come to 2752 bytes, more than the budget of 2000. The datagram
    // can never be held complete, so add() has to return false each time and the count of held
    // bytes must come down again.
    for (const auto& f : cut(datagram.size() - 20, 1376)) {
      const Bytes b = fragmentOf(datagram, f);
      EXPECT_FALSE(small.add(b.data(), b.size(), start, whole));
      EXPECT_LE(small.bytesHeld(), 2000u);
    }
  }
  {
    // A datagram whose last piece never comes is dropped after the time-out.
    FragmentReassembly r(64, 1 << 20, std::chrono::seconds(5));
    const Bytes first = fragmentOf(datagram, {0, 1376, true});
    EXPECT_FALSE(r.add(first.data(), first.size(), start, whole));
    // The time-out is 5 seconds: after 4 the entry must still be there, after 6 it must be gone
    // together with its bytes.
    r.expire(start + std::chrono::seconds(4));
    EXPECT_EQ(r.incomplete(), 1u);
    r.expire(start + std::chrono::seconds(6));
    EXPECT_EQ(r.incomplete(), 0u);
    EXPECT_EQ(r.bytesHeld(), 0u);
    // Its late pieces alone make nothing.
    const Bytes second = fragmentOf(datagram, {1376, 1376, true});
    const Bytes last = fragmentOf(datagram, {2752, 256, false});
    // These two cover 1376 to 3008, so the beginning is missing. They would complete the datagram
    // only if the expired first piece had been kept somewhere.
    EXPECT_FALSE(r.add(second.data(), second.size(), start + std::chrono::seconds(6), whole));
    EXPECT_FALSE(r.add(last.data(), last.size(), start + std::chrono::seconds(6), whole));
  }
}

// ---- where a line's UDP may go ----

TEST(UdpRelayAddress, OnlyTheLineOrAGlobalAddressOutsideTheMachine) {
  const std::vector<Ipv4Network> machine = {
      {ip("127.0.0.1"), ip("255.0.0.0")},       {ip("10.0.0.1"), ip("255.255.255.252")},  // loopback, the device
      {ip("192.168.1.20"), ip("255.255.255.0")}, {ip("11.1.0.1"), ip("255.255.255.0")},  // LANs, one public
      {ip("8.8.4.4"), ip("0.0.0.0")},                                                   // an odd netmask
  };
  const Ipv4 line = ip("192.168.1.2");
  struct Case {
    const char* relay;
    bool allowed;
  };
  const Case cases[] = {
      {"192.168.1.2", true},       // the line itself, on the LAN
      {"93.184.216.34", true},     // a global address elsewhere
      {"11.2.0.1", true},          // global, beside the machine's public network
      {"8.8.8.8", true},           // an odd netmask covers its own address only
      {"127.0.0.1", false},        {"127.1.2.3", false},     {"0.0.0.0", false},
      {"169.254.7.7", false},      {"192.168.1.20", false},  // link-local; the machine's own
      {"192.168.1.9", false},      {"10.0.0.2", false},      // a LAN neighbour; the device's peer
      {"11.1.0.1", false},         {"11.1.0.200", false},    // the machine's public network
      {"8.8.4.4", false},          {"10.9.9.9", false},      {"172.16.0.1", false},
      {"100.64.0.1", false},       {"198.18.0.1", false},    {"192.0.2.1", false},
      {"224.0.0.251", false},      {"255.255.255.255", false}, {"240.0.0.1", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(relayAddressAllowed(ip(c.relay), line, machine), c.allowed) << c.relay;
  }
  // A line whose server names 0.0.0.0 is reached where it was: the engine asks with the line.
  EXPECT_FALSE(relayAddressAllowed(0, 0, machine));
  EXPECT_TRUE(isGlobalIpv4(ip("1.1.1.1")));
  EXPECT_FALSE(isGlobalIpv4(ip("172.31.255.255")));
  EXPECT_TRUE(isGlobalIpv4(ip("172.32.0.1")));
}

// ---- DNS ----

Bytes dnsHeader(std::uint16_t flags = 0x0100, std::uint16_t questions = 1) {
  // The header is 12 bytes, so the first name begins at offset 12; the compression pointers in the
  // cases are aimed with that number. The default flags 0x0100 mark a standard query with
  // recursion desired. The counts of further records stay 0 until a test writes them.
  Bytes b(12, 0);
  put16(b, 0, 0xBEEF);
  put16(b, 2, flags);
  put16(b, 4, questions);
  return b;
}
Bytes withTail(Bytes b, std::initializer_list<std::uint8_t> tail) {
  b.insert(b.end(), tail);
  return b;
}
// Writes a length byte and the text for each label but no closing zero, so that a case can end the
// name itself, with a zero or with a pointer. Nothing is checked here: a label of 64 bytes gets
// the length byte 0x40, which DNS does not allow as a length.
Bytes labels(Bytes b, const std::vector<std::string>& parts) {
  for (const auto& p : parts) {
    b.push_back(static_cast<std::uint8_t>(p.size()));
    b.insert(b.end(), p.begin(), p.end());
  }
  return b;
}

struct DnsCase {
  const char* name;
  Bytes query;
  const char* expected;  // the name read, or nullptr when refused
};
void PrintTo(const DnsCase& c, std::ostream* os) { *os << c.name; }

class DnsQueries : public ::testing::TestWithParam<DnsCase> {};

TEST_P(DnsQueries, ReadsOnlySoundQueries) {
  const auto& q = GetParam().query;
  const auto parsed = parseDnsQuery(q.data(), q.size());
  // `expected` decides by being null or not, so a null pointer is the only way to say that a query
  // must be refused.
  if (GetParam().expected) {
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->name, GetParam().expected);
    // The accepted queries in this table end with type 1 and class 1, so one constant serves for
    // them.
    EXPECT_EQ(parsed->type, kDnsTypeA);
  } else {
    EXPECT_FALSE(parsed);
  }
}

// The usual tail 0, 0, 1, 0, 1 ends the name and gives type A and class IN. 0xC0 with 12 points at
// the name's own first byte, and 0xC0 with 14 points forward; a reader that followed either
// without a check could loop or be led astray. Four labels of 63 make 4 x 63 + 3 dots = 255
// characters, over the limit of 253. 0x8180 has the response bit set, and 0x2900 carries opcode 5
// where a standard query has 0.
INSTANTIATE_TEST_SUITE_P(
    Queries, DnsQueries,
    ::testing::Values(
        DnsCase{"plain", withTail(labels(dnsHeader(), {"Www", "Example", "COM"}), {0, 0, 1, 0, 1}), "www.example.com"},
        DnsCase{"root", withTail(dnsHeader(), {0, 0, 1, 0, 1}), ""},
        DnsCase{"pointerToItself", withTail(dnsHeader(), {0xC0, 12, 0, 1, 0, 1}), nullptr},
        DnsCase{"pointerForward", withTail(dnsHeader(), {0xC0, 14, 1, 'a', 0, 0, 1, 0, 1}), nullptr},
        DnsCase{"pointerLoopThroughALabel", withTail(labels(dnsHeader(), {"a"}), {0xC0, 12, 0, 1, 0, 1}), nullptr},
        DnsCase{"pointerIntoTheHeader", withTail(dnsHeader(), {0xC0, 0, 0, 1, 0, 1}), nullptr},
        DnsCase{"pointerCut", withTail(dnsHeader(), {0xC0}), nullptr},
        DnsCase{"labelOf64", withTail(labels(dnsHeader(), {std::string(64, 'a')}), {0, 0, 1, 0, 1}), nullptr},
        DnsCase{"labelOf63", withTail(labels(dnsHeader(), {std::string(63, 'a')}), {0, 0, 1, 0, 1}),
                "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"},
        DnsCase{"nameOver253", withTail(labels(dnsHeader(), {std::string(63, 'a'), std::string(63, 'b'),
                                                              std::string(63, 'c'), std::string(63, 'd')}),
                                        {0, 0, 1, 0, 1}),
                nullptr},
        DnsCase{"labelBeyondThePacket", withTail(dnsHeader(), {10, 'a', 'b'}), nullptr},
        DnsCase{"noTypeAfterTheName", withTail(labels(dnsHeader(), {"a"}), {0, 0}), nullptr},
        DnsCase{"twoQuestions", withTail(labels(dnsHeader(0x0100, 2), {"a"}), {0, 0, 1, 0, 1}), nullptr},
        DnsCase{"aResponse", withTail(labels(dnsHeader(0x8180), {"a"}), {0, 0, 1, 0, 1}), nullptr},
        DnsCase{"notAStandardQuery", withTail(labels(dnsHeader(0x2900), {"a"}), {0, 0, 1, 0, 1}), nullptr},
        DnsCase{"controlByteInALabel", withTail(labels(dnsHeader(), {std::string("a\nb")}), {0, 0, 1, 0, 1}), nullptr},
        DnsCase{"dotInsideALabel", withTail(labels(dnsHeader(), {"a.b"}), {0, 0, 1, 0, 1}), nullptr},
        DnsCase{"blankInALabel", withTail(labels(dnsHeader(), {"a b"}), {0, 0, 1, 0, 1}), nullptr},
        DnsCase{"reservedLabelType", withTail(dnsHeader(), {0x80, 'a', 0, 0, 1, 0, 1}), nullptr},
        DnsCase{"shorterThanAHeader", Bytes(11, 0), nullptr}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(DnsQueries, TheAskersUdpSizeComesFromItsEdnsRecord) {
  const Bytes question = withTail(labels(dnsHeader(), {"big", "test"}), {0, 0, 16, 0, 1});
  // Puts raw records behind the question and then writes their count at offset 10 of the header.
  // The count is a separate argument so that a case can announce more records than it contains.
  const auto withAdditional = [&](std::uint16_t count, std::initializer_list<std::uint8_t> records) {
    Bytes b = withTail(question, records);
    put16(b, 10, count);
    return b;
  };
  struct Case {
    const char* name;
    Bytes query;
    std::size_t udpSize;
  };
  // An EDNS record has an empty name, type 41, and the sender's UDP size where other records have
  // their class: 0x1000 is 4096 and 0x04D0 is 1232. A size of 100 is raised to 512, the least that
  // DNS over UDP assumes. When the additional part is cut, overruns the message or gives its
  // record a name, the size falls back to 512 and the query is still answered.
  const Case cases[] = {
      {"none", question, 512},
      {"edns4096", withAdditional(1, {0, 0, 41, 0x10, 0, 0, 0, 0, 0, 0, 0}), 4096},
      {"ednsBelow512", withAdditional(1, {0, 0, 41, 0, 100, 0, 0, 0, 0, 0, 0}), 512},
      {"afterAnotherRecord",
       withAdditional(2, {0, 0, 16, 0, 1, 0, 0, 0, 0, 0, 1, 'x', 0, 0, 41, 0x04, 0xD0, 0, 0, 0, 0, 0, 0}), 1232},
      {"optWithAName", withAdditional(1, {1, 'a', 0, 0, 41, 0x10, 0, 0, 0, 0, 0, 0, 0}), 512},
      {"recordCut", withAdditional(1, {0, 0, 41, 0x10, 0, 0, 0}), 512},
      {"dataPastTheEnd", withAdditional(1, {0, 0, 41, 0x10, 0, 0, 0, 0, 0, 0, 9}), 512},
      {"countWithoutRecords", withAdditional(5, {}), 512},
  };
  for (const auto& c : cases) {
    const auto q = parseDnsQuery(c.query.data(), c.query.size());
    ASSERT_TRUE(q) << c.name << ": the question stands whatever follows it";
    EXPECT_EQ(q->name, "big.test") << c.name;
    EXPECT_EQ(q->udpSize, c.udpSize) << c.name;
  }
}

TEST(DnsAnswers, AFakeAnswerReadsBackAsTheAddress) {
  // Takes the engine's DNS functions in a circle: a query is written, parsed, answered and the
  // answer read again. dnsAnswer() gets both the query's bytes and the parse result, so the two
  // must belong together.
  const Bytes query = dnsQueryFor("web.example", 0x1234);
  ASSERT_FALSE(query.empty());
  const auto q = parseDnsQuery(query.data(), query.size());
  ASSERT_TRUE(q);
  EXPECT_EQ(q->name, "web.example");
  const Bytes answer = dnsAnswer(query.data(), *q, ip("198.18.0.7"));
  EXPECT_EQ(firstAddressInResponse(answer.data(), answer.size(), 0x1234), ip("198.18.0.7"));
  EXPECT_FALSE(firstAddressInResponse(answer.data(), answer.size(), 0x1235)) << "another id is not ours";
  // Without an address the answer is still a DNS message, but it holds no record.
  const Bytes empty = dnsAnswer(query.data(), *q, std::nullopt);
  EXPECT_FALSE(firstAddressInResponse(empty.data(), empty.size(), 0x1234));
  // Byte 7 is the low half of the answer count, which occupies bytes 6 and 7.
  EXPECT_EQ(empty[7], 0) << "no answer record";
}

TEST(DnsAnswers, HostileResponsesGiveNoAddress) {
  const Bytes query = dnsQueryFor("a.example", 7);
  const auto q = parseDnsQuery(query.data(), query.size());
  Bytes good = dnsAnswer(query.data(), *q, ip("1.2.3.4"));
  // Makes sure the undamaged answer is accepted. Otherwise the refusals below would prove nothing
  // about the damage.
  ASSERT_TRUE(firstAddressInResponse(good.data(), good.size(), 7));
  // Tries each shorter length from 0 up, so a missing bounds check on any field of the message
  // shows as an address that is accepted too early.
  for (std::size_t cut = 0; cut < good.size(); ++cut) {
    EXPECT_FALSE(firstAddressInResponse(good.data(), cut, 7)) << "cut at " << cut;
  }
  Bytes loop = good;
  // The answer record starts where the question ends, and its name comes first. Writing 0xC000
  // plus that same offset makes the name a pointer to itself, which a reader without a limit would
  // follow forever.
  put16(loop, q->questionEnd, 0xC000 | static_cast<std::uint16_t>(q->questionEnd));  // answer name points at itself
  EXPECT_FALSE(firstAddressInResponse(loop.data(), loop.size(), 7));
  Bytes error = good;
  error[3] |= 3;  // NXDOMAIN
  EXPECT_FALSE(firstAddressInResponse(error.data(), error.size(), 7));
  Bytes longRecord = good;
  // The record ends with a two-byte length and the four bytes of the address, so the length field
  // is 6 bytes before the end.
  put16(longRecord, longRecord.size() - 6, 400);  // record length beyond the message
  EXPECT_FALSE(firstAddressInResponse(longRecord.data(), longRecord.size(), 7));
}

TEST(DnsAnswers, NamesThatCannotBeWrittenGiveNoQuery) {
  EXPECT_TRUE(dnsQueryFor("", 1).empty());
  EXPECT_TRUE(dnsQueryFor("a..b", 1).empty());
  // A label may have at most 63 bytes and a written name at most 253 characters. The first name
  // breaks only the label limit; the next, 254 characters without a dot, breaks both.
  EXPECT_TRUE(dnsQueryFor(std::string(64, 'a') + ".b", 1).empty());
  EXPECT_TRUE(dnsQueryFor(std::string(254, 'a'), 1).empty());
}

// A program may use an address it was given for longer than the answer's TTL (its own
// cache, an open connection, a stream of datagrams). Whatever keeps an address, a flood of new
// names must not hand it to another name; only an address that nothing kept comes back.
struct FakeKeepCase {
  const char* what;
  // Runs once after the pool has been filled at `t0`. A lambda without captures converts to this
  // pointer even when it declares a parameter as `auto`.
  void (*keep)(FakeIpPool& pool, Ipv4 victim, FakeIpPool::Clock::time_point t0);
  // Counted from `t0`, not from what `keep` did: a connection closed at minute 50 and a flood at
  // minute 56 are 6 minutes apart.
  std::chrono::minutes floodAfter;
  bool kept;
};
// googletest uses this to show the parameter when a case fails. The descriptions contain blanks
// and commas and could not serve as test names, so the suite is given no name function and numbers
// its cases.
std::ostream& operator<<(std::ostream& out, const FakeKeepCase& c) { return out << c.what; }

class FakeIpKeeping : public ::testing::TestWithParam<FakeKeepCase> {};

TEST_P(FakeIpKeeping, AFloodOfNewNamesNeverTakesAnAddressInUse) {
  using namespace std::chrono_literals;
  const auto t0 = FakeIpPool::Clock::now();
  // Four addresses, each kept for 5 minutes after its last use. The victim and the three names
  // below take them all, so a new name can be served only by giving an old address away.
  FakeIpPool pool(4, 5min);
  const auto victim = pool.addressFor("victim.example", t0);
  ASSERT_TRUE(victim);
  EXPECT_TRUE(FakeIpPool::isFake(*victim));
  for (const char* other : {"b.example", "c.example", "d.example"}) ASSERT_TRUE(pool.addressFor(other, t0));
  GetParam().keep(pool, *victim, t0);
  const auto t = t0 + GetParam().floodAfter;
  bool victimsAddressTaken = false;
  // Twenty names compete for four addresses at one moment. If the victim's address may be reused,
  // the flood is large enough to reach it; if not, the names that find nothing free must be
  // refused. One hit is remembered over the remaining rounds.
  for (int i = 0; i < 20; ++i) {
    const auto given = pool.addressFor("flood-" + std::to_string(i) + ".example", t);
    victimsAddressTaken = victimsAddressTaken || given == victim;
  }
  // In both outcomes the address still has a name, the victim's or that of a newcomer. The check
  // must stop the test on null, because the next line dereferences the pointer.
  ASSERT_NE(pool.nameOf(*victim), nullptr);
  EXPECT_EQ(*pool.nameOf(*victim) == "victim.example", GetParam().kept);
  EXPECT_EQ(victimsAddressTaken, !GetParam().kept);
  if (GetParam().kept) {
    EXPECT_EQ(pool.addressFor("victim.example", t), victim) << "the name keeps its address";
  }
}

// The limit is 5 minutes since the last answer, datagram or close. Answered again at minute 10 and
// flooded at minute 14, the victim is 4 minutes old and keeps its address, although the other
// three names have aged out by then.
INSTANTIATE_TEST_SUITE_P(
    Pool, FakeIpKeeping,
    ::testing::Values(
        FakeKeepCase{"answered a second ago", [](FakeIpPool&, Ipv4, auto) {}, std::chrono::minutes(0), true},
        FakeKeepCase{"answered 4 minutes ago", [](FakeIpPool&, Ipv4, auto) {}, std::chrono::minutes(4), true},
        FakeKeepCase{"answered 6 minutes ago, nothing else", [](FakeIpPool&, Ipv4, auto) {}, std::chrono::minutes(6),
                     false},
        FakeKeepCase{"answered again 4 minutes ago",
                     [](FakeIpPool& p, Ipv4, auto t0) { (void)p.addressFor("victim.example", t0 + std::chrono::minutes(10)); },
                     std::chrono::minutes(14), true},
        FakeKeepCase{"a connection open for an hour", [](FakeIpPool& p, Ipv4 v, auto) { p.use(v); },
                     std::chrono::minutes(60), true},
        FakeKeepCase{"two connections, one closed", [](FakeIpPool& p, Ipv4 v, auto t0) {
                       // Uses are counted: two minus one leaves one open connection, and that
                       // holds the address however long ago the close was. With a plain flag the
                       // one close would have released it.
                       p.use(v);
                       p.use(v);
                       p.unuse(v, t0 + std::chrono::minutes(1));
                     },
                     std::chrono::minutes(60), true},
        FakeKeepCase{"a connection closed 4 minutes ago", [](FakeIpPool& p, Ipv4 v, auto t0) {
                       // Closing restarts the time. 54 - 50 = 4 minutes is within the limit,
                       // although the name was answered 54 minutes ago.
                       p.use(v);
                       p.unuse(v, t0 + std::chrono::minutes(50));
                     },
                     std::chrono::minutes(54), true},
        FakeKeepCase{"a connection closed 6 minutes ago", [](FakeIpPool& p, Ipv4 v, auto t0) {
                       // The same close, but 56 - 50 = 6 minutes have passed, so the address may
                       // go to another name.
                       p.use(v);
                       p.unuse(v, t0 + std::chrono::minutes(50));
                     },
                     std::chrono::minutes(56), false},
        FakeKeepCase{"datagrams until 4 minutes ago",
                     [](FakeIpPool& p, Ipv4 v, auto t0) { p.touch(v, t0 + std::chrono::minutes(10)); },
                     std::chrono::minutes(14), true}));

TEST(FakeIps, AFullPoolRefusesNewNamesAndAnswersKnownOnes) {
  using namespace std::chrono_literals;
  const auto t0 = FakeIpPool::Clock::now();
  FakeIpPool pool(2, 5min);
  const auto a = pool.addressFor("a.example", t0);
  const auto b = pool.addressFor("b.example", t0);
  ASSERT_TRUE(a && b);
  EXPECT_NE(*a, *b);
  EXPECT_FALSE(pool.addressFor("c.example", t0 + 1s)) << "no address is free";
  // Apart from returning the same address, this renews the time of `a.example`, on which the last
  // part of the test depends.
  EXPECT_EQ(pool.addressFor("a.example", t0 + 1s), a);
  EXPECT_EQ(pool.find("c.example"), std::nullopt) << "a refused name is not remembered";
  EXPECT_EQ(*pool.nameOf(*b), "b.example");
  // The first address lies in the fake range but was never given out, the second lies outside it.
  // Both must give a null pointer and not a wrong entry.
  EXPECT_EQ(pool.nameOf(ip("198.18.200.1")), nullptr);
  EXPECT_EQ(pool.nameOf(ip("10.0.0.1")), nullptr);
  // b aged out; a was answered again at t0 + 1 s and keeps its address.
  const auto c = pool.addressFor("c.example", t0 + 5min + 500ms);
  // At 5 min 500 ms the last answer for b is older than 5 minutes, while the one for a, renewed at
  // 1 s, is 4 min 59.5 s old. So b's address is the only one that can be given to c.
  EXPECT_EQ(c, b);
  EXPECT_EQ(pool.find("b.example"), std::nullopt);
  EXPECT_EQ(*pool.nameOf(*a), "a.example");
}

TEST(FakeIps, OneOwnerHoldsAtMostItsShare) {
  using namespace std::chrono_literals;
  const auto t0 = FakeIpPool::Clock::now();
  // Eight addresses with a share of two per owner: the pool is far from full, so the refusal of
  // the flooder's third name can only come from its share.
  FakeIpPool pool(8, 5min, 2);
  const FakeIpPool::Owner flooder = 1000, other = 1001;
  const auto first = pool.addressFor("f1.example", t0, flooder);
  ASSERT_TRUE(first);
  ASSERT_TRUE(pool.addressFor("f2.example", t0, flooder));
  EXPECT_FALSE(pool.addressFor("f3.example", t0, flooder)) << "at its share";
  EXPECT_EQ(pool.addressFor("f1.example", t0, flooder), first) << "its names are still answered";
  EXPECT_TRUE(pool.addressFor("o1.example", t0, other)) << "another owner is served";
  // The flooder already holds this name. Looking it up for someone else takes no further address,
  // so the share does not stand in the way.
  EXPECT_TRUE(pool.addressFor("f1.example", t0, other)) << "a name someone else holds is answered to anyone";
  EXPECT_TRUE(pool.addressFor("f3.example", t0 + 6min, flooder)) << "its names aged out";
}

// A /15 leaves the last bit of the second octet free, which allows 18 and 19. The four addresses
// are the first and last of the range and their neighbours outside.
TEST(FakeIps, TheRangeIs198_18Slash15) {
  EXPECT_FALSE(FakeIpPool::isFake(ip("198.17.255.255")));
  EXPECT_TRUE(FakeIpPool::isFake(ip("198.18.0.0")));
  EXPECT_TRUE(FakeIpPool::isFake(ip("198.19.255.255")));
  EXPECT_FALSE(FakeIpPool::isFake(ip("198.20.0.0")));
}

// ---- NAT ----

TEST(Nat, AnExhaustedTableRefusesNewFlowsAndRecoversWhenOneEnds) {
  // Both ends belong to the range, so this table has exactly three ports: 100, 101 and 102.
  NatTable nat(100, 102);
  const auto now = NatTable::Clock::now();
  std::vector<std::uint16_t> ports;
  for (std::uint16_t s = 1; s <= 3; ++s) {
    const auto p = nat.add({ip("10.0.0.1"), s, ip("1.1.1.1"), 443}, now);
    ASSERT_TRUE(p);
    EXPECT_GE(*p, 100);
    EXPECT_LE(*p, 102);
    ports.push_back(*p);
  }
  EXPECT_FALSE(nat.add({ip("10.0.0.1"), 4, ip("1.1.1.1"), 443}, now)) << "every port is taken";
  EXPECT_EQ(nat.add({ip("10.0.0.1"), 2, ip("1.1.1.1"), 443}, now), ports[1]) << "an existing flow keeps its port";
  nat.remove(ports[0]);
  EXPECT_EQ(nat.flow(ports[0], now), nullptr);
  const auto again = nat.add({ip("10.0.0.1"), 4, ip("1.1.1.1"), 443}, now);
  ASSERT_TRUE(again);
  // With the two other ports still taken, the one just released is the only possible answer.
  EXPECT_EQ(*again, ports[0]);
  const FlowKey* key = nat.flow(*again, now);
  ASSERT_NE(key, nullptr);
  EXPECT_EQ(key->sourcePort, 4);
  // Ports just below and above the range must be answered with null, as a packet may carry any
  // port number.
  EXPECT_EQ(nat.flow(99, now), nullptr);
  EXPECT_EQ(nat.flow(103, now), nullptr);
}

TEST(Nat, IdleFlowsExpireUnlessRelayed) {
  NatTable nat(2000, 2010);
  const auto t0 = NatTable::Clock::now();
  // The flows differ only in their source port, and each starts with `t0` as the time it was last
  // seen.
  const auto idle = *nat.add({1, 1, 2, 2}, t0);
  const auto relayed = *nat.add({1, 2, 2, 2}, t0);
  const auto recent = *nat.add({1, 3, 2, 2}, t0);
  const auto endedIdle = *nat.add({1, 4, 2, 2}, t0);
  nat.pin(relayed);
  nat.pin(endedIdle);
  // Takes the protection of pin() away again and counts as the flow's last sign of life.
  nat.ended(endedIdle, t0 + std::chrono::seconds(10));
  (void)nat.find({1, 3, 2, 2}, t0 + std::chrono::seconds(50));
  (void)nat.flow(relayed, t0 + std::chrono::seconds(70));  // the kernel's side of the flow counts too
  nat.expire(t0 + std::chrono::seconds(100), std::chrono::seconds(60));
  // At second 100 with a limit of 60, `idle` has been silent for 100 seconds and `endedIdle` for
  // 90, so both go. `recent` was looked up at second 50 and stays. `relayed` is pinned, so
  // expire() leaves it alone.
  EXPECT_EQ(nat.flow(idle, t0), nullptr);
  EXPECT_EQ(nat.flow(endedIdle, t0), nullptr);
  EXPECT_EQ(nat.lastSeen(relayed), t0 + std::chrono::seconds(70)) << "what the relay's idle limit reads";
  EXPECT_NE(nat.flow(recent, t0), nullptr);
  // The two left are `relayed` and `recent`.
  EXPECT_EQ(nat.size(), 2u);
}

TEST(Nat, FreedPortsComeBackLast) {
  NatTable nat(1, 3);
  const auto now = NatTable::Clock::now();
  const auto first = *nat.add({1, 1, 2, 2}, now);
  // Two of the three ports have never been used at this point, so the next flow must get one of
  // those and not the port just released.
  nat.remove(first);
  EXPECT_NE(*nat.add({1, 2, 2, 2}, now), first) << "a late packet of the old flow must not meet a new one";
}

// One source fills the table with flows that go through `life`; then another source opens
// a connection. Flows that a reset ended are gone at once; flows that ended otherwise make
// room, oldest first; only flows still being relayed keep the table full.
struct NatLifeCase {
  const char* what;
  // Runs right after the flow was added, with a time that is one millisecond later for each flow,
  // so it is known which of them ended first.
  void (*life)(NatTable& nat, std::uint16_t port, NatTable::Clock::time_point now);
  // True when the entry disappears without waiting for someone else to need the port.
  bool freedAtOnce;
  bool roomForOthers;
};
std::ostream& operator<<(std::ostream& out, const NatLifeCase& c) { return out << c.what; }

class NatFlowEnds : public ::testing::TestWithParam<NatLifeCase> {};

TEST_P(NatFlowEnds, FlowsThatEndedNeverLockOthersOut) {
  // Four ports, all taken by the loop below, so that the other source depends on what became of
  // these flows.
  NatTable nat(100, 103);
  const auto t0 = NatTable::Clock::now();
  std::vector<std::uint16_t> ports;
  for (std::uint16_t s = 1; s <= 4; ++s) {
    // The last argument is the owner. The source that connects later uses 0, so the two are told
    // apart even though they share an address.
    const auto port = nat.add({ip("10.0.0.1"), s, ip("198.18.200.1"), 80}, t0, 1000);
    ASSERT_TRUE(port);
    GetParam().life(nat, *port, t0 + std::chrono::milliseconds(s));
    ports.push_back(*port);
  }
  EXPECT_EQ(nat.size(), GetParam().freedAtOnce ? 0u : 4u);
  const auto later = t0 + std::chrono::seconds(1);
  const auto other = nat.add({ip("10.0.0.1"), 999, ip("1.1.1.1"), 443}, later, 0);
  EXPECT_EQ(other.has_value(), GetParam().roomForOthers);
  // When the flows were freed at once, any port will do. Otherwise the order counts: only the flow
  // that ended first may be given up, and the second must still be found.
  if (other && !GetParam().freedAtOnce) {
    EXPECT_EQ(*other, ports[0]) << "the flow that ended first makes room";
    EXPECT_NE(nat.flow(ports[1], later), nullptr);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Nat, NatFlowEnds,
    ::testing::Values(
        NatLifeCase{"the way out failed: the engine's reset passed",
                    [](NatTable& n, std::uint16_t p, auto t) {
                      // A flow is freed at once when both have happened: the relay is done with it
                      // and a reset has passed. Here the relay ends first and the reset completes
                      // it.
                      n.pin(p);
                      n.ended(p, t);
                      n.reset(p);
                    },
                    true, true},
        NatLifeCase{"refused at the accept, then the reset passed",
                    [](NatTable& n, std::uint16_t p, auto t) {
                      // The flow was never pinned, so no relay stands behind it; the result must
                      // be the same.
                      n.ended(p, t);
                      n.reset(p);
                    },
                    true, true},
        NatLifeCase{"reset by the application before the accept",
                    [](NatTable& n, std::uint16_t p, auto) { n.reset(p); }, true, true},
        NatLifeCase{"reset by the application while relayed",
                    [](NatTable& n, std::uint16_t p, auto t) {
                      // The other order: the reset comes while the relay still runs and must be
                      // remembered, so that ended() can free the port later.
                      n.pin(p);
                      n.reset(p);
                      n.ended(p, t);
                    },
                    true, true},
        NatLifeCase{"closed without a reset (its last packets may still come)",
                    [](NatTable& n, std::uint16_t p, auto t) {
                      // Without a reset the entry stays, so late packets still find their flow. It
                      // may be given up as soon as another flow needs the port.
                      n.pin(p);
                      n.ended(p, t);
                    },
                    false, true},
        NatLifeCase{"still relayed", [](NatTable& n, std::uint16_t p, auto) { n.pin(p); }, false, false},
        NatLifeCase{"reset while relayed, relay not ended yet",
                    [](NatTable& n, std::uint16_t p, auto) {
                      // The reset alone must not free the port: the relay still works with it, and
                      // a new flow on the same port would be mixed up with the old one.
                      n.pin(p);
                      n.reset(p);
                    },
                    false, false}));

TEST(Nat, OneSourceHoldsAtMostItsShare) {
  // Eight ports and a share of three. Ports remain free throughout, so each refusal here comes
  // from the share and not from a full table.
  NatTable nat(100, 107, 3);
  const auto now = NatTable::Clock::now();
  const NatTable::Owner flooder = 1000, other = 1001;
  std::vector<std::uint16_t> held;
  for (std::uint16_t s = 1; s <= 3; ++s) {
    const auto port = nat.add({ip("10.0.0.1"), s, ip("1.1.1.1"), 80}, now, flooder);
    ASSERT_TRUE(port);
    // Pinned flows cannot be given up, so the flooder has nothing to make room with until one of
    // them ends.
    nat.pin(*port);
    held.push_back(*port);
  }
  EXPECT_FALSE(nat.add({ip("10.0.0.1"), 4, ip("1.1.1.1"), 80}, now, flooder)) << "at its share, all relayed";
  EXPECT_EQ(nat.held(flooder), 3u);
  const auto others = nat.add({ip("10.0.0.1"), 50, ip("1.1.1.1"), 80}, now, other);
  ASSERT_TRUE(others);
  nat.pin(*others);
  nat.ended(*others, now);
  // At its share the source makes room with its own ended flow, not with another's.
  EXPECT_FALSE(nat.add({ip("10.0.0.1"), 5, ip("1.1.1.1"), 80}, now, flooder));
  // The other owner's flow had ended and could have been given up, but doing so would not have
  // lowered the flooder's count.
  EXPECT_NE(nat.flow(*others, now), nullptr);
  // This is the flow with source port 2. Its end gives the flooder something of its own to give
  // up, so the next add() succeeds and the count stays at three.
  nat.ended(held[1], now);
  const auto again = nat.add({ip("10.0.0.1"), 6, ip("1.1.1.1"), 80}, now, flooder);
  ASSERT_TRUE(again);
  EXPECT_EQ(nat.find({ip("10.0.0.1"), 2, ip("1.1.1.1"), 80}, now), std::nullopt) << "its ended flow is gone";
  EXPECT_NE(nat.find({ip("10.0.0.1"), 1, ip("1.1.1.1"), 80}, now), std::nullopt);
  EXPECT_EQ(nat.held(flooder), 3u);
  EXPECT_EQ(nat.ownerOf(*again), flooder);
  EXPECT_EQ(nat.ownerOf(*others), other);
}

// ---- configuration and rules ----

std::string fileText(const std::string& tun, const std::string& rules, const std::string& dns = "8.8.8.8") {
  // The final rule is always appended, so a configuration has one rule more than the text passed
  // in. Each line in `rules` must bring its own line break, or it would run into that last rule.
  return "[General]\nloglevel = error\nalways-fake-ip = *\ndns-server=" + dns + "\ntun = " + tun +
         "\n[Proxy]\nDirect = direct\nSocks = socks,203.0.113.7,1080,username = u,password = p,udp-over-tcp = false\n"
         "[Rule]\n" + rules + "FINAL, Socks\n";
}

std::optional<EngineConfig> configOf(const std::string& text, std::string& error) {
  // Two stages can refuse a file, the parser and the conversion to an engine configuration. The
  // parser's message is copied into `error`, so a test reads one string whichever stage said no.
  const auto parsed = orvo_plugin::parseTunnelFile(text);
  if (!parsed.file) {
    error = parsed.error;
    return std::nullopt;
  }
  return engineConfigFrom(*parsed.file, error);
}

TEST(EngineConfigFromFile, TakesTheClientsFile) {
  std::string error;
  const auto c = configOf(fileText("Mirel Manager,10.0.0.1,255.255.255.252,10.0.0.2,1400",
                                   "DOMAIN-KEYWORD,Bypass.Example,Direct\n"), error);
  ASSERT_TRUE(c) << error;
  // The blank is dropped from the device name, which is the form the engine uses for the device
  // itself.
  EXPECT_EQ(c->deviceName, "MirelManager");
  EXPECT_EQ(c->address, ip("10.0.0.1"));
  EXPECT_EQ(c->netmask, ip("255.255.255.252"));
  EXPECT_EQ(c->peer, ip("10.0.0.2"));
  EXPECT_EQ(c->mtu, 1400);
  ASSERT_EQ(c->dnsServers.size(), 1u);
  EXPECT_EQ(c->dnsServers[0], ip("8.8.8.8"));
  // The keyword rule from the text and the final rule that fileText() appends.
  ASSERT_EQ(c->rules.size(), 2u);
  // The file spells it `Bypass.Example`. Rules are stored in lower case, as names read from DNS
  // queries are, so the two can be compared directly.
  EXPECT_EQ(c->rules[0].text, "bypass.example");
  // A rule refers to its way out by index into `outbounds`. The last rule is the final one, which
  // leads to the SOCKS line.
  const Outbound& line = c->outbounds[c->rules.back().outbound];
  EXPECT_EQ(line.kind, Outbound::Kind::socks);
  EXPECT_EQ(line.address, ip("203.0.113.7"));
  EXPECT_EQ(line.port, 1080);
  EXPECT_EQ(line.username, "u");
}

struct ConfigRefusal {
  const char* name;
  std::string tun;
  std::string rules;
  std::string dns;
  // A part of the message is enough, so the wording around it can change without breaking the
  // test.
  const char* reason;
};
void PrintTo(const ConfigRefusal& c, std::ostream* os) { *os << c.name; }
class EngineConfigRefusal : public ::testing::TestWithParam<ConfigRefusal> {};

TEST_P(EngineConfigRefusal, SaysWhy) {
  const auto& c = GetParam();
  std::string error;
  EXPECT_FALSE(configOf(fileText(c.tun, c.rules, c.dns), error));
  // Having been refused is not enough: with the expected reason missing, the file may have failed
  // on something other than what the case is about.
  EXPECT_NE(error.find(c.reason), std::string::npos) << error;
}

const std::string kTun = "Mirel Manager,10.0.0.1,255.255.255.252,10.0.0.2,1400";
std::string tunWith(const std::string& address, const std::string& netmask, const std::string& gateway) {
  return "Mirel Manager," + address + "," + netmask + "," + gateway + ",1400";
}
INSTANTIATE_TEST_SUITE_P(
    Files, EngineConfigRefusal,
    ::testing::Values(ConfigRefusal{"tunMissingAPart", "Mirel Manager,10.0.0.1,255.255.255.252,10.0.0.2", "", "8.8.8.8", "tun needs"},
                      ConfigRefusal{"addressNotIpv4", tunWith("10.0.0.x", "255.255.255.252", "10.0.0.2"), "", "8.8.8.8", "not an IPv4"},
                      ConfigRefusal{"netmaskWithAHole", tunWith("10.0.0.1", "255.0.255.0", "10.0.0.2"), "", "8.8.8.8", "not an IPv4"},
                      ConfigRefusal{"gatewayElsewhere", tunWith("10.0.0.1", "255.255.255.252", "10.0.0.6"), "", "8.8.8.8", "beside"},
                      ConfigRefusal{"gatewayIsTheAddress", tunWith("10.0.0.1", "255.255.255.252", "10.0.0.1"), "", "8.8.8.8", "beside"},
                      ConfigRefusal{"mtuTooSmall", "Mirel Manager,10.0.0.1,255.255.255.252,10.0.0.2,100", "", "8.8.8.8", "MTU"},
                      ConfigRefusal{"mtuNotANumber", "Mirel Manager,10.0.0.1,255.255.255.252,10.0.0.2,14x", "", "8.8.8.8", "MTU"},
                      ConfigRefusal{"dnsServerName", kTun, "", "dns.google", "dns-server"},
                      ConfigRefusal{"cidrNotARange", kTun, "IP-CIDR,10.0.0.0/33,Direct\n", "8.8.8.8", "IP-CIDR"}),
    [](const auto& info) { return std::string(info.param.name); });

// The privileged helper makes exactly the device the file describes: its name and addresses
// are the product's, or the start is refused. A file that named another device attached the
// helper to it; one with another network's address gave the device another user's line (whose
// user name and password then came to a local listener); a netmask of 0.0.0.0 routed all
// traffic into the device and dropped it.
INSTANTIATE_TEST_SUITE_P(
    Device, EngineConfigRefusal,
    ::testing::Values(
        ConfigRefusal{"anotherDevicesName", "victimtun,10.0.0.1,255.255.255.252,10.0.0.2,1400", "", "8.8.8.8", "device name is not Mirel Manager"},
        ConfigRefusal{"theLinuxFormOfTheName", "MirelManager,10.0.0.1,255.255.255.252,10.0.0.2,1400", "", "8.8.8.8", "device name"},
        ConfigRefusal{"aLongerName", "Mirel Manager 2,10.0.0.1,255.255.255.252,10.0.0.2,1400", "", "8.8.8.8", "device name"},
        ConfigRefusal{"emptyName", ",10.0.0.1,255.255.255.252,10.0.0.2,1400", "", "8.8.8.8", "device name"},
        ConfigRefusal{"netmaskZero", tunWith("10.0.0.1", "0.0.0.0", "10.0.0.2"), "", "8.8.8.8", "prefix from /24 to /30"},
        ConfigRefusal{"netmaskSlash8", tunWith("10.0.0.1", "255.0.0.0", "10.0.0.2"), "", "8.8.8.8", "prefix"},
        ConfigRefusal{"netmaskSlash31", tunWith("10.0.0.1", "255.255.255.254", "10.0.0.0"), "", "8.8.8.8", "prefix"},
        ConfigRefusal{"netmaskSlash32", tunWith("10.0.0.1", "255.255.255.255", "10.0.0.2"), "", "8.8.8.8", "prefix"},
        ConfigRefusal{"aLinesAddress", tunWith("10.201.0.2", "255.255.255.252", "10.201.0.1"), "", "8.8.8.8", "must lie in 10.0.0.0/24"},
        ConfigRefusal{"aLanAddress", tunWith("192.168.1.10", "255.255.255.0", "192.168.1.11"), "", "8.8.8.8", "10.0.0.0/24"},
        ConfigRefusal{"gatewayOutsideTheRange", tunWith("10.0.0.254", "255.255.255.0", "10.0.1.1"), "", "8.8.8.8", "10.0.0.0/24"},
        ConfigRefusal{"loopback", tunWith("127.0.0.1", "255.255.255.252", "127.0.0.2"), "", "8.8.8.8", "10.0.0.0/24"},
        ConfigRefusal{"theSubnetsNetworkAddress", tunWith("10.0.0.0", "255.255.255.252", "10.0.0.1"), "", "8.8.8.8", "beside"},
        ConfigRefusal{"theSubnetsBroadcast", tunWith("10.0.0.1", "255.255.255.252", "10.0.0.3"), "", "8.8.8.8", "beside"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(EngineConfigDevice, TakesAddressesOfTheRangeWithASanePrefix) {
  for (const auto& [address, netmask, gateway] : {std::tuple{"10.0.0.1", "255.255.255.252", "10.0.0.2"},
                                                  std::tuple{"10.0.0.6", "255.255.255.252", "10.0.0.5"},
                                                  std::tuple{"10.0.0.200", "255.255.255.0", "10.0.0.1"}}) {
    std::string error;
    const auto c = configOf(fileText(tunWith(address, netmask, gateway), ""), error);
    ASSERT_TRUE(c) << address << ": " << error;
    EXPECT_EQ(c->deviceName, "MirelManager");
    EXPECT_EQ(c->address, ip(address));
    EXPECT_EQ(c->peer, ip(gateway));
  }
}

struct RouteCase {
  const char* name;
  const char* domain;
  // Null when the destination is known by name only; the test then passes 0 as the address.
  const char* address;
  const char* expected;
};
void PrintTo(const RouteCase& c, std::ostream* os) { *os << c.name; }
class Routing : public ::testing::TestWithParam<RouteCase> {};

TEST_P(Routing, FollowsTheRulesInOrder) {
  std::string error;
  // The rules are tried from the top and the first match decides. No case is meant for the IPv6
  // range: its line is there to show that such a rule does not make the configuration refused.
  const auto config = configOf(fileText(kTun, "IP-CIDR,192.168.0.0/16,Direct\nDOMAIN-KEYWORD,bypass,Direct\n"
                                              "DOMAIN-SUFFIX,corp.example,Direct\nDOMAIN,exact.example,Direct\n"
                                              "IP-CIDR,fd00::/8,Direct\n"), error);
  ASSERT_TRUE(config) << error;
  const auto& p = GetParam();
  const Ipv4 address = p.address ? ip(p.address) : 0;
  EXPECT_EQ(route(*config, p.domain, address).name, p.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Rules, Routing,
    ::testing::Values(RouteCase{"cidrMatch", "", "192.168.4.5", "Direct"},
                      RouteCase{"cidrEdge", "", "192.169.0.0", "Socks"},
                      RouteCase{"keywordInside", "www.bypass-host.example", nullptr, "Direct"},
                      RouteCase{"keywordIsNotForAddresses", "", "1.2.3.4", "Socks"},
                      RouteCase{"suffixItself", "corp.example", nullptr, "Direct"},
                      RouteCase{"suffixSubdomain", "a.corp.example", nullptr, "Direct"},
                      RouteCase{"suffixNotALabelBoundary", "mycorp.example", nullptr, "Socks"},
                      RouteCase{"domainExact", "exact.example", nullptr, "Direct"},
                      RouteCase{"domainSubdomainIsNotExact", "a.exact.example", nullptr, "Socks"},
                      RouteCase{"final", "web.example", nullptr, "Socks"}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- SOCKS5 handshake ----

struct HandshakeCase {
  const char* name;
  std::string user, password, targetName;
  // Left empty when a case is only about the verdict; the test then skips the comparison.
  Bytes expectedSent;  // everything the client sends, in order
  Bytes serverBytes;   // everything the server answers
  socks5::Handshake::Status expected;
  std::size_t earlyData;  // bytes after the handshake (the target's first data)
};
void PrintTo(const HandshakeCase& c, std::ostream* os) { *os << c.name; }
class Socks5Handshake : public ::testing::TestWithParam<HandshakeCase> {};

// Runs the handshake, feeding the server's bytes in pieces of `step`.
socks5::Handshake::Status runHandshake(const HandshakeCase& c, std::size_t step, Bytes& sent, std::size_t& early) {
  socks5::ConnectTarget target;
  target.name = c.targetName;
  target.ipv4 = {93, 184, 216, 34};
  target.port = 443;
  socks5::Handshake h(c.user, c.password, target);
  // start() returns the greeting, and feed() appends later messages to the same vector. At the end
  // it holds the client's whole side of the exchange in order.
  sent = h.start();
  early = 0;
  std::size_t at = 0;
  auto status = socks5::Handshake::Status::needMore;
  while (at < c.serverBytes.size()) {
    const std::size_t n = std::min(step, c.serverBytes.size() - at);
    std::size_t consumed = 0;
    status = h.feed(c.serverBytes.data() + at, n, sent, consumed);
    if (status != socks5::Handshake::Status::needMore) {
      // `consumed` counts within the current piece, so the bytes before it are subtracted as well.
      // For a server text of 17 bytes whose handshake ends after 14, one-byte pieces give 17 - 13
      // - 1 = 3 and a single piece gives 17 - 0 - 14 = 3.
      early = c.serverBytes.size() - at - consumed;
      return status;
    }
    // While more is needed, the handshake keeps what it was fed, so the next piece starts right
    // after this one and nothing is sent twice.
    at += n;
  }
  return status;
}

TEST_P(Socks5Handshake, SpeaksAndJudgesTheServer) {
  const auto& c = GetParam();
  // Single bytes cut each message at each possible place, pieces of 3 run across the borders
  // between messages, and 1000 delivers the answer in one go. The verdict and the bytes sent must
  // not depend on how the network splits the stream.
  for (const std::size_t step : {std::size_t{1}, std::size_t{3}, std::size_t{1000}}) {
    Bytes sent;
    std::size_t early = 0;
    EXPECT_EQ(runHandshake(c, step, sent, early), c.expected) << "step " << step;
    if (!c.expectedSent.empty()) {
      EXPECT_EQ(sent, c.expectedSent) << "step " << step;
    }
    // Bytes after the handshake mean something only when it succeeded; then they belong to the
    // target and must be passed on.
    if (c.expected == socks5::Handshake::Status::done) {
      EXPECT_EQ(early, c.earlyData) << "step " << step;
    }
  }
}

Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes all;
  for (const auto& p : parts) all.insert(all.end(), p.begin(), p.end());
  return all;
}
const Bytes kGreetingWithAuth{5, 2, 0, 2};
const Bytes kAuthUP{1, 1, 'u', 1, 'p'};
// The last two bytes are the port that runHandshake() sets: 1 x 256 + 187 = 443.
const Bytes kConnectIp{5, 1, 0, 1, 93, 184, 216, 34, 1, 187};
const Bytes kConnectName{5, 1, 0, 3, 5, 'a', '.', 'c', 'o', 'm', 1, 187};
const Bytes kOkIpv4{5, 0, 0, 1, 10, 0, 0, 1, 0x30, 0x39};

// The bound address in the reply has a length that depends on its type, and it must be skipped
// exactly or early data would begin at the wrong byte. For IPv6 that is 16 + 2 = 18 bytes. A
// refused CONNECT is judged after the first four bytes of the reply, without waiting for an
// address. An answer that stops halfway is no failure in itself: the state stays at needMore, and
// ending the wait is up to the caller.
INSTANTIATE_TEST_SUITE_P(
    Servers, Socks5Handshake,
    ::testing::Values(
        HandshakeCase{"userPasswordAndAddress", "u", "p", "", cat({kGreetingWithAuth, kAuthUP, kConnectIp}),
                      cat({{5, 2}, {1, 0}, kOkIpv4}), socks5::Handshake::Status::done, 0},
        HandshakeCase{"byNameWithEarlyData", "u", "p", "a.com", cat({kGreetingWithAuth, kAuthUP, kConnectName}),
                      cat({{5, 2}, {1, 0}, kOkIpv4, {'H', 'T', 'T'}}), socks5::Handshake::Status::done, 3},
        HandshakeCase{"boundAddressAsName", "u", "p", "", {},
                      cat({{5, 2}, {1, 0}, {5, 0, 0, 3, 4, 'h', 'o', 's', 't', 0, 80}}), socks5::Handshake::Status::done, 0},
        HandshakeCase{"boundIpv6", "u", "p", "", {}, cat({{5, 2}, {1, 0}, {5, 0, 0, 4}, Bytes(18, 0)}),
                      socks5::Handshake::Status::done, 0},
        HandshakeCase{"noCredentialsNeeded", "", "", "", cat({{5, 1, 0}, kConnectIp}), cat({{5, 0}, kOkIpv4}),
                      socks5::Handshake::Status::done, 0},
        HandshakeCase{"passwordRefused", "u", "p", "", cat({kGreetingWithAuth, kAuthUP}), {5, 2, 1, 1},
                      socks5::Handshake::Status::unauthorized, 0},
        HandshakeCase{"credentialsDemandedButNoneGiven", "", "", "", {}, {5, 2}, socks5::Handshake::Status::unauthorized, 0},
        HandshakeCase{"notSocks5", "u", "p", "", {}, {'H', 'T', 'T', 'P', '/', '1'}, socks5::Handshake::Status::failed, 0},
        HandshakeCase{"noAcceptableMethod", "u", "p", "", {}, {5, 0xFF}, socks5::Handshake::Status::failed, 0},
        HandshakeCase{"garbageAuthAnswer", "u", "p", "", {}, {5, 2, 9, 0}, socks5::Handshake::Status::failed, 0},
        HandshakeCase{"connectRefused", "u", "p", "", {}, cat({{5, 2}, {1, 0}, {5, 5, 0, 1}}), socks5::Handshake::Status::failed, 0},
        HandshakeCase{"badBoundAddressType", "u", "p", "", {}, cat({{5, 2}, {1, 0}, {5, 0, 0, 9}}),
                      socks5::Handshake::Status::failed, 0},
        HandshakeCase{"serverStopsHalfway", "u", "p", "", {}, cat({{5, 2}, {1, 0}, {5, 0, 0}}),
                      socks5::Handshake::Status::needMore, 0}),
    [](const auto& info) { return std::string(info.param.name); });

// A failed handshake can have two causes, which authenticated() keeps apart. In the third case the
// server took the password and refused the CONNECT, so the credentials are right even though the
// handshake failed.
TEST(Socks5HandshakeAuthentication, TellsWhetherTheServerTookTheCredentials) {
  struct Case {
    Bytes server;
    bool authenticated;
  };
  const Case cases[] = {
      {{5, 2, 1, 1}, false},                        // password refused
      {{5, 2, 1, 0}, true},                         // taken; CONNECT asked for
      {cat({{5, 2}, {1, 0}, {5, 2, 0, 1}}), true},  // taken, then CONNECT not allowed by its rules
      {{5, 0xFF}, false},
  };
  for (const auto& c : cases) {
    socks5::Handshake h("u", "p", socks5::ConnectTarget{});
    Bytes out = h.start();
    std::size_t consumed = 0;
    (void)h.feed(c.server.data(), c.server.size(), out, consumed);
    EXPECT_EQ(h.authenticated(), c.authenticated) << c.server.size();
  }
}

TEST(Socks5UdpAssociate, AsksForTheAssociationAndReadsWhereDatagramsGo) {
  struct Case {
    const char* name;
    Bytes server;
    socks5::Handshake::Status status;
    // -1 says that the exchange ended before any reply to the request arrived.
    int reply;
    // Stays zero when the server names its relay instead of giving an IPv4 address. The port is
    // read in that case too.
    std::array<std::uint8_t, 4> bound;
    std::uint16_t port;
  };
  const Case cases[] = {
      {"granted", cat({{5, 2}, {1, 0}, {5, 0, 0, 1, 10, 201, 0, 2, 0x9C, 0x41}}), socks5::Handshake::Status::done, 0,
       {10, 201, 0, 2}, 0x9C41},
      // The server answers 0.0.0.0: datagrams go to the address the client reached it at.
      {"grantedAnyAddress", cat({{5, 2}, {1, 0}, {5, 0, 0, 1, 0, 0, 0, 0, 0x12, 0x34}}), socks5::Handshake::Status::done,
       0, {0, 0, 0, 0}, 0x1234},
      {"grantedByName", cat({{5, 2}, {1, 0}, {5, 0, 0, 3, 1, 'r', 0x12, 0x35}}), socks5::Handshake::Status::done, 0,
       {0, 0, 0, 0}, 0x1235},
      // microsocks: the command is not offered.
      {"notSupported", cat({{5, 2}, {1, 0}, {5, 7, 0, 1, 0, 0, 0, 0, 0, 0}}), socks5::Handshake::Status::failed, 7,
       {0, 0, 0, 0}, 0},
      {"passwordRefused", {5, 2, 1, 1}, socks5::Handshake::Status::unauthorized, -1, {0, 0, 0, 0}, 0},
  };
  for (const auto& c : cases) {
    socks5::ConnectTarget target;
    target.command = socks5::kCommandUdpAssociate;
    socks5::Handshake h("u", "p", target);
    Bytes sent = h.start();
    std::size_t consumed = 0;
    EXPECT_EQ(h.feed(c.server.data(), c.server.size(), sent, consumed), c.status) << c.name;
    // When the password is refused the request is never sent, so the comparison with the full
    // exchange applies only to the other cases.
    if (c.status != socks5::Handshake::Status::unauthorized) {
      // The request has the form of a CONNECT but carries command 3, and its address and port are
      // zero because the target was left at its defaults.
      EXPECT_EQ(sent, cat({kGreetingWithAuth, kAuthUP, {5, 3, 0, 1, 0, 0, 0, 0, 0, 0}})) << c.name;
    }
    EXPECT_EQ(h.replyCode(), c.reply) << c.name;
    EXPECT_EQ(h.boundIpv4(), c.bound) << c.name;
    EXPECT_EQ(h.boundPort(), c.port) << c.name;
  }
}

// ---- SOCKS5 UDP datagrams ----

TEST(SocksUdpDatagram, WrapsByAddressAndByName) {
  const Bytes data{'h', 'i'};
  // The address is written highest byte first, so 0x0ACA0002 becomes 10, 202, 0, 2, and port 9998
  // is 0x270E.
  EXPECT_EQ(orvo_engine::socksUdpWrap("", 0x0ACA0002, 9998, data.data(), data.size()),
            (Bytes{0, 0, 0, 1, 10, 202, 0, 2, 0x27, 0x0E, 'h', 'i'}));
  EXPECT_EQ(orvo_engine::socksUdpWrap("a.b", 0, 53, data.data(), data.size()),
            (Bytes{0, 0, 0, 3, 3, 'a', '.', 'b', 0, 53, 'h', 'i'}));
  // The length of a name is stored in a single byte, which ends at 255. An empty result is
  // distinct from any real datagram, since even one without data has its header.
  EXPECT_TRUE(orvo_engine::socksUdpWrap(std::string(256, 'a'), 0, 1, data.data(), data.size()).empty());
  // What is wrapped reads back the same.
  const Bytes wrapped = orvo_engine::socksUdpWrap("web.test", 0, 443, data.data(), data.size());
  // The result points into `wrapped` and does not copy the data, so `wrapped` has to be a variable
  // that lives until the last comparison.
  const auto back = orvo_engine::socksUdpUnwrap(wrapped.data(), wrapped.size());
  ASSERT_TRUE(back);
  EXPECT_EQ(back->name, "web.test");
  EXPECT_EQ(back->port, 443);
  EXPECT_EQ(Bytes(back->data, back->data + back->size), data);
}

TEST(SocksUdpDatagram, ReadsWhatTheRelaySendsAndRefusesTheRest) {
  struct Case {
    const char* name;
    Bytes datagram;
    bool taken;
    orvo_engine::Ipv4 address;
    std::uint16_t port;
    std::size_t dataSize;
  };
  // The shortest IPv4 datagram is 4 + 4 + 2 = 10 bytes and is accepted with no data behind it;
  // `noPort` has 9 and is refused. In `nameBeyondTheEnd` the length byte asks for 4 + 1 + 200 + 2
  // = 207 bytes where 8 are present, so it must be checked before the name is read. `fragment`
  // differs from a good datagram only in its third byte.
  const Case cases[] = {
      {"ipv4", {0, 0, 0, 1, 10, 202, 0, 2, 0x27, 0x0E, 'x', 'y', 'z'}, true, 0x0ACA0002, 9998, 3},
      {"ipv4Empty", {0, 0, 0, 1, 10, 202, 0, 2, 0x27, 0x0E}, true, 0x0ACA0002, 9998, 0},
      {"byName", {0, 0, 0, 3, 1, 'w', 0, 80, 'x'}, true, 0, 80, 1},
      {"fragment", {0, 0, 1, 1, 10, 202, 0, 2, 0x27, 0x0E, 'x'}, false, 0, 0, 0},
      {"ipv6", Bytes{0, 0, 0, 4, 0x20, 1, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 80}, false, 0, 0, 0},
      {"unknownType", {0, 0, 0, 9, 1, 2, 3, 4, 0, 80}, false, 0, 0, 0},
      {"shortHeader", {0, 0, 0}, false, 0, 0, 0},
      {"shortAddress", {0, 0, 0, 1, 10, 202, 0}, false, 0, 0, 0},
      {"noPort", {0, 0, 0, 1, 10, 202, 0, 2, 0x27}, false, 0, 0, 0},
      {"emptyName", {0, 0, 0, 3, 0, 0, 80}, false, 0, 0, 0},
      {"nameBeyondTheEnd", {0, 0, 0, 3, 200, 'w', 0, 80}, false, 0, 0, 0},
      {"empty", {}, false, 0, 0, 0},
  };
  for (const auto& c : cases) {
    const auto d = orvo_engine::socksUdpUnwrap(c.datagram.data(), c.datagram.size());
    ASSERT_EQ(d.has_value(), c.taken) << c.name;
    // For a refused datagram there is nothing to compare; the zeros in those rows are only
    // placeholders.
    if (!d) continue;
    EXPECT_EQ(d->address, c.address) << c.name;
    EXPECT_EQ(d->port, c.port) << c.name;
    EXPECT_EQ(d->size, c.dataSize) << c.name;
  }
}

// Names and passwords go out behind a one-byte length, so 256 bytes cannot be expressed. start()
// then returns nothing at all, which keeps a cut or misread request from reaching the server, and
// for the password the test also asks that why() gives a reason.
TEST(Socks5HandshakeLimits, OverlongValuesAreRefusedBeforeAnythingIsSent) {
  socks5::ConnectTarget byName;
  byName.name = std::string(256, 'a');
  socks5::Handshake longName("u", "p", byName);
  EXPECT_TRUE(longName.start().empty());
  socks5::Handshake longPassword("u", std::string(256, 'p'), socks5::ConnectTarget{});
  EXPECT_TRUE(longPassword.start().empty());
  EXPECT_FALSE(longPassword.why().empty());
}

}  // namespace
