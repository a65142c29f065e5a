#include "engine.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <poll.h>
#include <net/if.h>
#include <linux/if_tun.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/timerfd.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <list>
#include <optional>
#include <random>
#include <unordered_map>
#include <vector>

#include "dns.h"
#include "linux/route_netlink.h"
#include "linux/splice_relay.h"
#include "linux/socket_owner.h"
#include "nat.h"
#include "socks5_handshake.h"
#include "socks_udp.h"
#include "stream_relay.h"

namespace orvo_engine {
namespace {

using Clock = std::chrono::steady_clock;

constexpr auto kOpenTimeout = std::chrono::seconds(10);     // connect + SOCKS handshake
constexpr auto kResolveTimeout = std::chrono::seconds(5);   // the real address of a direct name
constexpr auto kLineProbeTimeout = std::chrono::milliseconds(2000);  // the line beside the device, at start
constexpr auto kFlowIdle = std::chrono::seconds(90);        // NAT entries without a relay
constexpr auto kUdpIdle = std::chrono::seconds(60);         // a UDP session without datagrams
// A TUN device's default queue (500 packets) overflows on a burst of new connections: every SYN
// it drops costs its program a 1 s retransmit. The queue holds pointers; what it may hold in
// bytes is still bounded by the senders' socket buffers.
constexpr int kDeviceQueueLength = 16384;
// A relayed connection without a packet either way (the application's keepalive probes count)
// is closed after the idle time RFC 5382 asks of a NAT at the least: long enough for TCP's
// default keepalive of 2 hours.
constexpr auto kRelayIdle = std::chrono::minutes(124);
constexpr auto kFakeKeep = std::chrono::minutes(5);  // a fake address after its last answer or use
constexpr std::size_t kMaxUdpSessions = 1024;
// One source (a local user, or a forwarded host) holds at most this part of each table: NAT
// ports, fake addresses, UDP sessions and the descriptors of relayed connections.
constexpr std::size_t kSourceShare = 4;
constexpr std::size_t kReservedDescriptors = 64;  // device, listener, loop, DNS and the like
constexpr std::size_t kUdpQueued = 8;      // datagrams held while the association is made
constexpr std::size_t kUdpPeersKept = 16;  // destinations remembered per session
constexpr std::size_t kMaxDnsForwards = 256;  // queries asked for applications at once
constexpr std::size_t kMaxDnsQuery = 4096;
constexpr std::size_t kMaxDnsStreams = 256;                 // DNS-over-TCP connections at once
constexpr std::size_t kDnsStreamWaiting = 16;               // forwarded queries per connection
constexpr std::size_t kMaxDnsStreamOutput = 2 * (2 + 65535);  // answers not yet read: two of the largest
constexpr auto kDnsStreamIdle = std::chrono::seconds(10);   // a DNS-over-TCP connection without queries
constexpr std::uint16_t kFirstNatPort = 1024;
constexpr std::size_t kNatPorts = 65535 - kFirstNatPort + 1;
constexpr std::uint32_t kMainTable = 254;
// The metric of the table's unreachable default route: behind the device's own (metric 0).
constexpr std::uint32_t kFailClosedMetric = 0xFFFF;
// With IFF_VNET_HDR every packet on the device starts with the virtio-net header (flags,
// GSO type, header length, GSO size, checksum start and offset: 10 bytes; declared in
// <linux/virtio_net.h>, which does not compile as C++). Flag 1: the TCP/UDP checksum is left
// to the device and its field holds the pseudo-header sum.
constexpr std::size_t kVnetHeaderSize = 10;
constexpr std::uint8_t kVnetNeedsChecksum = 1;  // the machine's own routes

int prefixLength(Ipv4 mask) {
  int n = 0;
  while (n < 32 && (mask & (0x80000000u >> n))) ++n;
  return n;
}

sockaddr_in socketAddress(Ipv4 address, std::uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(address);
  a.sin_port = htons(port);
  return a;
}

class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() { reset(); }
  Fd(Fd&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      reset();
      fd_ = o.fd_;
      o.fd_ = -1;
    }
    return *this;
  }
  void reset() {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
  }
  [[nodiscard]] int get() const { return fd_; }
  [[nodiscard]] bool valid() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

std::vector<netlink::RuleSpec> ourRules() {
  std::vector<netlink::RuleSpec> rules;
  // The engine's own sockets keep the machine's routes.
  rules.push_back({AF_INET, kFirstRulePriority, kMainTable, kSocketMark, 0, 0, -1});
  // DNS to on-link resolvers enters the device too, by any transport: a port range without a
  // protocol takes UDP and TCP (and the rarer ones) in one rule.
  rules.push_back({AF_INET, kFirstRulePriority + 1, kRouteTable, 0, 0, 53, -1});
  // The machine's more specific routes (its LAN) stay; only its default route is replaced.
  rules.push_back({AF_INET, kFirstRulePriority + 2, kMainTable, 0, 0, 0, 0});
  rules.push_back({AF_INET, kFirstRulePriority + 3, kRouteTable, 0, 0, 0, -1});
  // IPv6 enters the device as well, where it is refused: nothing leaks around the line.
  rules.push_back({AF_INET6, kFirstRulePriority + 1, kRouteTable, 0, 0, 53, -1});
  rules.push_back({AF_INET6, kFirstRulePriority + 2, kMainTable, 0, 0, 0, 0});
  rules.push_back({AF_INET6, kFirstRulePriority + 3, kRouteTable, 0, 0, 0, -1});
  return rules;
}

// Makes the tunnel's device, new: a device of that name that exists already (another
// tunnel's, or a persistent one of anyone's) is never attached to. Holding it is the lock of
// the network namespace's one tunnel: only a process with CAP_NET_ADMIN can make it, and the
// kernel removes it when its last descriptor closes, however the holder ends.
Fd claimDevice(ifreq& request, bool& vnet, std::string& error) {
  Fd tun(::open("/dev/net/tun", O_RDWR | O_NONBLOCK | O_CLOEXEC));
  if (!tun.valid()) {
    error = std::string("cannot open /dev/net/tun: ") + std::strerror(errno);
    return tun;
  }
  std::memset(&request, 0, sizeof(request));
  std::strncpy(request.ifr_name, kLinuxDeviceName, IFNAMSIZ - 1);
  // Offload first: the kernel then hands over 64 KB segments with their checksums left open,
  // and only headers are rewritten. Without it (an old kernel) plain packets.
  // IFF_TUN_EXCL is the top bit of the 16-bit flags.
  request.ifr_flags = static_cast<short>(IFF_TUN | IFF_NO_PI | IFF_TUN_EXCL | (vnet ? IFF_VNET_HDR : 0));
  int r = ioctl(tun.get(), TUNSETIFF, &request);
  if (r != 0 && vnet && errno != EBUSY) {
    vnet = false;
    request.ifr_flags = static_cast<short>(IFF_TUN | IFF_NO_PI | IFF_TUN_EXCL);
    r = ioctl(tun.get(), TUNSETIFF, &request);
  }
  if (r == 0) return tun;
  if (errno == EBUSY) {
    // A running tunnel's device is a TUN device that is not persistent.
    std::ifstream flags(std::string("/sys/class/net/") + kLinuxDeviceName + "/tun_flags");
    unsigned long value = 0;
    const bool tunDevice = static_cast<bool>(flags >> std::hex >> value);
    error = tunDevice && !(value & IFF_PERSIST) ? std::string("another tunnel is running")
                                                : std::string("a device named ") + kLinuxDeviceName + " exists already";
  } else {
    error = std::string("cannot create the device ") + kLinuxDeviceName + ": " + std::strerror(errno);
  }
  tun.reset();
  return tun;
}

// Rules at the engine's priorities and routes in its table: only a caller that holds the
// device may take them for leftovers.
std::string removeLeftoversHoldingTheDevice() {
  netlink::Socket nl;
  if (!nl.ok()) return "no netlink socket";
  for (const int family : {AF_INET, AF_INET6}) {
    for (const auto& rule : nl.listRules(family)) {
      if (rule.priority < kFirstRulePriority || rule.priority > kLastRulePriority) continue;
      if (rule.table != kRouteTable && rule.table != kMainTable) continue;
      netlink::RuleSpec spec;
      spec.family = family;
      spec.priority = rule.priority;
      spec.table = rule.table;
      const int r = nl.deleteRule(spec);
      if (r != 0 && r != ENOENT) return std::string("cannot remove an old rule: ") + std::strerror(r);
    }
    const int r = nl.flushTable(family, kRouteTable);
    if (r != 0 && r != EAFNOSUPPORT) return std::string("cannot remove old routes: ") + std::strerror(r);
  }
  return {};
}

}  // namespace

std::string removeLeftovers() {
  ifreq request{};
  bool vnet = false;
  std::string error;
  const Fd device = claimDevice(request, vnet, error);
  if (!device.valid()) return error == "another tunnel is running" ? kTunnelRunning : error;
  return removeLeftoversHoldingTheDevice();
}

namespace {

// Every IPv4 address of this machine's interfaces with its netmask; nullopt when unknown.
std::optional<std::vector<Ipv4Network>> localNetworks() {
  std::vector<Ipv4Network> networks;
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return std::nullopt;
  for (const ifaddrs* a = list; a; a = a->ifa_next) {
    if (!a->ifa_addr || a->ifa_addr->sa_family != AF_INET) continue;
    Ipv4Network n;
    n.address = ntohl(reinterpret_cast<const sockaddr_in*>(a->ifa_addr)->sin_addr.s_addr);
    if (a->ifa_netmask) n.mask = ntohl(reinterpret_cast<const sockaddr_in*>(a->ifa_netmask)->sin_addr.s_addr);
    networks.push_back(n);
  }
  freeifaddrs(list);
  return networks;
}

}  // namespace

bool isLocalAddress(Ipv4 address) {
  if ((address >> 24) == 127 || address == 0) return true;
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return false;
  bool local = false;
  for (const ifaddrs* a = list; a && !local; a = a->ifa_next) {
    if (a->ifa_addr && a->ifa_addr->sa_family == AF_INET) {
      local = ntohl(reinterpret_cast<const sockaddr_in*>(a->ifa_addr)->sin_addr.s_addr) == address;
    }
  }
  freeifaddrs(list);
  return local;
}

class Engine::Impl {
 public:
  Impl(EngineConfig config, int controlFd, const sigset_t& stopSignals)
      : config_(std::move(config)), control_(controlFd), stopSignals_(stopSignals),
        nat_(kFirstNatPort, 65535, kNatPorts / kSourceShare),
        fakeIps_(FakeIpPool::kAddresses, kFakeKeep, FakeIpPool::kAddresses / kSourceShare),
        random_(std::random_device{}()), udpRefused_(config_.outbounds.size(), 0) {
    // Two descriptors per relayed connection.
    rlimit files{};
    const std::size_t limit = getrlimit(RLIMIT_NOFILE, &files) == 0 ? static_cast<std::size_t>(files.rlim_cur) : 1024;
    connectionShare_ = std::max<std::size_t>(8, (limit > kReservedDescriptors ? limit - kReservedDescriptors : 0) /
                                                    (2 * kSourceShare));
  }

  ~Impl() { stop(); }

  std::string start() {
    const std::string error = setUp();
    if (!error.empty()) stop();
    return error;
  }

  std::string run() {
    std::vector<epoll_event> events(256);
    while (!stopping_) {
      const int n = epoll_wait(epoll_.get(), events.data(), static_cast<int>(events.size()), -1);
      if (n < 0) {
        if (errno == EINTR) continue;
        break;
      }
      for (int i = 0; i < n && !stopping_; ++i) {
        dispatch(static_cast<Watch*>(events[i].data.ptr), events[i].events);
      }
      dead_.clear();
      deadUdp_.clear();
      deadForwards_.clear();
      deadStreams_.clear();
    }
    return endWhy_;
  }

  void stop() {
    if (torn_) return;
    torn_ = true;
    connections_.clear();
    dead_.clear();
    connectionsOf_.clear();
    recentUdp_.clear();
    udpOf_.clear();
    udp_.clear();
    deadUdp_.clear();
    dnsForwards_.clear();
    deadForwards_.clear();
    streamsById_.clear();
    dnsStreams_.clear();
    deadStreams_.clear();
    if (rulesAdded_) {
      netlink::Socket nl;
      for (const auto& rule : ourRules()) (void)nl.deleteRule(rule);
      (void)nl.flushTable(AF_INET, kRouteTable);
      (void)nl.flushTable(AF_INET6, kRouteTable);
      rulesAdded_ = false;
    }
    listener_.reset();
    // Closing the device's descriptor removes the device and the routes through it.
    tun_.reset();
    epoll_.reset();
  }

 private:
  enum class Kind { tun, listener, signal, control, timer, routing, client, upstream, dns, udpControl, udpRelay, dnsForward, dnsStream };
  struct Connection;
  struct UdpSession;
  struct DnsForward;
  struct DnsStream;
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
    Fd control, relay;
    std::optional<socks5::Handshake> handshake;
    std::vector<std::uint8_t> pending;                // handshake bytes not yet sent
    std::vector<std::vector<std::uint8_t>> queued;    // datagrams waiting for the association
    std::vector<std::uint8_t> firstPacket;            // the first of them as it came, for a refusal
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

  struct Connection {
    enum class State { resolving, connecting, handshaking, relaying };
    Watch clientWatch{Kind::client};
    Watch upstreamWatch{Kind::upstream};
    Watch dnsWatch{Kind::dns};
    Fd client, upstream, dns;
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
    std::optional<socks5::Handshake> handshake;
    std::vector<std::uint8_t> pending;  // handshake bytes not yet sent
    std::unique_ptr<relay::Buffer> up, down;    // client → line, line → client
    std::unique_ptr<splice_relay::Pipe> upPipe, downPipe;  // the same, while relaying through pipes
    bool clientEof = false, upstreamEof = false, upShut = false, downShut = false;
    std::list<std::unique_ptr<Connection>>::iterator self;
  };

  std::string setUp() {
    epoll_ = Fd(epoll_create1(EPOLL_CLOEXEC));
    if (!epoll_.valid()) return "no epoll";

    ifreq request{};
    vnet_ = true;
    std::string error;
    tun_ = claimDevice(request, vnet_, error);
    if (!tun_.valid()) return error;
    if (vnet_) {
      int headerSize = static_cast<int>(kVnetHeaderSize);
      ioctl(tun_.get(), TUNSETVNETHDRSZ, &headerSize);
      // Refused offload only costs speed: the header stays, its flags stay empty.
      ioctl(tun_.get(), TUNSETOFFLOAD, static_cast<unsigned long>(TUN_F_CSUM | TUN_F_TSO4));
    }
    const int ifindex = static_cast<int>(if_nametoindex(request.ifr_name));
    if (ifindex == 0) return "the device vanished";
    ifindex_ = ifindex;
    // Only now, holding the device (which no other tunnel can hold meanwhile), are rules at
    // the engine's priorities leftovers of a killed run.
    if (const auto e = removeLeftoversHoldingTheDevice(); !e.empty()) return e;

    netlink::Socket nl;
    if (!nl.ok()) return "no netlink socket";
    if (int r = nl.addAddress(ifindex, config_.address, prefixLength(config_.netmask)); r != 0) {
      return std::string("cannot set the device's address: ") + std::strerror(r);
    }
    if (int r = nl.setLinkUp(ifindex, config_.mtu, kDeviceQueueLength); r != 0) {
      return std::string("cannot bring the device up: ") + std::strerror(r);
    }

    // The listener the device's TCP is rewritten to.
    listener_ = Fd(socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    const int on = 1;
    setsockopt(listener_.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
    sockaddr_in local = socketAddress(config_.address, 0);
    if (bind(listener_.get(), reinterpret_cast<sockaddr*>(&local), sizeof(local)) != 0 ||
        listen(listener_.get(), 4096) != 0) {
      return std::string("cannot listen on the device's address: ") + std::strerror(errno);
    }
    socklen_t length = sizeof(local);
    getsockname(listener_.get(), reinterpret_cast<sockaddr*>(&local), &length);
    listenerPort_ = ntohs(local.sin_port);

    signals_ = Fd(signalfd(-1, &stopSignals_, SFD_NONBLOCK | SFD_CLOEXEC));
    timer_ = Fd(timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC));
    itimerspec tick{{1, 0}, {1, 0}};
    timerfd_settime(timer_.get(), 0, &tick, nullptr);
    if (!signals_.valid() || !timer_.valid()) return "no signal or timer descriptor";
    watch(tun_.get(), &tunWatch_, EPOLLIN);
    watch(listener_.get(), &listenerWatch_, EPOLLIN);
    watch(signals_.get(), &signalWatch_, EPOLLIN);
    watch(timer_.get(), &timerWatch_, EPOLLIN);
    if (control_ >= 0) watch(control_, &controlWatch_, EPOLLIN);

    // Routes and rules last: until now the machine's traffic was untouched. Behind the
    // device's route an unreachable one that outlives the device: when this process is
    // killed (no clean-up runs) the kernel removes the device and its route, and traffic the
    // rules send here is refused instead of leaving around the line. A stop, and the next
    // start, remove it with the rules.
    rulesAdded_ = true;
    if (int r = nl.addUnreachableDefaultRoute(AF_INET, kRouteTable, kFailClosedMetric); r != 0) {
      return std::string("cannot add the tunnel's fail-closed route: ") + std::strerror(r);
    }
    if (int r = nl.addDefaultRoute(AF_INET, kRouteTable, ifindex, config_.address); r != 0) {
      return std::string("cannot add the device's route: ") + std::strerror(r);
    }
    // IPv6: the unreachable route needs no device, so the rules capture IPv6 whenever the
    // machine has it. A device that gets no IPv6 (net.ipv6.conf.default.disable_ipv6=1:
    // EACCES) leaves the table with the unreachable route alone, and IPv6 is refused at once
    // instead of leaving around the line.
    int v6 = nl.addUnreachableDefaultRoute(AF_INET6, kRouteTable, kFailClosedMetric);
    const bool withIpv6 = v6 != EAFNOSUPPORT;  // otherwise the kernel has no IPv6 at all
    if (v6 != 0 && withIpv6) return std::string("cannot add the tunnel's IPv6 fail-closed route: ") + std::strerror(v6);
    if (withIpv6) v6 = nl.addDefaultRoute(AF_INET6, kRouteTable, ifindex, 0);
    if (withIpv6 && v6 != 0 && v6 != EACCES) {
      return std::string("cannot add the device's IPv6 route: ") + std::strerror(v6);
    }
    for (const auto& rule : ourRules()) {
      if (rule.family == AF_INET6 && !withIpv6) continue;
      if (int r = nl.addRule(rule); r != 0) return std::string("cannot add a routing rule: ") + std::strerror(r);
    }
    if (const auto e = reachLinesAroundTheDevice(); !e.empty()) return e;
    return watchOwnRouting();
  }

  // What the start set up (its rules and its table's routes) is watched: anyone with
  // CAP_NET_ADMIN may take it away, and a tunnel that no longer routes must end and say so
  // rather than let traffic go around the line unnoticed.
  std::string watchOwnRouting() {
    monitor_ = std::make_unique<netlink::Monitor>();
    if (!monitor_->ok()) return "cannot watch the tunnel's routing rules";
    netlink::Socket nl;
    if (!nl.ok()) return "no netlink socket";
    for (const int family : {AF_INET, AF_INET6}) {
      for (const auto& rule : nl.listRules(family)) {
        if (rule.priority >= kFirstRulePriority && rule.priority <= kLastRulePriority) ownRules_.push_back(rule);
      }
      for (const auto& route : nl.listRoutes(family, kRouteTable)) ownRoutes_.push_back(route);
    }
    watch(monitor_->fd(), &routingWatch_, EPOLLIN);
    return {};
  }

  void checkOwnRouting() {
    if (!monitor_->concernsTunnel(kFirstRulePriority, kLastRulePriority, kRouteTable, ifindex_)) return;
    netlink::Socket nl;
    if (!nl.ok()) return;
    std::vector<netlink::RuleInfo> rules;
    std::vector<netlink::RouteInfo> routes;
    for (const int family : {AF_INET, AF_INET6}) {
      const auto r = nl.listRules(family);
      rules.insert(rules.end(), r.begin(), r.end());
      const auto t = nl.listRoutes(family, kRouteTable);
      routes.insert(routes.end(), t.begin(), t.end());
    }
    for (const auto& own : ownRules_) {
      if (std::none_of(rules.begin(), rules.end(), [&](const netlink::RuleInfo& r) {
            return r.family == own.family && r.priority == own.priority && r.table == own.table;
          })) {
        return endBecause("the tunnel's routing rules were removed");
      }
    }
    for (const auto& own : ownRoutes_) {
      if (std::none_of(routes.begin(), routes.end(), [&](const netlink::RouteInfo& r) {
            return r.family == own.family && r.type == own.type && r.prefixLength == own.prefixLength &&
                   r.ifindex == own.ifindex;
          })) {
        return endBecause("the tunnel's routes were removed");
      }
    }
  }

  // Ends the loop by itself: `why` goes to the component (and from there to the client).
  void endBecause(std::string why) {
    if (endWhy_.empty()) endWhy_ = std::move(why);
    stopping_ = true;
  }

  // A connection to a line whose address has become one of this machine's (it appeared on a
  // device after the start's check) would hand the line's user name and password to whatever
  // listens there: nothing is sent, and the tunnel ends.
  bool reachesThisMachine(int socket) {
    sockaddr_in self{}, peer{};
    socklen_t selfLength = sizeof(self), peerLength = sizeof(peer);
    if (getsockname(socket, reinterpret_cast<sockaddr*>(&self), &selfLength) != 0 ||
        getpeername(socket, reinterpret_cast<sockaddr*>(&peer), &peerLength) != 0) {
      return false;  // not connected: nothing will be sent
    }
    // The kernel answers a local destination from that very address (127/8 from 127.0.0.1).
    const Ipv4 to = ntohl(peer.sin_addr.s_addr);
    if (self.sin_addr.s_addr != peer.sin_addr.s_addr && (to >> 24) != 127) return false;
    endBecause("the line's server became an address of this machine");
    return true;
  }

  // With the rules in place, a connection of the engine's own to each line must still get
  // its answers. Strict reverse-path filtering (rp_filter=1) drops them when the line is
  // behind the default route: the reverse lookup of the line's address, made without the
  // socket's mark, lands in the device's table. Say so instead of answering "OK" for a
  // tunnel that carries nothing.
  std::string reachLinesAroundTheDevice() {
    for (const auto& out : config_.outbounds) {
      if (out.kind != Outbound::Kind::socks) continue;
      Fd probe = markedSocket(SOCK_STREAM);
      if (!probe.valid()) return std::string("no socket for the line: ") + std::strerror(errno);
      sockaddr_in to = socketAddress(out.address, out.port);
      int error = 0;
      if (connect(probe.get(), reinterpret_cast<sockaddr*>(&to), sizeof(to)) != 0) {
        error = errno;
        if (error == EINPROGRESS) {
          pollfd p{probe.get(), POLLOUT, 0};
          error = poll(&p, 1, static_cast<int>(kLineProbeTimeout.count())) == 1 ? 0 : ETIMEDOUT;
          socklen_t size = sizeof(int);
          if (error == 0) getsockopt(probe.get(), SOL_SOCKET, SO_ERROR, &error, &size);
        }
      }
      if (error == 0) continue;
      const std::string device = deviceOf(probe.get());
      if (strictReversePath(device)) {
        return "strict reverse-path filtering (rp_filter=1" + (device.empty() ? std::string() : " on " + device) +
               ") drops the line's answers to the tunnel: set net.ipv4.conf.all.rp_filter" +
               (device.empty() ? std::string() : " and net.ipv4.conf." + device + ".rp_filter") + " to 2 (loose)";
      }
      return "the line cannot be reached beside the tunnel: " + std::string(std::strerror(error));
    }
    return {};
  }

  // The interface that carries `socket`'s own address ("" when unknown).
  static std::string deviceOf(int socket) {
    sockaddr_in self{};
    socklen_t length = sizeof(self);
    if (getsockname(socket, reinterpret_cast<sockaddr*>(&self), &length) != 0 || self.sin_addr.s_addr == 0) return {};
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) return {};
    std::string name;
    for (const ifaddrs* a = list; a && name.empty(); a = a->ifa_next) {
      if (a->ifa_addr && a->ifa_addr->sa_family == AF_INET &&
          reinterpret_cast<const sockaddr_in*>(a->ifa_addr)->sin_addr.s_addr == self.sin_addr.s_addr) {
        name = a->ifa_name;
      }
    }
    freeifaddrs(list);
    return name;
  }

  // The kernel takes the larger of "all" and the interface's own setting.
  static bool strictReversePath(const std::string& device) {
    const auto read = [](const std::string& name) {
      if (name.empty() || name.find('/') != std::string::npos || name == "." || name == "..") return 0;
      std::ifstream in("/proc/sys/net/ipv4/conf/" + name + "/rp_filter");
      int value = 0;
      in >> value;
      return value;
    };
    return std::max(read("all"), read(device)) == 1;
  }

  void watch(int fd, Watch* w, std::uint32_t events) {
    epoll_event e{};
    e.events = events;
    e.data.ptr = w;
    epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, fd, &e);
  }

  void dispatch(Watch* w, std::uint32_t events) {
    switch (w->kind) {
      case Kind::tun: readTun(); break;
      case Kind::listener: acceptAll(); break;
      case Kind::signal: stopping_ = true; break;
      case Kind::control: readControl(); break;
      case Kind::timer: tick(); break;
      case Kind::routing: checkOwnRouting(); break;
      case Kind::client:
      case Kind::upstream:
      case Kind::dns:
        if (w->connection && w->connection->client.valid()) onConnection(*w->connection, w->kind, events);
        break;
      case Kind::udpControl:
        if (w->udp && !w->udp->dead) onUdpControl(*w->udp, events);
        break;
      case Kind::udpRelay:
        if (w->udp && !w->udp->dead) onUdpRelay(*w->udp);
        break;
      case Kind::dnsForward:
        if (w->dnsForward && !w->dnsForward->dead) onDnsForward(*w->dnsForward, events);
        break;
      case Kind::dnsStream:
        if (w->dnsStream && !w->dnsStream->dead) onDnsStream(*w->dnsStream, events);
        break;
    }
  }

  // The component's lines: "stop", and "ping" (its heartbeat), answered with "pong" from this
  // loop, so that a helper that no longer runs (stopped, stuck) is noticed.
  void readControl() {
    char buffer[256];
    const ssize_t n = read(control_, buffer, sizeof(buffer));
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) stopping_ = true;  // the client is gone
    if (n <= 0) return;
    controlLine_.append(buffer, static_cast<std::size_t>(n));
    for (auto end = controlLine_.find('\n'); end != std::string::npos; end = controlLine_.find('\n')) {
      const std::string line = controlLine_.substr(0, end);
      controlLine_.erase(0, end + 1);
      if (line == "stop") stopping_ = true;
      if (line == "ping") (void)!send(control_, "pong\n", 5, MSG_DONTWAIT | MSG_NOSIGNAL);
    }
    if (controlLine_.size() > 64) controlLine_.clear();  // no line of the component is that long
  }

  void tick() {
    std::uint64_t expirations = 0;
    (void)!read(timer_.get(), &expirations, sizeof(expirations));
    const auto now = Clock::now();
    if (listenerPaused_) {
      epoll_event e{EPOLLIN, {.ptr = &listenerWatch_}};
      epoll_ctl(epoll_.get(), EPOLL_CTL_MOD, listener_.get(), &e);
      listenerPaused_ = false;
    }
    const bool tenth = ++ticks_ % 10 == 0;
    if (tenth) nat_.expire(now, kFlowIdle);
    fragments_.expire(now);
    std::vector<Connection*> late, idle;
    for (auto& c : connections_) {
      if (c->state != Connection::State::relaying) {
        if (now > c->deadline) late.push_back(c.get());
      } else if (tenth) {
        const auto seen = nat_.lastSeen(c->natPort);
        if (seen && now - *seen > kRelayIdle) idle.push_back(c.get());
      }
    }
    for (Connection* c : late) finish(*c, true);
    for (Connection* c : idle) finish(*c, false);
    std::vector<UdpSession*> ended;
    for (auto& [key, u] : udp_) {
      if (u->state != UdpSession::State::ready && now > u->deadline) ended.push_back(u.get());
      else if (now - u->lastUsed > kUdpIdle) ended.push_back(u.get());
    }
    for (UdpSession* u : ended) endUdp(*u, u->state != UdpSession::State::ready);
    std::vector<DnsForward*> unanswered;
    for (auto& f : dnsForwards_) {
      if (now > f->deadline) unanswered.push_back(f.get());
    }
    for (DnsForward* f : unanswered) endDnsForward(*f);
    std::vector<DnsStream*> quiet;
    for (auto& d : dnsStreams_) {
      if (now > d->deadline && d->waiting == 0) quiet.push_back(d.get());
    }
    for (DnsStream* d : quiet) endDnsStream(*d, false);
  }

  // ---- packets from the device ----

  // A packet of the engine's own (an answer it makes): with an empty virtio-net header when
  // the device expects one. A full device queue drops it, as a router would.
  void writeTun(const std::uint8_t* data, std::size_t size) {
    static const std::uint8_t kNoOffload[kVnetHeaderSize] = {};
    iovec parts[2] = {{const_cast<std::uint8_t*>(kNoOffload), kVnetHeaderSize},
                      {const_cast<std::uint8_t*>(data), size}};
    (void)!writev(tun_.get(), vnet_ ? parts : parts + 1, vnet_ ? 2 : 1);
  }

  // A packet read from the device, rewritten in place, with the header it came with.
  void writeBack(const std::uint8_t* frame, std::size_t size) { (void)!write(tun_.get(), frame, size); }

  void readTun() {
    for (int i = 0; i < 512; ++i) {
      const ssize_t n = read(tun_.get(), packet_.data(), packet_.size());
      if (n < 0 && (errno == EAGAIN || errno == EINTR)) return;
      if (n <= 0) {
        // The device is gone (removed from outside): nothing more to carry, end and clean up.
        endBecause("the tunnel's device was taken away");
        return;
      }
      const std::size_t header = vnet_ ? kVnetHeaderSize : 0;
      if (static_cast<std::size_t>(n) <= header) continue;
      handlePacket(packet_.data(), header, static_cast<std::size_t>(n));
    }
  }

  bool insideDevice(Ipv4 address) const { return (address & config_.netmask) == (config_.address & config_.netmask); }

  // `frame` holds `header` bytes of virtio-net header (0 without offload), then the packet.
  void handlePacket(std::uint8_t* frame, std::size_t header, std::size_t frameSize) {
    std::uint8_t* data = frame + header;
    const std::size_t size = frameSize - header;
    const bool partial = header > 0 && (frame[0] & kVnetNeedsChecksum) != 0;
    const auto rewriteAs = [partial](PacketView& v, Ipv4 src, std::uint16_t sport, Ipv4 dst, std::uint16_t dport) {
      if (partial) {
        rewritePartial(v, src, sport, dst, dport);
      } else {
        rewrite(v, src, sport, dst, dport);
      }
    };
    PacketView p;
    const ParseError parsed = parsePacket(data, size, p);
    if (parsed == ParseError::ipv6) {
      const auto refusal = icmpv6Refusal(data, size);
      if (!refusal.empty()) writeTun(refusal.data(), refusal.size());
      return;
    }
    if (parsed == ParseError::fragment) {
      // A datagram over the device's MTU comes cut by the kernel: carried once it is whole.
      // (TCP never comes cut: the kernel's TCP sends whole segments.)
      if (size > 9 && data[9] == static_cast<std::uint8_t>(Protocol::udp) &&
          fragments_.add(data, size, Clock::now(), reassembled_)) {
        handlePacket(reassembled_.data(), 0, reassembled_.size());
      }
      return;
    }
    if (parsed != ParseError::none) return;  // the unreadable ends here
    const auto now = Clock::now();
    if (p.protocol == Protocol::tcp) {
      if (p.source == config_.address && p.sourcePort == listenerPort_ && p.destination == config_.peer) {
        // The kernel's answer on an accepted connection: back to the application.
        const std::uint16_t natPort = p.destinationPort;
        const FlowKey* flow = nat_.flow(natPort, now);
        if (!flow) return;
        const FlowKey key = *flow;
        rewriteAs(p, key.destination, key.destinationPort, key.source, key.sourcePort);
        writeBack(frame, header + p.length);
        if (p.tcpFlags & kTcpRst) nat_.reset(natPort);  // nothing more comes on it
        return;
      }
      if (insideDevice(p.destination)) return;
      const FlowKey key{p.source, p.sourcePort, p.destination, p.destinationPort};
      auto port = nat_.find(key, now);
      if (!port) {
        const bool opening = (p.tcpFlags & (kTcpSyn | kTcpAck | kTcpRst)) == kTcpSyn;
        if (opening) {
          const auto owner = owners_.ownerOf(IPPROTO_TCP, p.source, p.sourcePort, p.destination, p.destinationPort);
          port = nat_.add(key, now, owner);
        }
        if (!port) {
          // A stale segment or a full table: the application learns at once.
          if (!(p.tcpFlags & kTcpRst)) {
            const auto reset = tcpReset(p);
            writeTun(reset.data(), reset.size());
          }
          return;
        }
      }
      rewriteAs(p, config_.peer, *port, config_.address, listenerPort_);
      writeBack(frame, header + p.length);
      if (p.tcpFlags & kTcpRst) nat_.reset(*port);
    } else if (p.protocol == Protocol::udp) {
      if (p.destinationPort == 53) {
        answerDns(p);
        return;
      }
      carryUdp(p, now);
    }
  }

  // ---- UDP ----

  // Refused inside the device at once, so that a program (QUIC) falls back to TCP.
  void refuseUdp(const PacketView& p) {
    const auto refusal = icmpPortUnreachable(p);
    writeTun(refusal.data(), refusal.size());
  }

  void carryUdp(const PacketView& p, Clock::time_point now) {
    if (insideDevice(p.destination)) return;
    std::string name;
    Ipv4 destination = p.destination;
    if (FakeIpPool::isFake(destination)) {
      const std::string* known = fakeIps_.nameOf(destination);
      if (!known) return refuseUdp(p);
      name = *known;
      fakeIps_.touch(destination, now);  // the name keeps its address while datagrams go to it
      destination = 0;
    }
    const Outbound& out = route(config_, name, destination);
    const std::size_t index = static_cast<std::size_t>(&out - config_.outbounds.data());
    const bool direct = out.kind != Outbound::Kind::socks;
    // Direct UDP goes by address only (a name would need a lookup first); a line that does not
    // offer UDP ASSOCIATE carries none: nothing leaves around the line.
    if ((direct && !name.empty()) || (!direct && udpRefused_[index])) return refuseUdp(p);
    UdpSession* s = udpSession(p, index, direct, now);
    if (!s) return refuseUdp(p);
    usedUdp(*s, now);
    const bool known = std::any_of(s->peers.begin(), s->peers.end(), [&](const UdpSession::Peer& peer) {
      return peer.shown == p.destination && peer.port == p.destinationPort;
    });
    if (!known) {
      if (s->peers.size() >= kUdpPeersKept) s->peers.erase(s->peers.begin());
      s->peers.push_back({p.destination, p.destinationPort, !name.empty()});
    }
    if (direct) {
      sockaddr_in to = socketAddress(destination, p.destinationPort);
      (void)!sendto(s->relay.get(), p.payload(), p.payloadLength(), MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&to),
                    sizeof(to));
      return;
    }
    auto datagram = socksUdpWrap(name, destination, p.destinationPort, p.payload(), p.payloadLength());
    if (datagram.empty()) return refuseUdp(p);
    if (s->state == UdpSession::State::ready) {
      (void)!send(s->relay.get(), datagram.data(), datagram.size(), MSG_DONTWAIT);
    } else if (s->queued.size() < kUdpQueued) {
      if (s->firstPacket.empty()) s->firstPacket.assign(p.data, p.data + p.length);
      s->queued.push_back(std::move(datagram));
    }
  }

  UdpSession* udpSession(const PacketView& p, std::size_t outbound, bool direct, Clock::time_point now) {
    const Ipv4 app = p.source;
    const std::uint16_t appPort = p.sourcePort;
    const std::uint64_t key = static_cast<std::uint64_t>(app) << 32 | static_cast<std::uint64_t>(appPort) << 16 | outbound;
    if (auto found = udp_.find(key); found != udp_.end()) return found->second.get();
    // Room for a new session: a source at its share gives up its own least recently used
    // one; a full table the least recently used of all. A busy flow is the last to go.
    const std::uint32_t owner = owners_.ownerOf(IPPROTO_UDP, app, appPort, p.destination, p.destinationPort);
    if (const auto held = udpOf_.find(owner); held != udpOf_.end() && held->second >= kMaxUdpSessions / kSourceShare) {
      const auto oldest = std::find_if(recentUdp_.begin(), recentUdp_.end(),
                                       [owner](const UdpSession* u) { return u->owner == owner; });
      if (oldest != recentUdp_.end()) endUdp(**oldest, false);
    } else if (udp_.size() >= kMaxUdpSessions && !recentUdp_.empty()) {
      endUdp(*recentUdp_.front(), false);
    }
    auto s = std::make_unique<UdpSession>();
    s->key = key;
    s->app = app;
    s->appPort = appPort;
    s->owner = owner;
    s->outbound = outbound;
    s->direct = direct;
    s->controlWatch.udp = s->relayWatch.udp = s.get();
    s->deadline = now + kOpenTimeout;
    if (direct) {
      s->relay = markedSocket(SOCK_DGRAM);
      if (!s->relay.valid()) return nullptr;
      s->state = UdpSession::State::ready;
      watch(s->relay.get(), &s->relayWatch, EPOLLIN);
    } else {
      const Outbound& out = config_.outbounds[outbound];
      socks5::ConnectTarget target;
      target.command = socks5::kCommandUdpAssociate;  // from an address the server learns from the first datagram
      s->handshake.emplace(out.username, out.password, target);
      s->pending = s->handshake->start();
      s->control = markedSocket(SOCK_STREAM);
      if (s->pending.empty() || !s->control.valid()) return nullptr;
      sockaddr_in to = socketAddress(out.address, out.port);
      if (connect(s->control.get(), reinterpret_cast<sockaddr*>(&to), sizeof(to)) != 0 && errno != EINPROGRESS) {
        return nullptr;
      }
      watch(s->control.get(), &s->controlWatch, EPOLLOUT);
    }
    UdpSession* raw = s.get();
    udp_.emplace(key, std::move(s));
    raw->recent = recentUdp_.insert(recentUdp_.end(), raw);
    ++udpOf_[owner];
    return raw;
  }

  void usedUdp(UdpSession& s, Clock::time_point now) {
    s.lastUsed = now;
    recentUdp_.splice(recentUdp_.end(), recentUdp_, s.recent);
  }

  // Ends a session; `refuse` answers the first datagram it held with a port unreachable.
  void endUdp(UdpSession& s, bool refuse) {
    if (s.dead) return;
    s.dead = true;
    if (refuse && !s.firstPacket.empty()) {
      PacketView first;
      if (parsePacket(s.firstPacket.data(), s.firstPacket.size(), first) == ParseError::none) refuseUdp(first);
    }
    s.control.reset();
    s.relay.reset();
    auto found = udp_.find(s.key);
    if (found == udp_.end()) return;
    recentUdp_.erase(s.recent);
    if (auto held = udpOf_.find(s.owner); held != udpOf_.end() && --held->second == 0) udpOf_.erase(held);
    deadUdp_.push_back(std::move(found->second));
    udp_.erase(found);
  }

  void onUdpControl(UdpSession& s, std::uint32_t events) {
    if (s.state == UdpSession::State::ready) {
      // The association lasts as long as its control connection: an end of it ends the session.
      std::uint8_t scrap[256];
      const ssize_t n = recv(s.control.get(), scrap, sizeof(scrap), 0);
      if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) endUdp(s, false);
      return;
    }
    if (s.state == UdpSession::State::connecting) {
      int error = 0;
      socklen_t size = sizeof(error);
      getsockopt(s.control.get(), SOL_SOCKET, SO_ERROR, &error, &size);
      if (error != 0 || (events & (EPOLLERR | EPOLLHUP))) return endUdp(s, true);
      if (!(events & EPOLLOUT)) return;
      if (reachesThisMachine(s.control.get())) return endUdp(s, true);
      s.state = UdpSession::State::handshaking;
    }
    while (!s.pending.empty()) {
      const ssize_t n = send(s.control.get(), s.pending.data(), s.pending.size(), MSG_NOSIGNAL);
      if (n < 0 && errno == EAGAIN) break;
      if (n <= 0) return endUdp(s, true);
      s.pending.erase(s.pending.begin(), s.pending.begin() + n);
    }
    for (;;) {
      std::uint8_t in[512];
      const ssize_t n = recv(s.control.get(), in, std::min(sizeof(in), s.handshake->wanted()), 0);
      if (n < 0 && errno == EAGAIN) break;
      if (n <= 0) return endUdp(s, true);
      std::size_t consumed = 0;
      const auto status = s.handshake->feed(in, static_cast<std::size_t>(n), s.pending, consumed);
      if (status == socks5::Handshake::Status::done) return associated(s);
      if (status != socks5::Handshake::Status::needMore) {
        // A line without UDP (microsocks) says so once; later datagrams are refused at once.
        if (s.handshake->replyCode() == socks5::kReplyCommandNotSupported) udpRefused_[s.outbound] = true;
        return endUdp(s, true);
      }
      if (!s.pending.empty()) return onUdpControl(s, EPOLLOUT);
    }
    epoll_event e{EPOLLIN | (s.pending.empty() ? 0u : static_cast<std::uint32_t>(EPOLLOUT)), {.ptr = &s.controlWatch}};
    epoll_ctl(epoll_.get(), EPOLL_CTL_MOD, s.control.get(), &e);
  }

  void associated(UdpSession& s) {
    const Outbound& out = config_.outbounds[s.outbound];
    const auto& bound = s.handshake->boundIpv4();
    Ipv4 relay = static_cast<Ipv4>(bound[0]) << 24 | static_cast<Ipv4>(bound[1]) << 16 |
                 static_cast<Ipv4>(bound[2]) << 8 | bound[3];
    // 0.0.0.0 (or a name): the relay is where the server was reached.
    if (relay == 0) relay = out.address;
    const std::uint16_t port = s.handshake->boundPort();
    s.handshake.reset();
    s.relay = markedSocket(SOCK_DGRAM);
    sockaddr_in to = socketAddress(relay, port);
    // Only to the line, or to a global address outside this machine's networks (read now: an
    // address may have come up since the start).
    if (port == 0 || !s.relay.valid() || insideDevice(relay) || FakeIpPool::isFake(relay) ||
        !relayAllowed(relay, out.address) ||
        connect(s.relay.get(), reinterpret_cast<sockaddr*>(&to), sizeof(to)) != 0) {
      return endUdp(s, true);
    }
    s.state = UdpSession::State::ready;
    watch(s.relay.get(), &s.relayWatch, EPOLLIN);
    epoll_event e{EPOLLIN, {.ptr = &s.controlWatch}};
    epoll_ctl(epoll_.get(), EPOLL_CTL_MOD, s.control.get(), &e);
    for (const auto& datagram : s.queued) (void)!send(s.relay.get(), datagram.data(), datagram.size(), MSG_DONTWAIT);
    s.queued.clear();
    s.queued.shrink_to_fit();
    s.firstPacket.clear();
    s.firstPacket.shrink_to_fit();
  }

  static bool relayAllowed(Ipv4 relay, Ipv4 line) {
    if (relay == line) return true;
    const auto local = localNetworks();
    return local && relayAddressAllowed(relay, line, *local);
  }

  // Answers from the relay (or, direct, from anywhere) back to the application.
  void onUdpRelay(UdpSession& s) {
    for (int i = 0; i < 64; ++i) {
      sockaddr_in from{};
      socklen_t length = sizeof(from);
      const ssize_t n = recvfrom(s.relay.get(), udpBuffer_.data(), udpBuffer_.size(), MSG_DONTWAIT,
                                 reinterpret_cast<sockaddr*>(&from), &length);
      if (n < 0 && (errno == EAGAIN || errno == EINTR)) return;
      if (n < 0) {
        // An ICMP error on a connected socket: the relay is gone.
        if (!s.direct) endUdp(s, false);
        return;
      }
      usedUdp(s, Clock::now());
      Ipv4 source = 0;
      std::uint16_t sourcePort = 0;
      const std::uint8_t* data = udpBuffer_.data();
      std::size_t size = static_cast<std::size_t>(n);
      if (s.direct) {
        source = ntohl(from.sin_addr.s_addr);
        sourcePort = ntohs(from.sin_port);
        // Only from where the application sent to: nobody else reaches it through this socket.
        const bool asked = std::any_of(s.peers.begin(), s.peers.end(), [&](const UdpSession::Peer& peer) {
          return peer.shown == source && peer.port == sourcePort;
        });
        if (!asked) continue;
      } else {
        const auto d = socksUdpUnwrap(udpBuffer_.data(), size);
        if (!d) continue;
        sourcePort = d->port;
        data = d->data;
        size = d->size;
        source = d->name.empty() ? shownAddress(s, d->address, d->port) : shownName(s, lowerCase(d->name), d->port);
      }
      if (source == 0 || size > 65535 - 28) continue;
      PacketView toApp;
      toApp.source = s.app;
      toApp.sourcePort = s.appPort;
      toApp.destination = source;
      toApp.destinationPort = sourcePort;
      const auto packet = udpReply(toApp, data, size);
      writeTun(packet.data(), packet.size());
    }
  }

  // The relay names the real address of a name the application reached by its fake one:
  // the answer must come from the fake address (the one it sent to, on that port).
  static Ipv4 shownAddress(const UdpSession& s, Ipv4 address, std::uint16_t port) {
    for (const auto& peer : s.peers) {
      if (!peer.byName && peer.shown == address && peer.port == port) return address;
    }
    for (auto peer = s.peers.rbegin(); peer != s.peers.rend(); ++peer) {
      if (peer->byName && peer->port == port) return peer->shown;
    }
    return address;
  }

  // A datagram from a name: only from one the application sent to, by its fake address. A
  // line's answers never put a name into the pool (they could push out names in use).
  Ipv4 shownName(const UdpSession& s, const std::string& name, std::uint16_t port) const {
    const auto address = fakeIps_.find(name);
    if (!address) return 0;
    const bool asked = std::any_of(s.peers.begin(), s.peers.end(), [&](const UdpSession::Peer& peer) {
      return peer.byName && peer.shown == *address && peer.port == port;
    });
    return asked ? *address : 0;
  }

  static std::string lowerCase(std::string text) {
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
  }

  // ---- DNS that reaches the device (UDP, or TCP on port 53 to any address) ----

  // Where the answer to a query goes: a datagram back to the application, from the resolver
  // it asked (and no larger than it takes), or a DNS-over-TCP connection.
  struct DnsReplyTo {
    Ipv4 app = 0, resolver = 0;
    std::uint16_t appPort = 0;
    std::size_t udpLimit = 512;
    std::uint64_t stream = 0;  // 0: by UDP
    std::optional<std::uint32_t> owner;  // who asks, when known already (a TCP connection's)
  };

  enum class DnsOutcome { answered, forwarded, failed, unreadable };

  // A: a fake address. AAAA: an empty answer, since the name is reached over IPv4 by its fake
  // address (IPv6 is refused inside the device). SVCB/HTTPS too: their address hints would
  // take a program past the name, and with it past the rules. Mail, text, service records and
  // the like: the real answer, asked the way the name's rule says (through the line, or
  // directly).
  DnsOutcome answerQuery(const std::uint8_t* query, std::size_t size, DnsReplyTo to, std::vector<std::uint8_t>& answer) {
    const auto question = parseDnsQuery(query, size);
    if (!question) return DnsOutcome::unreadable;
    std::optional<Ipv4> address;
    const bool internet = question->qclass == kDnsClassIn && !question->name.empty();
    if (question->type == kDnsTypeA && internet) {
      // Who asks counts only for a new name (its share of the pool).
      const auto owner = fakeIps_.find(question->name)
                             ? 0
                             : to.owner ? *to.owner : owners_.ownerOf(IPPROTO_UDP, to.app, to.appPort, to.resolver, 53);
      address = fakeIps_.addressFor(question->name, Clock::now(), owner);
      if (!address) {
        // No address is free that no one may still use: refused rather than taken from a name.
        answer = dnsFailure(query, *question);
        return DnsOutcome::answered;
      }
    } else if (internet && !config_.dnsServers.empty() && question->type != kDnsTypeAaaa &&
               question->type != kDnsTypeSvcb && question->type != kDnsTypeHttps) {
      to.udpLimit = std::min<std::size_t>(question->udpSize, 65535 - 28);
      return forwardDns(query, size, *question, to) ? DnsOutcome::forwarded : DnsOutcome::failed;
    }
    answer = dnsAnswer(query, *question, address);
    return DnsOutcome::answered;
  }

  void answerDns(const PacketView& p) {
    DnsReplyTo to;
    to.app = p.source;
    to.appPort = p.sourcePort;
    to.resolver = p.destination;
    std::vector<std::uint8_t> answer;
    // A query that could not be forwarded goes unanswered: the application asks again.
    if (answerQuery(p.payload(), p.payloadLength(), to, answer) != DnsOutcome::answered) return;
    const auto reply = udpReply(p, answer.data(), answer.size());
    writeTun(reply.data(), reply.size());
  }

  // A query asked for an application: over TCP through the line (a SOCKS5 CONNECT to the
  // file's dns-server), or directly for a name that a rule sends direct (over UDP, or over TCP
  // for a query that came by TCP, whose answer may be larger than a datagram).
  struct DnsForward {
    enum class State { connecting, handshaking, reading };
    Watch watch{Kind::dnsForward};
    Fd socket;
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

  static std::vector<std::uint8_t> framed(const std::uint8_t* message, std::size_t size) {
    std::vector<std::uint8_t> out(size + 2);
    out[0] = static_cast<std::uint8_t>(size >> 8);
    out[1] = static_cast<std::uint8_t>(size & 0xFF);
    std::copy_n(message, size, out.begin() + 2);
    return out;
  }

  bool forwardDns(const std::uint8_t* query, std::size_t size, const DnsQuestion& question, const DnsReplyTo& to) {
    if (dnsForwards_.size() >= kMaxDnsForwards || size > kMaxDnsQuery) return false;
    auto f = std::make_unique<DnsForward>();
    f->watch.dnsForward = f.get();
    f->to = to;
    f->query.assign(query, query + size);
    f->deadline = Clock::now() + kResolveTimeout;
    const Ipv4 server = config_.dnsServers.front();
    const Outbound& out = route(config_, question.name, 0);
    f->viaLine = out.kind == Outbound::Kind::socks;
    f->tcp = f->viaLine || to.stream != 0;
    f->socket = markedSocket(f->tcp ? SOCK_STREAM : SOCK_DGRAM);
    if (!f->socket.valid()) return false;
    sockaddr_in target = f->viaLine ? socketAddress(out.address, out.port) : socketAddress(server, 53);
    if (connect(f->socket.get(), reinterpret_cast<sockaddr*>(&target), sizeof(target)) != 0 && errno != EINPROGRESS) {
      return false;
    }
    if (f->viaLine) {
      socks5::ConnectTarget through;
      const std::uint32_t be = htonl(server);
      std::memcpy(through.ipv4.data(), &be, 4);
      through.port = 53;
      f->handshake.emplace(out.username, out.password, through);
      f->pending = f->handshake->start();
      if (f->pending.empty()) return false;
      watch(f->socket.get(), &f->watch, EPOLLOUT);
    } else if (f->tcp) {
      f->pending = framed(f->query.data(), f->query.size());
      watch(f->socket.get(), &f->watch, EPOLLOUT);
    } else {
      if (send(f->socket.get(), f->query.data(), f->query.size(), 0) < 0) return false;
      f->state = DnsForward::State::reading;
      watch(f->socket.get(), &f->watch, EPOLLIN);
    }
    dnsForwards_.push_back(std::move(f));
    dnsForwards_.back()->self = std::prev(dnsForwards_.end());
    return true;
  }

  void endDnsForward(DnsForward& f) {
    if (f.dead) return;
    f.dead = true;
    f.socket.reset();
    deadForwards_.splice(deadForwards_.end(), dnsForwards_, f.self);
    // A connection waits for every answer: one that failed says so.
    if (f.to.stream && !f.answered) answerStream(f.to.stream, failure(f.query));
  }

  void onDnsForward(DnsForward& f, std::uint32_t events) {
    if (f.state == DnsForward::State::connecting) {
      int error = 0;
      socklen_t size = sizeof(error);
      getsockopt(f.socket.get(), SOL_SOCKET, SO_ERROR, &error, &size);
      if (error != 0 || !(events & EPOLLOUT)) return endDnsForward(f);
      if (f.viaLine && reachesThisMachine(f.socket.get())) return endDnsForward(f);
      f.state = f.viaLine ? DnsForward::State::handshaking : DnsForward::State::reading;
    }
    while (!f.pending.empty()) {
      const ssize_t n = send(f.socket.get(), f.pending.data(), f.pending.size(), MSG_NOSIGNAL);
      if (n < 0 && errno == EAGAIN) break;
      if (n <= 0) return endDnsForward(f);
      f.pending.erase(f.pending.begin(), f.pending.begin() + n);
    }
    std::uint8_t* in = udpBuffer_.data();
    for (;;) {
      const std::size_t want = f.state == DnsForward::State::handshaking ? std::min(udpBuffer_.size(), f.handshake->wanted())
                                                                         : udpBuffer_.size();
      const ssize_t n = recv(f.socket.get(), in, want, 0);
      if (n < 0 && errno == EAGAIN) break;
      if (n <= 0) return endDnsForward(f);
      if (f.state == DnsForward::State::handshaking) {
        std::size_t consumed = 0;
        const auto status = f.handshake->feed(in, static_cast<std::size_t>(n), f.pending, consumed);
        if (status == socks5::Handshake::Status::needMore) {
          if (!f.pending.empty()) return onDnsForward(f, EPOLLOUT);
          continue;
        }
        if (status != socks5::Handshake::Status::done) return endDnsForward(f);
        // DNS over TCP: the query with its length in front.
        f.handshake.reset();
        f.state = DnsForward::State::reading;
        f.pending = framed(f.query.data(), f.query.size());
        return onDnsForward(f, EPOLLOUT);
      }
      if (!f.tcp) return answerForwarded(f, in, static_cast<std::size_t>(n));
      f.response.insert(f.response.end(), in, in + n);
      if (f.response.size() > 2 + 65535) return endDnsForward(f);
      if (f.response.size() >= 2) {
        const std::size_t length = static_cast<std::size_t>(f.response[0] << 8 | f.response[1]);
        if (f.response.size() >= 2 + length) return answerForwarded(f, f.response.data() + 2, length);
      }
    }
    epoll_event e{EPOLLIN | (f.pending.empty() ? 0u : static_cast<std::uint32_t>(EPOLLOUT)), {.ptr = &f.watch}};
    epoll_ctl(epoll_.get(), EPOLL_CTL_MOD, f.socket.get(), &e);
  }

  // The answer back to the application. One larger than the application takes over UDP is
  // cut to its header with the truncation flag: it asks again over TCP, which the device
  // answers too.
  void answerForwarded(DnsForward& f, const std::uint8_t* response, std::size_t size) {
    if (size >= 12 && f.query.size() >= 2 && response[0] == f.query[0] && response[1] == f.query[1]) {
      f.answered = true;
      std::vector<std::uint8_t> answer(response, response + size);
      if (f.to.stream) {
        answerStream(f.to.stream, std::move(answer));
      } else {
        if (answer.size() > f.to.udpLimit) {
          answer.resize(12);
          answer[2] |= 0x02;  // TC
          std::fill(answer.begin() + 4, answer.end(), 0);
        }
        PacketView toApp;
        toApp.source = f.to.app;
        toApp.sourcePort = f.to.appPort;
        toApp.destination = f.to.resolver;
        toApp.destinationPort = 53;
        // Larger than the device's MTU is fine: the kernel takes it whole from the device.
        const auto packet = udpReply(toApp, answer.data(), answer.size());
        writeTun(packet.data(), packet.size());
      }
    }
    endDnsForward(f);
  }

  // SERVFAIL for a query that could not be answered.
  static std::vector<std::uint8_t> failure(const std::vector<std::uint8_t>& query) {
    std::vector<std::uint8_t> answer(query.begin(), query.begin() + std::min<std::size_t>(query.size(), 12));
    answer.resize(12);
    answer[2] = static_cast<std::uint8_t>(0x80 | (answer[2] & 0x01));  // QR, RD kept
    answer[3] = 0x82;                                                  // RA, SERVFAIL
    std::fill(answer.begin() + 4, answer.end(), 0);
    return answer;
  }

  // DNS over TCP: its queries come one after another, each with its length in front, and are
  // answered here as UDP ones are; answers go back as they are ready (RFC 7766 allows any
  // order). Never to the resolver the application named: that may be on the machine's LAN.
  struct DnsStream {
    Watch watch{Kind::dnsStream};
    Fd client;
    std::uint64_t id = 0;
    std::uint16_t natPort = 0;
    std::vector<std::uint8_t> in, out;
    std::size_t waiting = 0;  // forwarded, not answered yet
    std::uint32_t events = 0;
    bool eof = false, dead = false;
    Clock::time_point deadline;
    std::list<std::unique_ptr<DnsStream>>::iterator self;
  };

  void openDnsStream(Fd client, std::uint16_t natPort) {
    if (dnsStreams_.size() >= kMaxDnsStreams) return reset(client);
    auto s = std::make_unique<DnsStream>();
    s->watch.dnsStream = s.get();
    s->client = std::move(client);
    s->id = nextStreamId_++;
    s->natPort = natPort;
    s->deadline = Clock::now() + kDnsStreamIdle;
    nat_.pin(natPort);
    streamsById_[s->id] = s.get();
    s->events = EPOLLIN;
    watch(s->client.get(), &s->watch, EPOLLIN);
    dnsStreams_.push_back(std::move(s));
    dnsStreams_.back()->self = std::prev(dnsStreams_.end());
  }

  void endDnsStream(DnsStream& s, bool refuse) {
    if (s.dead) return;
    s.dead = true;
    streamsById_.erase(s.id);
    if (refuse) {
      reset(s.client);
    } else {
      s.client.reset();
    }
    nat_.ended(s.natPort, Clock::now());
    deadStreams_.splice(deadStreams_.end(), dnsStreams_, s.self);
  }

  void onDnsStream(DnsStream& s, std::uint32_t events) {
    if (events & (EPOLLIN | EPOLLHUP | EPOLLERR)) {
      while (!s.eof && !s.dead) {
        // Reads of a few queries at a time: what stays held is a query at most.
        const ssize_t n = recv(s.client.get(), udpBuffer_.data(), 2 * (2 + kMaxDnsQuery), 0);
        if (n < 0 && (errno == EAGAIN || errno == EINTR)) break;
        if (n < 0) return endDnsStream(s, true);
        if (n == 0) {
          s.eof = true;
          break;
        }
        s.in.insert(s.in.end(), udpBuffer_.data(), udpBuffer_.data() + n);
        takeQueries(s);
      }
    }
    if (!s.dead) flushDnsStream(s);
  }

  void takeQueries(DnsStream& s) {
    std::size_t at = 0;
    while (!s.dead && s.in.size() - at >= 2) {
      const std::size_t length = static_cast<std::size_t>(s.in[at] << 8 | s.in[at + 1]);
      if (length == 0 || length > kMaxDnsQuery) return endDnsStream(s, true);
      if (s.in.size() - at < 2 + length) break;
      const std::uint8_t* query = s.in.data() + at + 2;
      at += 2 + length;
      s.deadline = Clock::now() + kDnsStreamIdle;
      if (s.waiting >= kDnsStreamWaiting) {
        queueAnswer(s, failure(std::vector<std::uint8_t>(query, query + length)));
        continue;
      }
      DnsReplyTo to;
      to.stream = s.id;
      to.owner = nat_.ownerOf(s.natPort);
      std::vector<std::uint8_t> answer;
      switch (answerQuery(query, length, to, answer)) {
        case DnsOutcome::answered: queueAnswer(s, answer); break;
        case DnsOutcome::forwarded: ++s.waiting; break;
        case DnsOutcome::failed: queueAnswer(s, failure(std::vector<std::uint8_t>(query, query + length))); break;
        case DnsOutcome::unreadable: return endDnsStream(s, true);
      }
    }
    if (!s.dead) s.in.erase(s.in.begin(), s.in.begin() + static_cast<std::ptrdiff_t>(at));
  }

  void queueAnswer(DnsStream& s, const std::vector<std::uint8_t>& answer) {
    const auto message = framed(answer.data(), answer.size());
    s.out.insert(s.out.end(), message.begin(), message.end());
    // A program that asks without reading its answers is not kept.
    if (s.out.size() > kMaxDnsStreamOutput) endDnsStream(s, true);
  }

  // An answer that a forward brought (or its failure), if its connection is still there.
  void answerStream(std::uint64_t id, std::vector<std::uint8_t> answer) {
    const auto found = streamsById_.find(id);
    if (found == streamsById_.end()) return;
    DnsStream& s = *found->second;
    if (s.waiting > 0) --s.waiting;
    queueAnswer(s, answer);
    if (!s.dead) flushDnsStream(s);
  }

  void flushDnsStream(DnsStream& s) {
    while (!s.out.empty()) {
      const ssize_t n = send(s.client.get(), s.out.data(), s.out.size(), MSG_NOSIGNAL);
      if (n < 0 && (errno == EAGAIN || errno == EINTR)) break;
      if (n <= 0) return endDnsStream(s, true);
      s.out.erase(s.out.begin(), s.out.begin() + n);
    }
    if (s.eof && s.waiting == 0 && s.out.empty()) return endDnsStream(s, false);
    const std::uint32_t events =
        (s.eof ? 0u : static_cast<std::uint32_t>(EPOLLIN)) | (s.out.empty() ? 0u : static_cast<std::uint32_t>(EPOLLOUT));
    if (events != s.events) {
      epoll_event e{events, {.ptr = &s.watch}};
      epoll_ctl(epoll_.get(), EPOLL_CTL_MOD, s.client.get(), &e);
      s.events = events;
    }
  }

  // ---- connections ----

  void acceptAll() {
    for (;;) {
      sockaddr_in peer{};
      socklen_t length = sizeof(peer);
      Fd client(accept4(listener_.get(), reinterpret_cast<sockaddr*>(&peer), &length, SOCK_NONBLOCK | SOCK_CLOEXEC));
      if (!client.valid()) {
        if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
          // Out of descriptors: the waiting connection keeps the listener readable, so stop
          // watching it (no busy loop) until the next tick; the kernel queues meanwhile.
          epoll_event e{0, {.ptr = &listenerWatch_}};
          epoll_ctl(epoll_.get(), EPOLL_CTL_MOD, listener_.get(), &e);
          listenerPaused_ = true;
        }
        return;
      }
      const std::uint16_t natPort = ntohs(peer.sin_port);
      const FlowKey* flow = ntohl(peer.sin_addr.s_addr) == config_.peer ? nat_.flow(natPort, Clock::now()) : nullptr;
      if (!flow) {
        reset(client);
        continue;
      }
      if (flow->destinationPort == 53) {
        // DNS over TCP, to whatever resolver: answered here, as its UDP is.
        openDnsStream(std::move(client), natPort);
        continue;
      }
      const std::uint32_t owner = nat_.ownerOf(natPort);
      std::size_t& held = connectionsOf_[owner];
      if (held >= connectionShare_) {
        // The source holds its share of the descriptors: refused, the others keep theirs.
        reset(client);
        nat_.ended(natPort, Clock::now());
        continue;
      }
      ++held;
      auto c = std::make_unique<Connection>();
      c->client = std::move(client);
      c->natPort = natPort;
      c->owner = owner;
      c->destination = flow->destination;
      c->port = flow->destinationPort;
      c->clientWatch.connection = c->upstreamWatch.connection = c->dnsWatch.connection = c.get();
      nat_.pin(natPort);
      connections_.push_back(std::move(c));
      Connection& conn = *connections_.back();
      conn.self = std::prev(connections_.end());
      openWayOut(conn);
    }
  }

  static void reset(Fd& fd) {
    linger hard{1, 0};  // close with a reset: the application sees the refusal
    setsockopt(fd.get(), SOL_SOCKET, SO_LINGER, &hard, sizeof(hard));
    fd.reset();
  }

  void openWayOut(Connection& c) {
    c.deadline = Clock::now() + kOpenTimeout;
    if (FakeIpPool::isFake(c.destination)) {
      const std::string* name = fakeIps_.nameOf(c.destination);
      if (!name) return finish(c, true);  // an address no longer (or never) handed out
      c.name = *name;
      c.fake = c.destination;
      fakeIps_.use(c.fake);
      c.destination = 0;
    }
    c.outbound = &route(config_, c.name, c.destination);
    if (c.outbound->kind == Outbound::Kind::socks) {
      socks5::ConnectTarget target;
      target.name = c.name;
      target.port = c.port;
      const std::uint32_t be = htonl(c.destination);
      std::memcpy(target.ipv4.data(), &be, 4);
      c.handshake.emplace(c.outbound->username, c.outbound->password, target);
      c.pending = c.handshake->start();
      if (c.pending.empty()) return finish(c, true);
      return connectUpstream(c, c.outbound->address, c.outbound->port);
    }
    if (c.name.empty()) return connectUpstream(c, c.destination, c.port);
    resolve(c);
  }

  Fd markedSocket(int type) {
    Fd s(socket(AF_INET, type | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!s.valid()) return s;
    // Around the device: the mark's rule sends these by the machine's own routes.
    if (setsockopt(s.get(), SOL_SOCKET, SO_MARK, &kSocketMark, sizeof(kSocketMark)) != 0) s.reset();
    return s;
  }

  void resolve(Connection& c) {
    if (config_.dnsServers.empty()) return finish(c, true);
    c.state = Connection::State::resolving;
    c.deadline = Clock::now() + kResolveTimeout;
    c.dnsId = static_cast<std::uint16_t>(random_());
    const auto query = dnsQueryFor(c.name, c.dnsId);
    c.dns = markedSocket(SOCK_DGRAM);
    sockaddr_in server = socketAddress(config_.dnsServers.front(), 53);
    if (query.empty() || !c.dns.valid() ||
        connect(c.dns.get(), reinterpret_cast<sockaddr*>(&server), sizeof(server)) != 0 ||
        send(c.dns.get(), query.data(), query.size(), 0) < 0) {
      return finish(c, true);
    }
    watch(c.dns.get(), &c.dnsWatch, EPOLLIN);
  }

  void connectUpstream(Connection& c, Ipv4 address, std::uint16_t port) {
    if (address == 0 || FakeIpPool::isFake(address) || insideDevice(address)) return finish(c, true);
    c.upstream = markedSocket(SOCK_STREAM);
    if (!c.upstream.valid()) return finish(c, true);
    const int on = 1;
    setsockopt(c.upstream.get(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
    // A line or server that vanishes without a word must not hold the connection forever.
    const int idle = 60, interval = 15, probes = 4;
    setsockopt(c.upstream.get(), SOL_SOCKET, SO_KEEPALIVE, &on, sizeof(on));
    setsockopt(c.upstream.get(), IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof(idle));
    setsockopt(c.upstream.get(), IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof(interval));
    setsockopt(c.upstream.get(), IPPROTO_TCP, TCP_KEEPCNT, &probes, sizeof(probes));
    setsockopt(c.client.get(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
    sockaddr_in to = socketAddress(address, port);
    if (connect(c.upstream.get(), reinterpret_cast<sockaddr*>(&to), sizeof(to)) != 0 && errno != EINPROGRESS) {
      return finish(c, true);
    }
    c.state = Connection::State::connecting;
    c.upstreamEvents = EPOLLOUT;
    watch(c.upstream.get(), &c.upstreamWatch, EPOLLOUT);
    c.clientEvents = 0;
    watch(c.client.get(), &c.clientWatch, 0);
  }

  void onConnection(Connection& c, Kind kind, std::uint32_t events) {
    switch (c.state) {
      case Connection::State::resolving: {
        if (kind != Kind::dns) return;
        std::uint8_t answer[1500];
        const ssize_t n = recv(c.dns.get(), answer, sizeof(answer), 0);
        if (n < 0 && errno == EAGAIN) return;
        const auto address = n > 0 ? firstAddressInResponse(answer, static_cast<std::size_t>(n), c.dnsId) : std::nullopt;
        if (n >= 2 && !address && c.dnsId != (answer[0] << 8 | answer[1])) return;  // not ours: keep waiting
        epoll_ctl(epoll_.get(), EPOLL_CTL_DEL, c.dns.get(), nullptr);
        c.dns.reset();
        if (!address) return finish(c, true);
        c.deadline = Clock::now() + kOpenTimeout;
        return connectUpstream(c, *address, c.port);
      }
      case Connection::State::connecting: {
        if (kind == Kind::client) {
          if (events & (EPOLLERR | EPOLLHUP)) finish(c, false);
          return;
        }
        int error = 0;
        socklen_t size = sizeof(error);
        getsockopt(c.upstream.get(), SOL_SOCKET, SO_ERROR, &error, &size);
        if (error != 0) return finish(c, true);
        if (!(events & EPOLLOUT)) return;
        if (c.handshake) {
          if (reachesThisMachine(c.upstream.get())) return finish(c, true);
          c.state = Connection::State::handshaking;
          return handshake(c);
        }
        return startRelay(c, nullptr, 0);
      }
      case Connection::State::handshaking:
        if (kind == Kind::client) {
          if (events & (EPOLLERR | EPOLLHUP)) finish(c, false);
          return;
        }
        return handshake(c);
      case Connection::State::relaying: {
        // The other side is read only when it is not watched for input (its buffer was full):
        // a watched side that has bytes is reported by its own event.
        const bool input = events & (EPOLLIN | EPOLLHUP | EPOLLERR);
        Streams::Readable readable;
        readable.client = (kind == Kind::client && input) || !(c.clientEvents & EPOLLIN);
        readable.upstream = (kind != Kind::client && input) || !(c.upstreamEvents & EPOLLIN);
        return pump(c, readable);
      }
    }
  }

  // The platform's side of the shared connection steps.
  struct SocketIo {
    static long receive(int s, std::uint8_t* data, std::size_t size) { return recv(s, data, size, 0); }
    static long transmit(int s, const std::uint8_t* data, std::size_t size) { return send(s, data, size, MSG_NOSIGNAL); }
    static bool blocked() { return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR; }
    static void shutWrite(int s) { shutdown(s, SHUT_WR); }
  };
  using Streams = relay::Streams<SocketIo>;

  void apply(Connection& c, const relay::Step& step) {
    switch (step.outcome) {
      case relay::Step::Outcome::refuse: return finish(c, true);
      case relay::Step::Outcome::close: return finish(c, false);
      case relay::Step::Outcome::wait: break;
    }
    const relay::Interest& w = step.interest;
    const auto events = [](bool in, bool out) {
      return (in ? static_cast<std::uint32_t>(EPOLLIN) : 0u) | (out ? static_cast<std::uint32_t>(EPOLLOUT) : 0u);
    };
    setInterest(c, events(w.clientIn, w.clientOut), events(w.upstreamIn, w.upstreamOut));
  }

  static auto relaying(Connection& c) {
    return [&c] { c.state = Connection::State::relaying; };
  }
  void handshake(Connection& c) { apply(c, Streams::handshake(c, relaying(c))); }
  void startRelay(Connection& c, const std::uint8_t* early, std::size_t size) {
    apply(c, Streams::start(c, early, size, relaying(c)));
  }
  void pump(Connection& c, Streams::Readable readable = {}) {
    apply(c, splice_relay::pump<Streams>(pipes_, c, readable));
  }

  void setInterest(Connection& c, std::uint32_t client, std::uint32_t upstream) {
    if (client != c.clientEvents) {
      epoll_event e{client, {.ptr = &c.clientWatch}};
      epoll_ctl(epoll_.get(), EPOLL_CTL_MOD, c.client.get(), &e);
      c.clientEvents = client;
    }
    if (upstream != c.upstreamEvents && c.upstream.valid()) {
      epoll_event e{upstream, {.ptr = &c.upstreamWatch}};
      epoll_ctl(epoll_.get(), EPOLL_CTL_MOD, c.upstream.get(), &e);
      c.upstreamEvents = upstream;
    }
  }

  // Ends a connection; `refuse` resets the application's side (the way out failed).
  void finish(Connection& c, bool refuse) {
    if (!c.client.valid()) return;
    if (refuse) {
      reset(c.client);
    } else {
      c.client.reset();
    }
    c.upstream.reset();
    c.dns.reset();
    pipes_.release(std::move(c.upPipe));
    pipes_.release(std::move(c.downPipe));
    const auto now = Clock::now();
    // The flow stays in the table until it falls idle (the kernel still closes it in the
    // device), or until the reset has passed.
    nat_.ended(c.natPort, now);
    if (c.fake != 0) fakeIps_.unuse(c.fake, now);
    if (auto held = connectionsOf_.find(c.owner); held != connectionsOf_.end() && --held->second == 0) {
      connectionsOf_.erase(held);
    }
    dead_.splice(dead_.end(), connections_, c.self);
  }

  EngineConfig config_;
  int control_;
  sigset_t stopSignals_;
  NatTable nat_;
  FakeIpPool fakeIps_;
  SocketOwners owners_;
  std::size_t connectionShare_ = 0;  // relayed connections one source may hold
  std::unordered_map<std::uint32_t, std::size_t> connectionsOf_;  // by source
  std::list<UdpSession*> recentUdp_;  // least recently used first
  std::unordered_map<std::uint32_t, std::size_t> udpOf_;  // UDP sessions by source
  std::minstd_rand random_;
  Fd epoll_, tun_, listener_, signals_, timer_;
  std::uint16_t listenerPort_ = 0;
  Watch tunWatch_{Kind::tun}, listenerWatch_{Kind::listener}, signalWatch_{Kind::signal},
      controlWatch_{Kind::control}, timerWatch_{Kind::timer};
  splice_relay::PipePool pipes_;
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
  std::array<std::uint8_t, 65536 + kVnetHeaderSize> packet_{};
  FragmentReassembly fragments_;
  std::vector<std::uint8_t> reassembled_;  // the last datagram put back together
  bool vnet_ = false;
  bool stopping_ = false;
  bool listenerPaused_ = false;
  unsigned ticks_ = 0;
  bool rulesAdded_ = false;
  bool torn_ = false;
  int ifindex_ = 0;
  std::unique_ptr<netlink::Monitor> monitor_;
  Watch routingWatch_{Kind::routing};
  std::vector<netlink::RuleInfo> ownRules_;    // as the start left them
  std::vector<netlink::RouteInfo> ownRoutes_;
  std::string controlLine_;  // the component's line so far
  std::string endWhy_;       // why the loop ended by itself
};

Engine::Engine(EngineConfig config, int controlFd, const sigset_t& stopSignals)
    : impl_(std::make_unique<Impl>(std::move(config), controlFd, stopSignals)) {}
Engine::~Engine() = default;
std::string Engine::start() { return impl_->start(); }
std::string Engine::run() { return impl_->run(); }
void Engine::stop() { impl_->stop(); }

}  // namespace orvo_engine
