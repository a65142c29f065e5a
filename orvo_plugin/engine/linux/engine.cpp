#include "engine.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <poll.h>
#include <net/if.h>
#include <linux/if_tun.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/timerfd.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <functional>
#include <optional>
#include <vector>

#include "core/platform.h"
#include "core/tunnel_core.h"
#include "linux/route_netlink.h"
#include "linux/socket_owner.h"
#include "linux/splice_relay.h"

namespace orvo_engine {
namespace {

constexpr auto kLineProbeTimeout = std::chrono::milliseconds(2000);  // the line beside the device, at start
// A TUN device's default queue (500 packets) overflows on a burst of new connections: every SYN
// it drops costs its program a 1 s retransmit. The queue holds pointers; what it may hold in
// bytes is still bounded by the senders' socket buffers.
constexpr int kDeviceQueueLength = 16384;
constexpr std::uint32_t kMainTable = 254;
// The metric of the table's unreachable default route: behind the device's own (metric 0).
constexpr std::uint32_t kFailClosedMetric = 0xFFFF;
// With IFF_VNET_HDR every packet on the device starts with the virtio-net header (flags,
// GSO type, header length, GSO size, checksum start and offset: 10 bytes; declared in
// <linux/virtio_net.h>, which does not compile as C++). Flag 1: the TCP/UDP checksum is left
// to the device and its field holds the pseudo-header sum.
constexpr std::size_t kVnetHeaderSize = 10;
constexpr std::uint8_t kVnetNeedsChecksum = 1;

// The core's event bits are epoll's.
static_assert(core::kReadable == EPOLLIN && core::kWritable == EPOLLOUT && core::kFailed == EPOLLERR &&
              core::kHangUp == EPOLLHUP);

int prefixLength(Ipv4 mask) {
  int n = 0;
  while (n < 32 && (mask & (0x80000000u >> n))) ++n;
  return n;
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

std::vector<netlink::RuleSpec> ourRules(std::uint32_t appMark) {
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
  // Per-application mode: the same rules, for the listed programs' packets only (marked by
  // nftables, see app_marks.h); everything else keeps the machine's routes.
  for (auto& rule : rules) {
    if (rule.priority != kFirstRulePriority) rule.fwmark = appMark;
  }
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


namespace {

// The Linux side of the tunnel core: a TUN device with offload, policy routing around it for
// the engine's own marked sockets, one epoll set, and splice(2) for the relay.
class LinuxPlatform final : public core::Platform {
 public:
  LinuxPlatform(const EngineConfig& config, int controlFd, const sigset_t& stopSignals)
      : config_(config), control_(controlFd), stopSignals_(stopSignals) {}
  ~LinuxPlatform() override { close(); }

  std::string openDevice() override {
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
    signals_ = Fd(signalfd(-1, &stopSignals_, SFD_NONBLOCK | SFD_CLOEXEC));
    timer_ = Fd(timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC));
    itimerspec tick{{1, 0}, {1, 0}};
    timerfd_settime(timer_.get(), 0, &tick, nullptr);
    if (!signals_.valid() || !timer_.valid()) return "no signal or timer descriptor";
    add(signals_.get(), &signalWatch_, EPOLLIN);
    add(timer_.get(), &timerWatch_, EPOLLIN);
    if (control_ >= 0) add(control_, &controlWatch_, EPOLLIN);
    return {};
  }

  std::string addRoutes(std::uint16_t) override {
    // Behind the device's route an unreachable one that outlives the device: when this
    // process is killed (no clean-up runs) the kernel removes the device and its route, and
    // traffic the rules send here is refused instead of leaving around the line. A stop, and
    // the next start, remove it with the rules.
    netlink::Socket nl;
    if (!nl.ok()) return "no netlink socket";
    rulesAdded_ = true;
    if (int r = nl.addUnreachableDefaultRoute(AF_INET, kRouteTable, kFailClosedMetric); r != 0) {
      return std::string("cannot add the tunnel's fail-closed route: ") + std::strerror(r);
    }
    if (int r = nl.addDefaultRoute(AF_INET, kRouteTable, ifindex_, config_.address); r != 0) {
      return std::string("cannot add the device's route: ") + std::strerror(r);
    }
    // IPv6: the unreachable route needs no device, so the rules capture IPv6 whenever the
    // machine has it. A device that gets no IPv6 (net.ipv6.conf.default.disable_ipv6=1:
    // EACCES) leaves the table with the unreachable route alone, and IPv6 is refused at once
    // instead of leaving around the line.
    int v6 = nl.addUnreachableDefaultRoute(AF_INET6, kRouteTable, kFailClosedMetric);
    const bool withIpv6 = v6 != EAFNOSUPPORT;  // otherwise the kernel has no IPv6 at all
    if (v6 != 0 && withIpv6) return std::string("cannot add the tunnel's IPv6 fail-closed route: ") + std::strerror(v6);
    if (withIpv6) v6 = nl.addDefaultRoute(AF_INET6, kRouteTable, ifindex_, 0);
    if (withIpv6 && v6 != 0 && v6 != EACCES) {
      return std::string("cannot add the device's IPv6 route: ") + std::strerror(v6);
    }
    for (const auto& rule : ourRules(config_.appMark)) {
      if (rule.family == AF_INET6 && !withIpv6) continue;
      if (int r = nl.addRule(rule); r != 0) return std::string("cannot add a routing rule: ") + std::strerror(r);
    }
    if (const auto e = reachLinesAroundTheDevice(); !e.empty()) return e;
    return watchOwnRouting();
  }

  void close() override {
    if (rulesAdded_) {
      netlink::Socket nl;
      for (const auto& rule : ourRules(config_.appMark)) (void)nl.deleteRule(rule);
      (void)nl.flushTable(AF_INET, kRouteTable);
      (void)nl.flushTable(AF_INET6, kRouteTable);
      rulesAdded_ = false;
    }
    // Closing the device's descriptor removes the device and the routes through it.
    tun_.reset();
    monitor_.reset();
    signals_.reset();
    timer_.reset();
    epoll_.reset();
  }

  [[nodiscard]] std::size_t frameHeader() const override { return vnet_ ? kVnetHeaderSize : 0; }

  long readPacket(std::uint8_t* buffer, std::size_t size, core::Frame& frame) override {
    const ssize_t n = read(tun_.get(), buffer, size);
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) return 0;
    if (n <= 0) return -1;
    frame.header = vnet_ ? kVnetHeaderSize : 0;
    frame.partialChecksum = vnet_ && n > 0 && (buffer[0] & kVnetNeedsChecksum) != 0;
    return n;
  }

  void writeFrame(const std::uint8_t* frame, std::size_t size) override { (void)!write(tun_.get(), frame, size); }

  // With an empty virtio-net header when the device expects one. A full device queue drops
  // it, as a router would.
  void writePacket(const std::uint8_t* data, std::size_t size) override {
    static const std::uint8_t kNoOffload[kVnetHeaderSize] = {};
    iovec parts[2] = {{const_cast<std::uint8_t*>(kNoOffload), kVnetHeaderSize},
                      {const_cast<std::uint8_t*>(data), size}};
    (void)!writev(tun_.get(), vnet_ ? parts : parts + 1, vnet_ ? 2 : 1);
  }

  // Around the device: the mark's rule sends these by the machine's own routes.
  net::Socket outboundSocket(int type) override {
    net::Socket s = net::openSocket(type);
    if (s.valid() && setsockopt(s.get(), SOL_SOCKET, SO_MARK, &kSocketMark, sizeof(kSocketMark)) != 0) s.reset();
    return s;
  }

  void watchDevice(core::Watch* w) override { add(tun_.get(), w, EPOLLIN); }
  void watch(net::Handle s, core::Watch* w, std::uint32_t events) override { add(s, w, events); }
  // epoll forgets a descriptor when it is closed.
  void forget(net::Handle) override {}
  void change(net::Handle s, core::Watch* w, std::uint32_t events) override {
    epoll_event e{events, {.ptr = w}};
    epoll_ctl(epoll_.get(), EPOLL_CTL_MOD, s, &e);
  }

  void wait(std::vector<core::Event>& out, core::Woken& woken) override {
    const int n = epoll_wait(epoll_.get(), events_.data(), static_cast<int>(events_.size()), -1);
    if (n < 0) {
      if (errno != EINTR) woken.stop = true;
      return;
    }
    for (int i = 0; i < n; ++i) {
      void* w = events_[i].data.ptr;
      if (w == &signalWatch_) {
        woken.stop = true;
      } else if (w == &controlWatch_) {
        readControl(woken);
      } else if (w == &timerWatch_) {
        std::uint64_t expirations = 0;
        (void)!read(timer_.get(), &expirations, sizeof(expirations));
        woken.tick = true;
      } else if (w == &routingWatch_) {
        checkOwnRouting(woken);
      } else {
        out.push_back({static_cast<core::Watch*>(w), events_[i].events});
      }
    }
  }

  relay::Step pump(core::RelayEnds& c, core::Readable readable) override {
    return splice_relay::pump<core::Streams>(pipes_, c, readable);
  }
  void release(core::RelayEnds& c) override {
    pipes_.release(std::move(c.upPath));
    pipes_.release(std::move(c.downPath));
  }

  std::uint32_t ownerOf(int protocol, Ipv4 local, std::uint16_t localPort, Ipv4 remote,
                        std::uint16_t remotePort) override {
    return owners_.ownerOf(protocol, local, localPort, remote, remotePort);
  }

  [[nodiscard]] std::size_t descriptorLimit() const override {
    rlimit files{};
    return getrlimit(RLIMIT_NOFILE, &files) == 0 ? static_cast<std::size_t>(files.rlim_cur) : 1024;
  }

  std::optional<std::vector<Ipv4Network>> localNetworks() override { return orvo_engine::localNetworks(); }

 private:
  // A private watch of the platform's own; its address is all that is compared.
  struct OwnWatch {
    char unused = 0;
  };

  void add(int fd, void* w, std::uint32_t events) {
    epoll_event e{};
    e.events = events;
    e.data.ptr = w;
    epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, fd, &e);
  }

  // The component's lines: "stop", and "ping" (its heartbeat), answered with "pong" from this
  // loop, so that a helper that no longer runs (stopped, stuck) is noticed.
  void readControl(core::Woken& woken) {
    char buffer[256];
    const ssize_t n = read(control_, buffer, sizeof(buffer));
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) woken.stop = true;  // the client is gone
    if (n <= 0) return;
    controlLine_.append(buffer, static_cast<std::size_t>(n));
    for (auto end = controlLine_.find('\n'); end != std::string::npos; end = controlLine_.find('\n')) {
      const std::string line = controlLine_.substr(0, end);
      controlLine_.erase(0, end + 1);
      if (line == "stop") woken.stop = true;
      if (line == "ping") (void)!send(control_, "pong\n", 5, MSG_DONTWAIT | MSG_NOSIGNAL);
      if (line != "stop" && line != "ping" && otherControlLine) otherControlLine(line);
    }
    if (controlLine_.size() > 64) controlLine_.clear();  // no line of the component is that long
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
    add(monitor_->fd(), &routingWatch_, EPOLLIN);
    return {};
  }

  void checkOwnRouting(core::Woken& woken) {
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
        woken.why = "the tunnel's routing rules were removed";
        return;
      }
    }
    for (const auto& own : ownRoutes_) {
      if (std::none_of(routes.begin(), routes.end(), [&](const netlink::RouteInfo& r) {
            return r.family == own.family && r.type == own.type && r.prefixLength == own.prefixLength &&
                   r.ifindex == own.ifindex;
          })) {
        woken.why = "the tunnel's routes were removed";
        return;
      }
    }
  }

  // With the rules in place, a connection of the engine's own to each line must still get
  // its answers. Strict reverse-path filtering (rp_filter=1) drops them when the line is
  // behind the default route: the reverse lookup of the line's address, made without the
  // socket's mark, lands in the device's table. Say so instead of answering "OK" for a
  // tunnel that carries nothing.
  std::string reachLinesAroundTheDevice() {
    for (const auto& out : config_.outbounds) {
      if (out.kind != Outbound::Kind::socks) continue;
      net::Socket probe = outboundSocket(SOCK_STREAM);
      if (!probe.valid()) return std::string("no socket for the line: ") + std::strerror(errno);
      const sockaddr_in to = net::address(out.address, out.port);
      int error = 0;
      if (connect(probe.get(), reinterpret_cast<const sockaddr*>(&to), sizeof(to)) != 0) {
        error = errno;
        if (error == EINPROGRESS) {
          pollfd p{probe.get(), POLLOUT, 0};
          error = poll(&p, 1, static_cast<int>(kLineProbeTimeout.count())) == 1 ? 0 : ETIMEDOUT;
          if (error == 0) error = net::pendingError(probe.get());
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

  const EngineConfig& config_;
  int control_;
  sigset_t stopSignals_;
  Fd epoll_, tun_, signals_, timer_;
  bool vnet_ = false;
  bool rulesAdded_ = false;
  int ifindex_ = 0;
  std::vector<epoll_event> events_ = std::vector<epoll_event>(256);
  OwnWatch signalWatch_, controlWatch_, timerWatch_, routingWatch_;
  splice_relay::PipePool pipes_;
  SocketOwners owners_;
  std::unique_ptr<netlink::Monitor> monitor_;
  std::vector<netlink::RuleInfo> ownRules_;  // as the start left them
  std::vector<netlink::RouteInfo> ownRoutes_;
  std::string controlLine_;  // the component's line so far

 public:
  std::function<void(const std::string&)> otherControlLine;
};

}  // namespace

class Engine::Impl {
 public:
  Impl(EngineConfig config, int controlFd, const sigset_t& stopSignals, LogSink log)
      : config_(std::move(config)), platform_(config_, controlFd, stopSignals), core_(config_, platform_, std::move(log)) {}
  EngineConfig config_;  // the platform's copy; the core keeps its own
  LinuxPlatform platform_;
  core::TunnelCore core_;
};

Engine::Engine(EngineConfig config, int controlFd, const sigset_t& stopSignals, LogSink log)
    : impl_(std::make_unique<Impl>(std::move(config), controlFd, stopSignals, std::move(log))) {}
Engine::~Engine() = default;
std::string Engine::start() { return impl_->core_.start(); }
std::string Engine::run() { return impl_->core_.run(); }
void Engine::stop() { impl_->core_.stop(); }
void Engine::onOtherControlLine(std::function<void(const std::string&)> handler) {
  impl_->platform_.otherControlLine = std::move(handler);
}

}  // namespace orvo_engine
