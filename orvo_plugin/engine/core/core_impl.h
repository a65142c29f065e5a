#pragma once
// The tunnel core's state, shared by its parts: packets and NAT (tunnel_core.cpp), TCP
// connections (tcp_relay.cpp), UDP sessions (udp_associate.cpp), DNS (dns_forwarder.cpp) and
// the checks of where a way out may lead (policy.cpp). Internal to the core.
#include <array>
#include <chrono>
#include <cstdint>
#include <list>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

#include "dns.h"
#include "nat.h"
#include "packet.h"
#include "platform.h"
#include "socks5_handshake.h"
#include "stream_relay.h"
#include "tunnel_core.h"

namespace orvo_engine::core {

using Clock = std::chrono::steady_clock;

inline constexpr auto kOpenTimeout = std::chrono::seconds(10);    // connect + SOCKS handshake
inline constexpr auto kResolveTimeout = std::chrono::seconds(5);  // the real address of a direct name
inline constexpr auto kFlowIdle = std::chrono::seconds(90);       // NAT entries without a relay
inline constexpr auto kUdpIdle = std::chrono::seconds(60);        // a UDP session without datagrams
// A relayed connection without a packet either way (the application's keepalive probes count)
// is closed after the idle time RFC 5382 asks of a NAT at the least: long enough for TCP's
// default keepalive of 2 hours.
inline constexpr auto kRelayIdle = std::chrono::minutes(124);
inline constexpr auto kFakeKeep = std::chrono::minutes(5);  // a fake address after its last answer or use
inline constexpr std::size_t kMaxUdpSessions = 1024;
// One source (a local user, or a forwarded host) holds at most this part of each table: NAT
// ports, fake addresses, UDP sessions and the descriptors of relayed connections.
inline constexpr std::size_t kSourceShare = 4;
inline constexpr std::size_t kReservedDescriptors = 64;  // device, listener, loop, DNS and the like
inline constexpr std::size_t kUdpQueued = 8;             // datagrams held while the association is made
inline constexpr std::size_t kUdpPeersKept = 16;         // destinations remembered per session
inline constexpr std::size_t kMaxDnsForwards = 256;      // queries asked for applications at once
inline constexpr std::size_t kMaxDnsQuery = 4096;
inline constexpr std::size_t kMaxDnsStreams = 256;                   // DNS-over-TCP connections at once
inline constexpr std::size_t kDnsStreamWaiting = 16;                 // forwarded queries per connection
inline constexpr std::size_t kMaxDnsStreamOutput = 2 * (2 + 65535);  // answers not yet read: two of the largest
inline constexpr auto kDnsStreamIdle = std::chrono::seconds(10);     // a DNS-over-TCP connection without queries
inline constexpr std::uint16_t kFirstNatPort = 1024;
inline constexpr std::size_t kNatPorts = 65535 - kFirstNatPort + 1;
inline constexpr int kProtocolTcp = 6;
inline constexpr int kProtocolUdp = 17;

// "a.b.c.d", for messages.
[[nodiscard]] std::string ipv4Text(Ipv4 address);

struct Connection;
struct UdpSession;
struct DnsForward;
struct DnsStream;

enum class Kind { device, listener, client, upstream, dns, udpControl, udpRelay, dnsForward, dnsStream };

struct Watch {
  Kind kind;
  Connection* connection = nullptr;
  UdpSession* udp = nullptr;
  DnsForward* dnsForward = nullptr;
  DnsStream* dnsStream = nullptr;
};

// The UDP of one application socket (address and port) towards one way out: through the
// line, a SOCKS5 UDP association (its TCP control connection and a UDP socket to the relay
// the server named); direct, a UDP socket of its own.
struct UdpSession {
  enum class State { connecting, handshaking, ready };
  Watch controlWatch{Kind::udpControl};
  Watch relayWatch{Kind::udpRelay};
  std::uint64_t key = 0;
  Ipv4 app = 0;
  std::uint16_t appPort = 0;
  std::uint32_t owner = 0;
  std::size_t outbound = 0;
  bool direct = false;
  bool dead = false;
  State state = State::connecting;
  net::Socket control, relay;
  std::optional<socks5::Handshake> handshake;
  std::vector<std::uint8_t> pending;              // handshake bytes not yet sent
  std::vector<std::vector<std::uint8_t>> queued;  // datagrams waiting for the association
  std::vector<std::uint8_t> firstPacket;          // the first of them as it came, for a refusal
  // Where the application sent to, so that an answer comes back from the address it knows
  // (a fake address for a name; a connected socket takes nothing else).
  struct Peer {
    Ipv4 shown = 0;
    std::uint16_t port = 0;
    bool byName = false;
  };
  std::vector<Peer> peers;
  Clock::time_point lastUsed, deadline;
  std::list<UdpSession*>::iterator recent;  // its place among the sessions, least recently used first
};

struct Connection : RelayEnds {
  enum class State { resolving, connecting, handshaking, relaying };
  Watch clientWatch{Kind::client};
  Watch upstreamWatch{Kind::upstream};
  Watch dnsWatch{Kind::dns};
  net::Socket dns;
  std::uint32_t clientEvents = 0, upstreamEvents = 0;
  std::uint16_t natPort = 0;
  State state = State::connecting;
  Clock::time_point deadline;
  std::string name;
  Ipv4 destination = 0;
  Ipv4 fake = 0;  // the fake address it was opened to, kept for its name while it lasts
  std::uint32_t owner = 0;
  std::uint16_t port = 0;
  std::uint16_t dnsId = 0;
  const Outbound* outbound = nullptr;
  std::list<std::unique_ptr<Connection>>::iterator self;
};

// Where the answer to a query goes: a datagram back to the application, from the resolver
// it asked (and no larger than it takes), or a DNS-over-TCP connection.
struct DnsReplyTo {
  Ipv4 app = 0, resolver = 0;
  std::uint16_t appPort = 0;
  std::size_t udpLimit = 512;
  std::uint64_t stream = 0;             // 0: by UDP
  std::optional<std::uint32_t> owner;  // who asks, when known already (a TCP connection's)
};

// A query asked for an application: over TCP through the line (a SOCKS5 CONNECT to the
// file's dns-server), or directly for a name that a rule sends direct (over UDP, or over TCP
// for a query that came by TCP, whose answer may be larger than a datagram).
struct DnsForward {
  enum class State { connecting, handshaking, reading };
  Watch watch{Kind::dnsForward};
  net::Socket socket;
  bool viaLine = false;
  bool tcp = false;
  bool dead = false;
  bool answered = false;
  State state = State::connecting;
  std::optional<socks5::Handshake> handshake;
  std::vector<std::uint8_t> pending;   // bytes not yet sent
  std::vector<std::uint8_t> query;     // as the application sent it
  std::vector<std::uint8_t> response;  // as it comes (TCP: with its length in front)
  DnsReplyTo to;
  Clock::time_point deadline;
  std::list<std::unique_ptr<DnsForward>>::iterator self;
};

// DNS over TCP: its queries come one after another, each with its length in front, and are
// answered here as UDP ones are; answers go back as they are ready (RFC 7766 allows any
// order). Never to the resolver the application named: that may be on the machine's LAN.
struct DnsStream {
  Watch watch{Kind::dnsStream};
  net::Socket client;
  std::uint64_t id = 0;
  std::uint16_t natPort = 0;
  std::vector<std::uint8_t> in, out;
  std::size_t waiting = 0;  // forwarded, not answered yet
  std::uint32_t events = 0;
  bool eof = false, dead = false;
  Clock::time_point deadline;
  std::list<std::unique_ptr<DnsStream>>::iterator self;
};


class TunnelCore::Impl {
 public:
  Impl(EngineConfig config, Platform& platform, LogSink log);
  ~Impl() { stop(); }
  std::string start();
  std::string run();
  void stop();

  // ---- the loop and the device's packets (tunnel_core.cpp) ----
  std::string setUp();
  void dispatch(Watch* w, std::uint32_t events);
  void tick();
  void readDevice();
  void handlePacket(std::uint8_t* frame, const Frame& info, std::size_t frameSize);
  void writePacket(const std::vector<std::uint8_t>& packet) { platform_.writePacket(packet.data(), packet.size()); }
  void endBecause(std::string why);
  // Closes a socket the platform may watch (with a reset: the application sees a refusal).
  void closeWatched(net::Socket& s, bool reset = false) {
    if (!s.valid()) return;
    platform_.forget(s.get());
    if (reset) {
      net::resetAndClose(s);
    } else {
      s.reset();
    }
  }
  void say(LogLevel level, const std::string& text) const {
    if (log_) log_(level, text);
  }

  // ---- where a way out may lead (policy.cpp) ----
  [[nodiscard]] bool insideDevice(Ipv4 address) const {
    return (address & config_.netmask) == (config_.address & config_.netmask);
  }
  bool reachesThisMachine(net::Handle socket);
  bool relayAllowed(Ipv4 relay, Ipv4 line);
  [[nodiscard]] std::string describe(const Connection& c) const;
  [[nodiscard]] std::size_t outboundIndex(const Outbound& out) const {
    return static_cast<std::size_t>(&out - config_.outbounds.data());
  }

  // ---- TCP (tcp_relay.cpp) ----
  void acceptAll();
  void openWayOut(Connection& c);
  void resolve(Connection& c);
  void connectUpstream(Connection& c, Ipv4 address, std::uint16_t port);
  void onConnection(Connection& c, Kind kind, std::uint32_t events);
  void apply(Connection& c, const relay::Step& step);
  void handshake(Connection& c);
  void startRelay(Connection& c);
  void pump(Connection& c, Readable readable = {});
  void setInterest(Connection& c, std::uint32_t client, std::uint32_t upstream);
  // Ends a connection. A failed one (`why` given) resets the application's side and is said.
  void finish(Connection& c, const char* why = nullptr);
  void failConnection(Connection& c, const std::string& why);

  // ---- UDP (udp_associate.cpp) ----
  void refuseUdp(const PacketView& p);
  void carryUdp(const PacketView& p, Clock::time_point now);
  UdpSession* udpSession(const PacketView& p, std::size_t outbound, bool direct, Clock::time_point now);
  void usedUdp(UdpSession& s, Clock::time_point now);
  void endUdp(UdpSession& s, bool refuse);
  void onUdpControl(UdpSession& s, std::uint32_t events);
  void associated(UdpSession& s);
  void onUdpRelay(UdpSession& s);
  static Ipv4 shownAddress(const UdpSession& s, Ipv4 address, std::uint16_t port);
  Ipv4 shownName(const UdpSession& s, const std::string& name, std::uint16_t port) const;

  // ---- DNS (dns_forwarder.cpp) ----
  enum class DnsOutcome { answered, forwarded, failed, unreadable };
  DnsOutcome answerQuery(const std::uint8_t* query, std::size_t size, DnsReplyTo to, std::vector<std::uint8_t>& answer);
  void answerDns(const PacketView& p);
  bool forwardDns(const std::uint8_t* query, std::size_t size, const DnsQuestion& question, const DnsReplyTo& to);
  void endDnsForward(DnsForward& f);
  void onDnsForward(DnsForward& f, std::uint32_t events);
  void answerForwarded(DnsForward& f, const std::uint8_t* response, std::size_t size);
  void openDnsStream(net::Socket client, std::uint16_t natPort);
  void endDnsStream(DnsStream& s, bool refuse);
  void onDnsStream(DnsStream& s, std::uint32_t events);
  void takeQueries(DnsStream& s);
  void queueAnswer(DnsStream& s, const std::vector<std::uint8_t>& answer);
  void answerStream(std::uint64_t id, std::vector<std::uint8_t> answer);
  void flushDnsStream(DnsStream& s);
  void expireDns(Clock::time_point now);

  EngineConfig config_;
  Platform& platform_;
  LogSink log_;
  NatTable nat_;
  FakeIpPool fakeIps_;
  std::size_t connectionShare_ = 0;                               // relayed connections one source may hold
  std::unordered_map<std::uint32_t, std::size_t> connectionsOf_;  // by source
  std::list<UdpSession*> recentUdp_;                              // least recently used first
  std::unordered_map<std::uint32_t, std::size_t> udpOf_;          // UDP sessions by source
  std::minstd_rand random_;
  net::Socket listener_;
  std::uint16_t listenerPort_ = 0;
  Watch deviceWatch_{Kind::device}, listenerWatch_{Kind::listener};
  std::list<std::unique_ptr<Connection>> connections_;
  std::list<std::unique_ptr<Connection>> dead_;  // freed after the events of one wait
  std::unordered_map<std::uint64_t, std::unique_ptr<UdpSession>> udp_;
  std::vector<std::unique_ptr<UdpSession>> deadUdp_;  // freed after the events of one wait
  std::vector<char> udpRefused_;  // by outbound: the line answered that it offers no UDP
  std::array<std::uint8_t, 65536> udpBuffer_{};
  std::list<std::unique_ptr<DnsForward>> dnsForwards_;
  std::list<std::unique_ptr<DnsForward>> deadForwards_;  // freed after the events of one wait
  std::list<std::unique_ptr<DnsStream>> dnsStreams_;
  std::list<std::unique_ptr<DnsStream>> deadStreams_;  // freed after the events of one wait
  std::unordered_map<std::uint64_t, DnsStream*> streamsById_;
  std::uint64_t nextStreamId_ = 1;
  std::vector<std::uint8_t> packet_;
  FragmentReassembly fragments_;
  std::vector<std::uint8_t> reassembled_;  // the last datagram put back together
  bool stopping_ = false;
  bool listenerPaused_ = false;
  bool opened_ = false;
  bool torn_ = false;
  unsigned ticks_ = 0;
  std::string endWhy_;  // why the loop ended by itself
};

}  // namespace orvo_engine::core
