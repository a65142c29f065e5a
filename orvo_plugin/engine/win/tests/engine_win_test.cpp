// The Windows tunnel's plain-C++ parts: which routes it adds for a routing table, what it does
// with each packet the adapter hands over, and its relay (listener → SOCKS5 line or direct →
// server) against a real microsocks. Run on Linux and, with Winsock, under Wine.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "dns.h"
#include "engine_config.h"
#include "packet.h"
#include "testing/microsocks_server.h"
#include "tunnel_config.h"
#include "win/packet_router.h"
#include "win/relay.h"
#include "win/route_plan.h"

#if defined(_WIN32)
#include <winsock2.h>
#include <ws2tcpip.h>
#include <iphlpapi.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

namespace {

using namespace orvo_engine;
using orvo_engine::win::FlowTarget;
using orvo_engine::win::PacketRouter;
using orvo_engine::win::PlannedRoute;
using orvo_engine::win::RouteRow;
using Bytes = std::vector<std::uint8_t>;
using socks5::testing::closeSock;
using socks5::testing::Sock;

Ipv4 ip(const char* text) { return parseIpv4(text).value(); }

// ---- route plan ----

constexpr std::uint32_t kAdapter = 40;
// The indexes only have to differ from each other and from kAdapter: the planner is given its
// table, so no such interface needs to exist on the machine running the test.
constexpr std::uint32_t kWifi = 7;
constexpr std::uint32_t kEthernet = 3;

// One routing table with the plan expected for it. When `error` is set, `physical`, `gateway` and
// `add` are not compared; the plan only has to carry that text and add nothing.
struct PlanCase {
  const char* name;
  std::vector<RouteRow> table;
  std::vector<Ipv4> bypass;
  std::string error;  // part of the refusal; empty when a plan is expected
  std::uint32_t physical;
  Ipv4 gateway;
  std::vector<PlannedRoute> add;
};
// googletest finds this overload by the argument's type and prints the case's name in failures;
// without it the struct would come out as raw bytes.
void PrintTo(const PlanCase& c, std::ostream* os) { *os << c.name; }

class RoutePlanning : public ::testing::TestWithParam<PlanCase> {};

TEST_P(RoutePlanning, AddsTheHalvesAndHostRoutesAroundTheAdapter) {
  const auto& c = GetParam();
  const auto plan = win::planRoutes(c.table, kAdapter, c.bypass);
  // A refusal is matched by a part of its text, so the message around that part may change. The
  // early return keeps the fields that mean nothing in a refused plan out of the comparison.
  if (!c.error.empty()) {
    EXPECT_NE(plan.error.find(c.error), std::string::npos) << plan.error;
    EXPECT_TRUE(plan.add.empty());
    return;
  }
  ASSERT_EQ(plan.error, "");
  EXPECT_EQ(plan.physicalInterface, c.physical);
  EXPECT_EQ(plan.gateway, c.gateway);
  // Must stop the test on a mismatch: the loop below indexes plan.add by the expected size and
  // would read past its end if the plan were shorter.
  ASSERT_EQ(plan.add.size(), c.add.size());
  // Compared position by position, because the order counts: routes are added in this order and
  // removed in reverse.
  for (std::size_t i = 0; i < c.add.size(); ++i) {
    EXPECT_EQ(plan.add[i], c.add[i]) << "route " << i << ": " << formatIpv4(plan.add[i].destination) << "/"
                                     << plan.add[i].prefixLength << " via " << formatIpv4(plan.add[i].nextHop)
                                     << " if " << plan.add[i].interfaceIndex;
  }
}

// The rows below leave out the last field, so routeMetric stays 0 and none of them can be taken
// for a host route of the tunnel, which is known by kHostRouteMetric.
const RouteRow kWifiDefault{0, 0, ip("192.168.1.1"), kWifi, 35};
const RouteRow kWifiLan{ip("192.168.1.0"), 24, 0, kWifi, 291};
// Metric 25 against the Wi-Fi default's 35: with both in the table, this one is the way out.
const RouteRow kEthernetDefault{0, 0, ip("10.20.0.1"), kEthernet, 25};
// Prefix length 1 beats a default's 0 whatever the metrics, but loses to kWifiLan's 24, so LAN
// traffic stays on the physical interface while the tunnel is up.
const PlannedRoute kLowHalf{0, 1, 0, kAdapter};
const PlannedRoute kHighHalf{ip("128.0.0.0"), 1, 0, kAdapter};

INSTANTIATE_TEST_SUITE_P(
    Tables, RoutePlanning,
    ::testing::Values(
        PlanCase{"lineServerThroughTheGateway", {kWifiDefault, kWifiLan}, {ip("203.0.113.7")}, "", kWifi,
                 ip("192.168.1.1"), {kLowHalf, kHighHalf, {ip("203.0.113.7"), 32, ip("192.168.1.1"), kWifi}}},
        PlanCase{"lowestMetricDefaultIsTheWayOut", {kWifiDefault, kWifiLan, kEthernetDefault}, {ip("203.0.113.7")}, "",
                 kEthernet, ip("10.20.0.1"), {kLowHalf, kHighHalf, {ip("203.0.113.7"), 32, ip("10.20.0.1"), kEthernet}}},
        // A killed run's routes through the adapter are no way out, however cheap.
        PlanCase{"adaptersOwnDefaultIsIgnored", {{0, 0, 0, kAdapter, 1}, kWifiDefault, kWifiLan}, {ip("203.0.113.7")}, "",
                 kWifi, ip("192.168.1.1"), {kLowHalf, kHighHalf, {ip("203.0.113.7"), 32, ip("192.168.1.1"), kWifi}}},
        // The LAN route is more specific than the halves: a line server in the LAN needs nothing.
        PlanCase{"lineServerInTheLan", {kWifiDefault, kWifiLan}, {ip("192.168.1.50")}, "", kWifi, ip("192.168.1.1"),
                 {kLowHalf, kHighHalf}},
        PlanCase{"sameServerTwiceGetsOneRoute", {kWifiDefault}, {ip("198.51.100.1"), ip("198.51.100.1")}, "", kWifi,
                 ip("192.168.1.1"), {kLowHalf, kHighHalf, {ip("198.51.100.1"), 32, ip("192.168.1.1"), kWifi}}},
        PlanCase{"unresolvedAndLoopbackNeedNone", {kWifiDefault}, {0, ip("127.0.0.1")}, "", kWifi, ip("192.168.1.1"),
                 {kLowHalf, kHighHalf}},
        // A point-to-point link whose default is on-link keeps the next hop empty.
        PlanCase{"onLinkDefault", {{0, 0, 0, kEthernet, 5}}, {ip("203.0.113.7")}, "", kEthernet, 0,
                 {kLowHalf, kHighHalf, {ip("203.0.113.7"), 32, 0, kEthernet}}},
        PlanCase{"noDefaultRoute", {kWifiLan}, {ip("203.0.113.7")}, "no default route", 0, 0, {}},
        PlanCase{"onlyTheAdaptersDefault", {{0, 0, 0, kAdapter, 1}}, {}, "no default route", 0, 0, {}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(RoutePlanningLeftovers, AKilledRunsHostRouteIsRemovedAndReplacedOthersAreKept) {
  // The row's total metric is 5226 (5201 for the route plus 25 for the interface), while
  // routeMetric is 5201 exactly. Recognition has to use the latter, since the total changes with
  // the interface.
  RouteRow stale{ip("203.0.113.7"), 32, ip("10.9.9.1"), kEthernet, 5201 + 25, win::kHostRouteMetric};
  const auto plan = win::planRoutes({kWifiDefault, kWifiLan, stale}, kAdapter, {ip("203.0.113.7")});
  ASSERT_EQ(plan.error, "");
  // Checked before remove[0] is read, which would be out of bounds in an empty list.
  ASSERT_EQ(plan.remove.size(), 1u);
  EXPECT_EQ(plan.remove[0], (PlannedRoute{ip("203.0.113.7"), 32, ip("10.9.9.1"), kEthernet}));
  ASSERT_EQ(plan.add.size(), 3u);
  EXPECT_EQ(plan.add[2], (PlannedRoute{ip("203.0.113.7"), 32, ip("192.168.1.1"), kWifi}));

  // Someone else's host route (another metric) is theirs: kept, and it already takes the server.
  RouteRow theirs{ip("203.0.113.7"), 32, ip("10.9.9.1"), kEthernet, 30, 5};
  // This /32 has route metric 5, so it is not the tunnel's. It already leads to the server without
  // the adapter, so only the two halves are added and nothing is removed.
  const auto kept = win::planRoutes({kWifiDefault, theirs}, kAdapter, {ip("203.0.113.7")});
  EXPECT_TRUE(kept.remove.empty());
  EXPECT_EQ(kept.add.size(), 2u);
}

// One run of addAll: results[i] is what the fake `add` answers for route i, and the other fields
// are what must come out. `failedAt` is -1 when no route failed, which includes routes that were
// already there.
struct AddCase {
  const char* name;
  std::vector<unsigned long> results;  // what adding each route answers
  int failedAt;
  std::vector<int> added;    // indexes kept as added
  std::vector<int> removed;  // indexes removed again, in this order
};
void PrintTo(const AddCase& c, std::ostream* os) { *os << c.name; }

class RouteAdding : public ::testing::TestWithParam<AddCase> {};

TEST_P(RouteAdding, AFailureTakesBackWhatWasAdded) {
  // Handed to addAll as `alreadyThere`; the cases below write the same 5010 as a literal, so the
  // two must change together.
  constexpr unsigned long kExists = 5010;
  const auto& c = GetParam();
  std::vector<PlannedRoute> routes;
  // Route i gets destination i + 1, which lets the fakes below recover its index as destination -
  // 1: route 2 has destination 3 and is answered with results[2].
  for (std::size_t i = 0; i < c.results.size(); ++i) routes.push_back({static_cast<Ipv4>(i + 1), 32, 0, kWifi});
  std::vector<PlannedRoute> added;
  std::vector<int> removed;
  unsigned long error = 0;
  // The fakes touch no real routing table: `add` only looks its answer up, and `remove` records
  // the order in which routes are taken back.
  const int failedAt = win::addAll(
      routes, kExists, [&](const PlannedRoute& r) { return c.results[r.destination - 1]; },
      [&](const PlannedRoute& r) { removed.push_back(static_cast<int>(r.destination - 1)); }, added, error);
  EXPECT_EQ(failedAt, c.failedAt);
  std::vector<int> addedIndexes;
  for (const auto& r : added) addedIndexes.push_back(static_cast<int>(r.destination - 1));
  EXPECT_EQ(addedIndexes, c.added);
  EXPECT_EQ(removed, c.removed);
  // On failure `error` is the failing route's own code; otherwise addAll leaves it untouched, so
  // it keeps the 0 set above.
  EXPECT_EQ(error, c.failedAt >= 0 ? c.results[static_cast<std::size_t>(c.failedAt)] : 0ul);
}

// Take {0, 5010, 0, 1168}: route 0 is added, route 1 is skipped without entering `added`, route 2
// is added, route 3 fails. The rollback walks `added` backwards, removing 2 and then 0, clears it
// and returns 3 with error 1168. In {0, 0, 87, 0} the fourth route is never tried.
INSTANTIATE_TEST_SUITE_P(
    Results, RouteAdding,
    ::testing::Values(AddCase{"allAdded", {0, 0, 0}, -1, {0, 1, 2}, {}},
                      AddCase{"thirdFailsFirstTwoTakenBackInReverse", {0, 0, 87, 0}, 2, {}, {1, 0}},
                      // An equal route that was there before is not ours: never removed.
                      AddCase{"existingIsLeftAlone", {0, 5010, 0}, -1, {0, 2}, {}},
                      AddCase{"existingIsNotTakenBackEither", {0, 5010, 0, 1168}, 3, {}, {2, 0}},
                      AddCase{"firstFailsNothingToTakeBack", {5, 0}, 0, {}, {}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(RoutePlanningBest, LongestPrefixThenLowestMetric) {
  // The /16 has metric 1 and the /24 inside it 291, so a choice that looked at the metric first
  // would give the wrong row for 192.168.1.9.
  const std::vector<RouteRow> table{kWifiDefault, kEthernetDefault, kWifiLan, {ip("192.168.0.0"), 16, 0, kEthernet, 1}};
  const auto* lan = win::bestRoute(table, ip("192.168.1.9"), kAdapter);
  ASSERT_NE(lan, nullptr);
  EXPECT_EQ(lan->prefixLength, 24);
  const auto* wide = win::bestRoute(table, ip("192.168.7.9"), kAdapter);
  ASSERT_NE(wide, nullptr);
  EXPECT_EQ(wide->prefixLength, 16);
  const auto* internet = win::bestRoute(table, ip("8.8.8.8"), kAdapter);
  ASSERT_NE(internet, nullptr);
  EXPECT_EQ(internet->interfaceIndex, kEthernet);
  // The only matching route is on the excluded interface, so there is no answer. The braced table
  // lives only until the end of this statement, so the result is compared here and not kept.
  EXPECT_EQ(win::bestRoute({{0, 0, 0, kAdapter, 1}}, ip("8.8.8.8"), kAdapter), nullptr);
}

// ---- packet router ----

void put16(Bytes& b, std::size_t at, std::uint16_t v) {
  // Network byte order, high byte first: 0x1234 is stored as 0x12, 0x34. The buffer must already
  // reach at + 1, as nothing here grows it.
  b[at] = static_cast<std::uint8_t>(v >> 8);
  b[at + 1] = static_cast<std::uint8_t>(v);
}
void put32(Bytes& b, std::size_t at, std::uint32_t v) {
  put16(b, at, static_cast<std::uint16_t>(v >> 16));
  put16(b, at + 2, static_cast<std::uint16_t>(v));
}

// Builds an IPv4 packet without options and with valid checksums, so a test that sees a drop or
// refusal knows it was not caused by a bad checksum. `flags` is used for TCP only; the payload
// defaults to six bytes.
Bytes makePacket(Protocol protocol, Ipv4 src, std::uint16_t sport, Ipv4 dst, std::uint16_t dport, std::uint8_t flags,
                 const Bytes& payload = Bytes(6, 0x41)) {
  const std::size_t th = protocol == Protocol::tcp ? 20 : 8;
  Bytes b(20 + th + payload.size(), 0);
  // Version 4 and a header of five 32-bit words, that is 20 bytes; the fixed offsets below depend
  // on this length.
  b[0] = 0x45;
  put16(b, 2, static_cast<std::uint16_t>(b.size()));
  b[8] = 64;
  b[9] = static_cast<std::uint8_t>(protocol);
  put32(b, 12, src);
  put32(b, 16, dst);
  put16(b, 20, sport);
  put16(b, 22, dport);
  if (protocol == Protocol::tcp) {
    // A TCP header of five words, again 20 bytes, so the payload starts at offset 40.
    b[32] = 0x50;
    b[33] = flags;
    put16(b, 34, 65535);
  } else {
    // The UDP length counts its own 8-byte header: the default six-byte payload gives 14.
    put16(b, 24, static_cast<std::uint16_t>(8 + payload.size()));
  }
  std::copy(payload.begin(), payload.end(), b.begin() + 20 + static_cast<std::ptrdiff_t>(th));
  // Computed once the rest of the IP header is filled in and while the checksum field itself is
  // still zero; a header byte changed after this would make it wrong.
  put16(b, 10, internetChecksum(b.data(), 20));
  PacketView v;
  EXPECT_EQ(parsePacket(b.data(), b.size(), v), ParseError::none);
  // The field sits 16 bytes into a TCP header and 6 into a UDP one, so at 36 or 26 after the
  // 20-byte IP header. It is still zero while the sum is taken, as the calculation requires.
  put16(b, protocol == Protocol::tcp ? 36 : 26, transportChecksum(v));
  return b;
}

// A packet as the tests read it back. If it does not parse, `checksumsHold` stays false, so
// asserting on that one flag covers both the parsing and the sums.
struct Seen {
  PacketView view;
  bool checksumsHold = false;
};
Seen look(Bytes& b) {
  Seen s;
  if (parsePacket(b.data(), b.size(), s.view) != ParseError::none) return s;
  // Summing data together with its own correct checksum gives 0, so no field has to be cleared
  // first. ICMP is summed over its message alone, while TCP and UDP also include the addresses, so
  // a rewrite of an address without a matching checksum update shows up here.
  s.checksumsHold = internetChecksum(b.data(), s.view.ipHeaderLength) == 0 &&
                    (s.view.protocol == Protocol::icmp
                         ? internetChecksum(s.view.transport(), s.view.length - s.view.ipHeaderLength) == 0
                         : transportChecksum(s.view) == 0);
  return s;
}

class Router : public ::testing::Test {
 protected:
  Router() : router_(ip("10.0.0.1"), ip("255.255.255.252"), ip("10.0.0.2")) { router_.setListenerPort(kListener); }
  // The router rewrites the packet in place and may change `size`, so the vector is resized to
  // match before a test looks at it. An answer made by the router itself goes to `reply`.
  PacketRouter::Action handle(Bytes& b, Bytes& reply) {
    std::size_t size = b.size();
    const auto action = router_.handle(b.data(), size, reply, PacketRouter::Clock::now());
    b.resize(size);
    return action;
  }
  // The refusal case listenerAnswerForNoFlowIsDropped repeats this port as a literal and would
  // test something else if only one of them changed.
  static constexpr std::uint16_t kListener = 5555;
  PacketRouter router_;
};

TEST_F(Router, AConnectionGoesToTheListenerAndItsAnswersBackToTheApplication) {
  Bytes syn = makePacket(Protocol::tcp, ip("10.0.0.1"), 40000, ip("93.184.216.34"), 443, kTcpSyn);
  Bytes reply;
  ASSERT_EQ(handle(syn, reply), PacketRouter::Action::forward);
  Seen out = look(syn);
  ASSERT_TRUE(out.checksumsHold);
  EXPECT_EQ(out.view.source, ip("10.0.0.2"));
  EXPECT_EQ(out.view.destination, ip("10.0.0.1"));
  EXPECT_EQ(out.view.destinationPort, kListener);
  // The NAT port is what ties everything to the flow: the relay sees it as the accepted
  // connection's source port, and the listener's answers carry it as their destination.
  const std::uint16_t natPort = out.view.sourcePort;

  // The relay learns where the accepted connection was meant to go.
  const auto target = router_.accepted(ip("10.0.0.2"), natPort, PacketRouter::Clock::now());
  ASSERT_TRUE(target);
  EXPECT_EQ(target->address, ip("93.184.216.34"));
  EXPECT_EQ(target->port, 443);
  // The address did not come from a DNS answer of the router, so the relay has only the address to
  // go by.
  EXPECT_EQ(target->name, "");

  // The system's SYN-ACK from the listener goes back as if from the server.
  Bytes synAck = makePacket(Protocol::tcp, ip("10.0.0.1"), kListener, ip("10.0.0.2"), natPort, kTcpSyn | kTcpAck);
  // The reverse rewrite: the flow is found by the destination port, and the application's original
  // addresses and ports are put back. Otherwise its TCP stack would not match the answer to the
  // connection it opened.
  ASSERT_EQ(handle(synAck, reply), PacketRouter::Action::forward);
  out = look(synAck);
  ASSERT_TRUE(out.checksumsHold);
  EXPECT_EQ(out.view.source, ip("93.184.216.34"));
  EXPECT_EQ(out.view.sourcePort, 443);
  EXPECT_EQ(out.view.destination, ip("10.0.0.1"));
  EXPECT_EQ(out.view.destinationPort, 40000);

  // Later segments of the same connection take the same NAT port.
  Bytes ack = makePacket(Protocol::tcp, ip("10.0.0.1"), 40000, ip("93.184.216.34"), 443, kTcpAck);
  ASSERT_EQ(handle(ack, reply), PacketRouter::Action::forward);
  EXPECT_EQ(look(ack).view.sourcePort, natPort);
}

TEST_F(Router, ANameFromItsDnsAnswerIsWhatTheRelaySees) {
  // The ID 0x4242 has to come back in the answer; the same value is given to
  // firstAddressInResponse below.
  const Bytes query = dnsQueryFor("video.example.com", 0x4242);
  Bytes packet = makePacket(Protocol::udp, ip("10.0.0.1"), 53000, ip("8.8.8.8"), 53, 0, query);
  Bytes reply;
  // The router answers the query itself: the packet is not forwarded, and the answer appears in
  // `reply`.
  ASSERT_EQ(handle(packet, reply), PacketRouter::Action::reply);
  Seen answer = look(reply);
  ASSERT_TRUE(answer.checksumsHold);
  EXPECT_EQ(answer.view.source, ip("8.8.8.8"));
  EXPECT_EQ(answer.view.destinationPort, 53000);
  const auto fake = firstAddressInResponse(answer.view.payload(), answer.view.payloadLength(), 0x4242);
  ASSERT_TRUE(fake);
  // The address is from the fake pool and leads nowhere by itself; it stands for the name until a
  // connection to it turns up.
  EXPECT_TRUE(FakeIpPool::isFake(*fake));

  Bytes syn = makePacket(Protocol::tcp, ip("10.0.0.1"), 40001, *fake, 443, kTcpSyn);
  ASSERT_EQ(handle(syn, reply), PacketRouter::Action::forward);
  const auto target = router_.accepted(ip("10.0.0.2"), look(syn).view.sourcePort, PacketRouter::Clock::now());
  ASSERT_TRUE(target);
  EXPECT_EQ(target->name, "video.example.com");
  // Address 0 along with a name tells the relay to go by name; the fake address must not reach it,
  // since no server can be reached there.
  EXPECT_EQ(target->address, 0u);
}

// One packet and what the router must do with it. `replyProtocol` and `tcpFlags` are read only
// when the action is reply; `tcpFlags` only for a TCP reply.
struct RefusalCase {
  const char* name;
  Bytes packet;
  PacketRouter::Action action;
  Protocol replyProtocol;  // when the action is reply
  std::uint8_t tcpFlags;   // of a TCP reply
};
void PrintTo(const RefusalCase& c, std::ostream* os) { *os << c.name; }

// Router already derives from testing::Test, so the parameter comes in through WithParamInterface;
// TestWithParam would bring in a second Test base.
class RouterRefusal : public Router, public ::testing::WithParamInterface<RefusalCase> {};

TEST_P(RouterRefusal, NothingLeavesAroundTheLine) {
  // Copied because the router may rewrite the bytes it is given, and the parameter is const.
  Bytes packet = GetParam().packet;
  Bytes reply;
  const auto action = handle(packet, reply);
  ASSERT_EQ(action, GetParam().action);
  if (action != PacketRouter::Action::reply) return;
  Seen out = look(reply);
  ASSERT_TRUE(out.checksumsHold);
  EXPECT_EQ(out.view.protocol, GetParam().replyProtocol);
  EXPECT_EQ(out.view.destination, ip("10.0.0.1"));
  if (out.view.protocol == Protocol::tcp) {
    // Only the expected flags have to be set; others, such as ACK beside RST, are allowed.
    EXPECT_EQ(out.view.tcpFlags & GetParam().tcpFlags, GetParam().tcpFlags);
  }
}

// A bare IPv6 SYN: 40 bytes of fixed header and 20 of TCP, with the TCP checksum left at zero.
Bytes ipv6Tcp() {
  Bytes b(40 + 20, 0);
  b[0] = 0x60;
  // The IPv6 payload length leaves out the 40-byte header, unlike IPv4's total length in
  // makePacket.
  put16(b, 4, 20);
  b[6] = 6;
  b[7] = 64;
  b[8] = 0x20;   // 2001:db8::1
  b[9] = 0x01;
  b[23] = 1;
  b[24] = 0x26;  // 2606:...
  b[39] = 1;
  // 40 + 12: the TCP data offset, with the flags in the byte after it.
  b[52] = 0x50;
  b[53] = kTcpSyn;
  return b;
}

INSTANTIATE_TEST_SUITE_P(
    Packets, RouterRefusal,
    ::testing::Values(
        RefusalCase{"udpOtherThanDnsIsUnreachable", makePacket(Protocol::udp, ip("10.0.0.1"), 5000, ip("1.1.1.1"), 443, 0),
                    PacketRouter::Action::reply, Protocol::icmp, 0},
        RefusalCase{"segmentOfNoKnownConnectionIsReset",
                    makePacket(Protocol::tcp, ip("10.0.0.1"), 40000, ip("1.1.1.1"), 443, kTcpAck),
                    PacketRouter::Action::reply, Protocol::tcp, kTcpRst},
        RefusalCase{"resetOfNoKnownConnectionIsDropped",
                    makePacket(Protocol::tcp, ip("10.0.0.1"), 40000, ip("1.1.1.1"), 443, kTcpRst),
                    PacketRouter::Action::drop, Protocol::tcp, 0},
        RefusalCase{"theAdaptersOwnNetworkIsNoDestination",
                    makePacket(Protocol::tcp, ip("10.0.0.1"), 40000, ip("10.0.0.3"), 80, kTcpSyn),
                    PacketRouter::Action::drop, Protocol::tcp, 0},
        RefusalCase{"listenerAnswerForNoFlowIsDropped",
                    makePacket(Protocol::tcp, ip("10.0.0.1"), 5555, ip("10.0.0.2"), 61000, kTcpSyn | kTcpAck),
                    PacketRouter::Action::drop, Protocol::tcp, 0},
        RefusalCase{"malformedDnsIsDropped",
                    makePacket(Protocol::udp, ip("10.0.0.1"), 5000, ip("8.8.8.8"), 53, 0, Bytes{0xC0, 0x0C, 0xC0}),
                    PacketRouter::Action::drop, Protocol::udp, 0},
        RefusalCase{"truncatedIsDropped", Bytes{0x45, 0, 0, 40, 0, 0}, PacketRouter::Action::drop, Protocol::tcp, 0}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Router, Ipv6RefusalIsAnIcmpv6Error) {
  Bytes packet = ipv6Tcp();
  Bytes reply;
  ASSERT_EQ(handle(packet, reply), PacketRouter::Action::reply);
  // 40 bytes of IPv6 header and 8 of ICMPv6; checked first because the lines below index up to
  // reply[40].
  ASSERT_GE(reply.size(), 48u);
  EXPECT_EQ(reply[0] >> 4, 6);
  EXPECT_EQ(reply[6], 58);  // ICMPv6
  EXPECT_EQ(reply[40], 1);  // destination unreachable
}

// A flow is handed out only when both the source address and the NAT port match, so a local
// program that connects to the listener directly gets nothing. The last check also shows that the
// refused lookups did not use the flow up.
TEST_F(Router, TheRelayGetsOnlyFlowsOfTheAdaptersPeer) {
  Bytes syn = makePacket(Protocol::tcp, ip("10.0.0.1"), 40000, ip("1.1.1.1"), 443, kTcpSyn);
  Bytes reply;
  ASSERT_EQ(handle(syn, reply), PacketRouter::Action::forward);
  const std::uint16_t natPort = look(syn).view.sourcePort;
  EXPECT_FALSE(router_.accepted(ip("127.0.0.1"), natPort, PacketRouter::Clock::now()));
  EXPECT_FALSE(router_.accepted(ip("10.0.0.2"), static_cast<std::uint16_t>(natPort + 1), PacketRouter::Clock::now()));
  EXPECT_TRUE(router_.accepted(ip("10.0.0.2"), natPort, PacketRouter::Clock::now()));
}

// Made without the fixture, whose constructor sets the port. Until then there is nowhere to send
// the SYN, and it is dropped, not answered with a reset.
TEST(RouterWithoutListener, DropsTcpUntilTheListenerIsKnown) {
  PacketRouter router(ip("10.0.0.1"), ip("255.255.255.252"), ip("10.0.0.2"));
  Bytes syn = makePacket(Protocol::tcp, ip("10.0.0.1"), 40000, ip("1.1.1.1"), 443, kTcpSyn);
  std::size_t size = syn.size();
  Bytes reply;
  EXPECT_EQ(router.handle(syn.data(), size, reply, PacketRouter::Clock::now()), PacketRouter::Action::drop);
}

// ---- relay ----

constexpr const char* kUser = SOCKS5_TEST_USER;
// The same user and password start the microsocks server in RelayTest and go into the relay's
// configuration. A test that wants a refusing line passes another password to relayConfig.
constexpr const char* kPassword = SOCKS5_TEST_PASSWORD;

// send may take only part of the data, so this loops until all is gone. It answers false as soon
// as the connection fails; what was sent before that is not reported.
bool sendAll(Sock s, const char* data, std::size_t size) {
  while (size > 0) {
#if defined(_WIN32)
    const auto n = send(s, data, static_cast<int>(std::min<std::size_t>(size, 65536)), 0);
#else
    const auto n = send(s, data, std::min<std::size_t>(size, 65536), MSG_NOSIGNAL);  // a reset is no signal
#endif
    if (n <= 0) return false;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

// An echo server on loopback: each connection gets back what it sent, then end of file.
class EchoServer {
 public:
  EchoServer() {
    // Has to come before the first socket call: on Windows, Winsock must be started before a
    // socket can be made.
    socks5::testing::ensureSockets();
    listener_ = socket(AF_INET, SOCK_STREAM, 0);
    // Port 0 lets the system choose a free one, which getsockname reads back below, so test runs
    // side by side do not collide.
    sockaddr_in addr = socks5::testing::loopback(0);
    bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
    listen(listener_, 128);
    socklen_t len = sizeof(addr);
    getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    // Started last, when the listener and the port are ready, as the thread uses the listener at
    // once.
    thread_ = std::thread([this] {
      for (;;) {
        Sock c = accept(listener_, nullptr, nullptr);
        // Tested before counting, so the connection the destructor makes to wake the thread never
        // shows up in accepted().
        if (stopping_) {
          closeSock(c);
          return;
        }
        ++accepted_;
        // Detached, so it may outlive the EchoServer; it therefore captures only the socket, by
        // value, and never `this`.
        std::thread([c] {
          std::vector<char> buffer(65536);
          for (;;) {
            const auto n = recv(c, buffer.data(), static_cast<int>(buffer.size()), 0);
            if (n <= 0 || !sendAll(c, buffer.data(), static_cast<std::size_t>(n))) break;
          }
          closeSock(c);
        }).detach();
      }
    });
  }
  ~EchoServer() {
    // Set before the wake-up connection: the other way round, the thread could accept it, still
    // see false, and block in accept again, and the join would never return.
    stopping_ = true;
    socks5::testing::accepts(port_);  // wakes the accept
    // Joined before the listener is closed, so the thread never calls accept on a closed socket.
    thread_.join();
    closeSock(listener_);
  }
  [[nodiscard]] std::uint16_t port() const { return static_cast<std::uint16_t>(port_); }
  [[nodiscard]] int accepted() const { return accepted_; }

 private:
  Sock listener_;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<int> accepted_{0};
  std::thread thread_;
};

// A SOCKS server that takes the connection and closes it in the middle of the handshake.
class HangUpServer {
 public:
  // Does not start the sockets library itself; in RelayTest the fixture's echo_ member has done so
  // before a test body runs.
  HangUpServer() {
    listener_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr = socks5::testing::loopback(0);
    bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
    listen(listener_, 16);
    socklen_t len = sizeof(addr);
    getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] {
      for (;;) {
        Sock c = accept(listener_, nullptr, nullptr);
        if (stopping_) {
          closeSock(c);
          return;
        }
        char greeting[8];
        // Waits for the client's greeting, so the connection breaks after the client has begun the
        // handshake and not before it.
        recv(c, greeting, sizeof(greeting), 0);
        send(c, "\x05", 1, 0);  // half of the method choice, then gone
        closeSock(c);
      }
    });
  }
  ~HangUpServer() {
    // The flag goes first and the wake-up second, for the same reason as in EchoServer.
    stopping_ = true;
    socks5::testing::accepts(port_);
    thread_.join();
    closeSock(listener_);
  }
  [[nodiscard]] int port() const { return port_; }

 private:
  Sock listener_;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

// `direct`: the IP-CIDR entry that goes direct (the echo server's 127.0.0.1, or one that
// matches nothing here).
EngineConfig relayConfig(int socksPort, const std::string& password, const std::string& direct = "192.0.2.0/24",
                         const std::string& keyword = "direct-kw") {
  const std::string text =
      "[General]\ndns-server=127.0.0.1\ntun = Mirel Manager,10.0.0.1,255.255.255.252,10.0.0.2,1400\n"
      "[Proxy]\nDirect = direct\nSocks = socks,127.0.0.1," + std::to_string(socksPort) + ",username = " + kUser +
      ",password = " + password + "\n[Rule]\nIP-CIDR," + direct + ",Direct\nDOMAIN-KEYWORD," + keyword + ",Direct\nFINAL, Socks\n";
  const auto parsed = orvo_plugin::parseTunnelFile(text);
  EXPECT_TRUE(parsed.file) << parsed.error;
  std::string error;
  auto config = engineConfigFrom(*parsed.file, error);
  EXPECT_TRUE(config) << error;
  for (auto& out : config->outbounds) {
    // Nothing in this helper looks up the server's host, so the line's address is filled in by
    // hand.
    if (out.kind == Outbound::Kind::socks) out.address = ip("127.0.0.1");
  }
  return *config;
}

// The relay on its own thread, listening on loopback; the test registers where each of its
// client connections (known by its source port) was meant to go.
class RelayRig {
 public:
  RelayRig(EngineConfig config, std::function<bool(win::SocketHandle)> prepare = nullptr, std::uint16_t dnsPort = 53) {
    win::RelayHooks hooks;
    hooks.dnsPort = dnsPort;
    // Stands in for PacketRouter::accepted: the source port is the key, and no value means a flow
    // nobody registered. The lock is needed because the relay's thread reads the map while a test
    // adds to it.
    hooks.accepted = [this](Ipv4 from, std::uint16_t port) -> std::optional<FlowTarget> {
      std::lock_guard lock(mutex_);
      const auto it = targets_.find(port);
      if (from != ip("127.0.0.1") || it == targets_.end()) return std::nullopt;
      return it->second;
    };
    hooks.released = [this](std::uint16_t port) {
      std::lock_guard lock(mutex_);
      released_.push_back(port);
    };
    // Counts before asking `prepare`, so prepared() includes sockets that were then refused.
    // Without a `prepare` each socket is accepted.
    hooks.prepareOutbound = [this, prepare](win::SocketHandle s) {
      ++prepared_;
      return prepare ? prepare(s) : true;
    };
    relay_ = std::make_unique<win::Relay>(std::move(config), std::move(hooks));
    // Must succeed before the thread starts: connectTo reads the relay's port straight after
    // construction, and connections made before run() gets going wait in the listener's queue.
    EXPECT_EQ(relay_->listen(ip("127.0.0.1")), "");
    thread_ = std::thread([this] { relay_->run(); });
  }
  ~RelayRig() {
    // run() has to be told to end before the join, or the join would wait forever. The relay is
    // destroyed only after its thread is gone, and the hooks use members of this object until
    // then.
    relay_->stop();
    thread_.join();
  }

  // A client connection whose destination is `target`.
  Sock connectTo(const FlowTarget& target) {
    Sock s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in local = socks5::testing::loopback(0);
    // Bound before connecting so that the source port is known early. The target has to be in the
    // map before the relay can accept the connection; registered after connect, it could come too
    // late and the relay would refuse.
    bind(s, reinterpret_cast<sockaddr*>(&local), sizeof(local));
    socklen_t len = sizeof(local);
    getsockname(s, reinterpret_cast<sockaddr*>(&local), &len);
    {
      std::lock_guard lock(mutex_);
      targets_[ntohs(local.sin_port)] = target;
    }
    sockaddr_in to = socks5::testing::loopback(relay_->port());
    EXPECT_EQ(connect(s, reinterpret_cast<sockaddr*>(&to), sizeof(to)), 0);
    return s;
  }
  // A client connection the relay was told nothing about.
  Sock connectUnknown() {
    Sock s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in to = socks5::testing::loopback(relay_->port());
    EXPECT_EQ(connect(s, reinterpret_cast<sockaddr*>(&to), sizeof(to)), 0);
    return s;
  }
  [[nodiscard]] int prepared() const { return prepared_; }
  // Not const like its neighbours, because it locks mutex_.
  [[nodiscard]] std::size_t releasedCount() {
    std::lock_guard lock(mutex_);
    return released_.size();
  }
  [[nodiscard]] std::size_t connections() const { return relay_->connections(); }

 private:
  std::mutex mutex_;
  std::map<std::uint16_t, FlowTarget> targets_;
  std::vector<std::uint16_t> released_;
  std::atomic<int> prepared_{0};
  std::unique_ptr<win::Relay> relay_;
  std::thread thread_;
};

// Sends `data` and reads until as many bytes came back, the other side closed or reset, or
// ten seconds passed. (No half-close: microsocks ends both ways at the first end of file.)
std::string roundTrip(Sock s, const std::string& data) {
  const int timeout = 10000;
#if defined(_WIN32)
  const DWORD t = timeout;
  // Winsock takes the timeout as a DWORD in milliseconds, POSIX as a timeval, where 10000 becomes
  // 10 seconds. It limits each recv, so it starts afresh whenever data arrives.
  setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&t), sizeof(t));
#else
  timeval t{timeout / 1000, 0};
  setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &t, sizeof(t));
#endif
  std::string back;
  // Sending runs beside reading: the echo comes back while data still goes out, and if nobody read
  // it, the buffers on the way could fill up and block both directions.
  std::thread writer([&] { sendAll(s, data.data(), data.size()); });
  std::vector<char> buffer(65536);
  while (back.size() < data.size()) {
    const auto n = recv(s, buffer.data(), static_cast<int>(buffer.size()), 0);
    if (n <= 0) break;
    back.append(buffer.data(), static_cast<std::size_t>(n));
  }
  // A refused connection has ended the writer too; a carried one has written all by now.
#if defined(_WIN32)
  shutdown(s, SD_BOTH);
#else
  shutdown(s, SHUT_RDWR);
#endif
  // The writer uses both `data` and the socket, so it has to end before the socket is closed and
  // this function returns.
  writer.join();
  closeSock(s);
  return back;
}

std::string pattern(std::size_t size) {
  std::string s(size, '\0');
  // i * 131 alone would repeat every 256 bytes; i / 977 shifts it by one every 977 bytes, so a
  // lost, doubled or swapped block is noticed. Byte 2 is 262 & 0xFF = 6; byte 256 is 0 like byte
  // 0, but byte 1024 is 1.
  for (std::size_t i = 0; i < size; ++i) s[i] = static_cast<char>((i * 131 + i / 977) & 0xFF);
  return s;
}

// One microsocks process serves a whole suite, while echo_ is new for each test, so accepted()
// starts at 0 every time. The suites derived from this one run the set-up and tear-down again for
// themselves, each with its own server.
class RelayTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { server_ = new socks5::testing::MicrosocksServer(MICROSOCKS_PATH, kUser, kPassword); }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  // Checked for each test, so a server that did not start gives this message instead of puzzling
  // relay failures.
  void SetUp() override { ASSERT_TRUE(server_->running()) << "microsocks does not listen"; }
  static int socksPort() { return server_->port(); }
  static inline socks5::testing::MicrosocksServer* server_ = nullptr;
  EchoServer echo_;
};

struct WayCase {
  const char* name;
  bool byName;        // CONNECT by name (as for a fake address) instead of by address
  const char* address;
  bool direct;        // the file's IP-CIDR rule sends the echo server's address direct
  bool rightPassword;
  bool arrives;       // the echo comes back
};
void PrintTo(const WayCase& c, std::ostream* os) { *os << c.name; }

class RelayWays : public RelayTest, public ::testing::WithParamInterface<WayCase> {};

TEST_P(RelayWays, CarriesOrRefusesByTheRules) {
  const auto& c = GetParam();
  RelayRig rig(relayConfig(socksPort(), c.rightPassword ? kPassword : "wrong", c.direct ? "127.0.0.1/32" : "192.0.2.0/24"));
  FlowTarget target;
  target.port = echo_.port();
  if (c.byName) {
    target.name = c.address;  // microsocks resolves it
  } else {
    target.address = ip(c.address);
  }
  // 100 KiB is more than the 64 KiB buffers used here, so the data has to pass through in several
  // pieces.
  const std::string data = pattern(100 * 1024);
  const std::string back = roundTrip(rig.connectTo(target), data);
  if (c.arrives) {
    // Compared inside EXPECT_TRUE so that a failure prints the byte count and not 100 KiB of
    // pattern.
    EXPECT_TRUE(back == data) << back.size() << " bytes came back";
    EXPECT_EQ(echo_.accepted(), 1);
  } else {
    EXPECT_EQ(back, "");
    // Getting nothing back is not enough: the echo server must not have been reached at all, which
    // shows that the relay does not fall back to a direct connection when the line refuses.
    EXPECT_EQ(echo_.accepted(), 0);
  }
  // Every socket towards the network went through the hook that keeps it off the adapter.
  EXPECT_GE(rig.prepared(), 1);
  // The client can see its connection end before the relay reports the port released, so this
  // waits up to 200 × 10 ms, two seconds.
  for (int i = 0; i < 200 && rig.releasedCount() < 1; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(rig.releasedCount(), 1u);
}

INSTANTIATE_TEST_SUITE_P(
    Ways, RelayWays,
    ::testing::Values(WayCase{"throughTheLineByAddress", false, "127.0.0.1", false, true, true},
                      WayCase{"throughTheLineByName", true, "127.0.0.1", false, true, true},
                      // Direct by the rule: the line's refusal does not matter.
                      WayCase{"directByRuleDespiteARefusingLine", false, "127.0.0.1", true, false, true},
                      WayCase{"aRefusingLineCarriesNothing", false, "127.0.0.1", false, false, false},
                      WayCase{"aRefusingLineCarriesNoName", true, "127.0.0.1", false, false, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(RelayTest, ManyConnectionsAtOnceAllArriveIntact) {
  RelayRig rig(relayConfig(socksPort(), kPassword));
  FlowTarget target{"", ip("127.0.0.1"), echo_.port()};
  constexpr int kConnections = 40;
  std::vector<std::string> back(kConnections);
  std::vector<std::thread> clients;
  for (int i = 0; i < kConnections; ++i) {
    Sock s = rig.connectTo(target);
    // Each thread writes only its own element of `back`, which already has its full size and never
    // moves, so no lock is needed. The lengths run from 20000 to 20039, so data delivered to the
    // wrong connection does not compare equal.
    clients.emplace_back([&back, i, s] { back[static_cast<std::size_t>(i)] = roundTrip(s, pattern(20000 + static_cast<std::size_t>(i))); });
  }
  for (auto& t : clients) t.join();
  for (int i = 0; i < kConnections; ++i) {
    EXPECT_TRUE(back[static_cast<std::size_t>(i)] == pattern(20000 + static_cast<std::size_t>(i))) << "connection " << i;
  }
  // The relay may still be closing its side after the clients are done; allow it three seconds to
  // get down to no connections.
  for (int i = 0; i < 300 && rig.connections() > 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(rig.connections(), 0u);
}

TEST_F(RelayTest, AConnectionOfNoKnownFlowOrWithNoWayOutIsRefused) {
  RelayRig rig(relayConfig(socksPort(), kPassword));
  EXPECT_EQ(roundTrip(rig.connectUnknown(), "hello"), "");
  // This flow is registered but has neither a name nor an address, so there is nothing to connect
  // to.
  EXPECT_EQ(roundTrip(rig.connectTo(FlowTarget{"", 0, echo_.port()}), "hello"), "");
  EXPECT_EQ(echo_.accepted(), 0);
}

TEST_F(RelayTest, ALineThatHangsUpMidHandshakeCarriesNothing) {
  HangUpServer line;
  RelayRig rig(relayConfig(line.port(), kPassword));
  const std::string back = roundTrip(rig.connectTo(FlowTarget{"", ip("127.0.0.1"), echo_.port()}), "hello");
  EXPECT_EQ(back, "");
  EXPECT_EQ(echo_.accepted(), 0);
}

TEST_F(RelayTest, AnOutboundSocketThatCannotBeKeptOffTheAdapterIsNotUsed) {
  RelayRig rig(relayConfig(socksPort(), kPassword, "127.0.0.1/32"), [](win::SocketHandle) { return false; });
  const std::string back = roundTrip(rig.connectTo(FlowTarget{"", ip("127.0.0.1"), echo_.port()}), "hello");
  EXPECT_EQ(back, "");
  EXPECT_EQ(echo_.accepted(), 0);
  // Shows that the hook was asked, so the connection was not refused for some earlier reason.
  EXPECT_GE(rig.prepared(), 1);
}

// A DNS server on loopback for the names that go direct: answers every A query with
// `address`, or with no record when `address` is 0; counts the queries.
class DnsResponder {
 public:
  explicit DnsResponder(Ipv4 address) : address_(address) {
    socks5::testing::ensureSockets();
    s_ = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in addr = socks5::testing::loopback(0);
    bind(s_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
    socklen_t len = sizeof(addr);
    getsockname(s_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] {
      for (;;) {
        char in[512];
        sockaddr_in from{};
        socklen_t fromLength = sizeof(from);
        const auto n = recvfrom(s_, in, sizeof(in), 0, reinterpret_cast<sockaddr*>(&from), &fromLength);
        // The stop flag is tested before the length, so the destructor's one-byte datagram ends
        // the loop and is not skipped as too short.
        if (n <= 0 || stopping_) return;
        // A DNS header has 12 bytes; anything shorter is ignored and not counted as a query.
        if (n < 12) continue;
        ++queries_;
        // The answer starts as a copy of the query, which keeps its ID and question, so the asker
        // can match it. With address 0 only the flags change, giving a successful answer without
        // records.
        Bytes answer(in, in + n);
        answer[2] = 0x81;  // a response, recursion desired
        answer[3] = 0x80;  // recursion available, no error
        if (address_ != 0) {
          answer[7] = 1;  // one answer
          const Bytes record{0xC0, 0x0C, 0, 1, 0, 1, 0, 0, 0, 60, 0, 4};
          answer.insert(answer.end(), record.begin(), record.end());
          for (int shift = 24; shift >= 0; shift -= 8) answer.push_back(static_cast<std::uint8_t>(address_ >> shift));
        }
        sendto(s_, reinterpret_cast<const char*>(answer.data()), static_cast<int>(answer.size()), 0,
               reinterpret_cast<sockaddr*>(&from), fromLength);
      }
    });
  }
  ~DnsResponder() {
    // The flag is set first, then a datagram to the socket's own port wakes recvfrom; the socket
    // is closed only after the thread has ended.
    stopping_ = true;
    sockaddr_in self = socks5::testing::loopback(port_);
    sendto(s_, "x", 1, 0, reinterpret_cast<sockaddr*>(&self), sizeof(self));
    thread_.join();
    closeSock(s_);
  }
  [[nodiscard]] std::uint16_t port() const { return port_; }
  [[nodiscard]] int queries() const { return queries_; }

 private:
  Ipv4 address_;
  Sock s_;
  std::uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<int> queries_{0};
  std::thread thread_;
};

// One host name, with what the DNS server says about it and what must follow. `queries` is exact,
// so a lookup that should not happen fails the case as well.
struct DirectNameCase {
  const char* name;
  const char* host;
  const char* answer;  // what the DNS server answers ("0.0.0.0": no record)
  bool arrives;
  int queries;         // DNS queries the relay made
};
void PrintTo(const DirectNameCase& c, std::ostream* os) { *os << c.name; }

class RelayDirectNames : public RelayTest, public ::testing::WithParamInterface<DirectNameCase> {};

// The line refuses every request here, so whatever arrives went direct.
TEST_P(RelayDirectNames, AKeywordsNameIsResolvedForRealAndConnectedDirect) {
  const auto& c = GetParam();
  DnsResponder dns(ip(c.answer));
  RelayRig rig(relayConfig(socksPort(), "wrong"), nullptr, dns.port());
  const std::string data = pattern(30000);
  // Only the name is set, as for a connection to a fake address, so the relay has to resolve it or
  // pass it on to the line.
  const std::string back = roundTrip(rig.connectTo(FlowTarget{c.host, 0, echo_.port()}), data);
  EXPECT_EQ(back == data, c.arrives) << back.size() << " bytes came back";
  EXPECT_EQ(echo_.accepted(), c.arrives ? 1 : 0);
  // For a name that belongs to the line this must be 0: a lookup here would show the name to the
  // direct DNS server.
  EXPECT_EQ(dns.queries(), c.queries);
  // The DNS socket went through the hook that keeps it off the adapter too.
  EXPECT_GE(rig.prepared(), c.queries);
}

// "direct-kw" is relayConfig's default keyword and matches anywhere in the name. A keyword name
// without an address is refused after one query and is not handed to the line instead.
INSTANTIATE_TEST_SUITE_P(
    Names, RelayDirectNames,
    ::testing::Values(DirectNameCase{"keywordNameArrivesDirect", "www.direct-kw.example", "127.0.0.1", true, 1},
                      DirectNameCase{"keywordNameWithoutAddressIsRefused", "cdn.direct-kw.example", "0.0.0.0", false, 1},
                      // Other names go to the line (which refuses here) and are never resolved here.
                      DirectNameCase{"otherNameGoesToTheLineUnresolved", "www.example.org", "127.0.0.1", false, 0}),
    [](const auto& info) { return std::string(info.param.name); });

#if defined(_WIN32)
// The option the tunnel puts on every socket towards the network: bound to the interface the
// way out leaves by (here loopback, where the line and the server are), they still arrive.
TEST_F(RelayTest, SocketsBoundToTheirInterfaceWithIpUnicastIfReachTheLine) {
  DWORD index = 0;
  ASSERT_EQ(GetBestInterface(htonl(INADDR_LOOPBACK), &index), static_cast<DWORD>(NO_ERROR));
  // Declared before the rig, so it outlives the relay's thread, whose hook holds a reference to
  // it.
  std::atomic<int> refused{0};
  RelayRig rig(relayConfig(socksPort(), kPassword), [index, &refused](win::SocketHandle s) {
    // For IPv4, IP_UNICAST_IF takes the interface index in network byte order; index 1 is passed
    // as 0x01000000 on a little-endian machine.
    const DWORD value = htonl(index);
    const bool set = setsockopt(s, IPPROTO_IP, IP_UNICAST_IF, reinterpret_cast<const char*>(&value), sizeof(value)) == 0;
    // Counted separately, so a failure to set the option can be told from a bound socket that does
    // not reach the line.
    if (!set) ++refused;
    return set;
  });
  const std::string data = pattern(64 * 1024);
  EXPECT_TRUE(roundTrip(rig.connectTo(FlowTarget{"", ip("127.0.0.1"), echo_.port()}), data) == data);
  EXPECT_EQ(refused, 0);
}
#endif

}  // namespace
