/*
 * Carries the machine's IPv4 traffic through a wintun adapter: a platform object gives the shared
 * tunnel core its packets, sockets, waits, routes and DNS. Text becomes a configuration, host
 * names become addresses, and then a Tunnel builds the platform and the core and runs the core's
 * loop on a thread of its own. The device must be open before routes are added, since that step
 * fills in the adapter's identity and the route plan; close() undoes both. Other threads reach the
 * running loop through atomics and a wake-up datagram, so the poll lists need no lock.
 */
#include "win/win_tunnel.h"

#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#include <iphlpapi.h>
#include <netioapi.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <thread>
#include <vector>

#include "core/platform.h"
#include "core/tunnel_core.h"
#include "tunnel_config.h"
#include "win/ip_helper.h"
#include "win/packet_pump.h"
#include "win/route_plan.h"
#include "win/wintun_library.h"

namespace orvo_engine::win {
namespace {

// The adapter keeps one identity across runs, so the system sees the same network each time
// instead of a new one per start.
constexpr GUID kAdapterGuid = {0x5c1a7e0d, 0x3f5e, 0x4b6a, {0x9d, 0x3c, 0x6e, 0x2f, 0x1a, 0x8b, 0x4c, 0x71}};
// wintun takes only a power of two here; 0x400000 is 2 to the 22nd.
constexpr DWORD kRingCapacity = 0x400000;  // 4 MB each way
constexpr ULONG kAdapterMetric = 1;        // before the machine's own interfaces, for DNS too

int prefixLength(Ipv4 mask) {
  int n = 0;
  while (n < 32 && (mask & (0x80000000u >> n))) ++n;
  return n;
}

SOCKADDR_INET inet4(Ipv4 address) {
  SOCKADDR_INET a{};
  a.Ipv4.sin_family = AF_INET;
  a.Ipv4.sin_addr.s_addr = htonl(address);
  return a;
}

std::string failed(const char* what, DWORD code) { return std::string(what) + ": " + systemErrorText(code); }

// The machine's IPv4 routes with their effective metrics (route plus interface metric).
std::vector<RouteRow> currentRoutes() {
  std::vector<RouteRow> rows;
  MIB_IPFORWARD_TABLE2* table = nullptr;
  // A table that cannot be read yields the empty list, the same answer as a machine without IPv4
  // routes.
  if (GetIpForwardTable2(AF_INET, &table) != NO_ERROR || !table) return rows;
  // Many routes share an interface, so each interface's metric is asked for once per call and kept
  // here.
  std::map<NET_IFINDEX, ULONG> interfaceMetrics;
  for (ULONG i = 0; i < table->NumEntries; ++i) {
    const MIB_IPFORWARD_ROW2& r = table->Table[i];
    auto metric = interfaceMetrics.find(r.InterfaceIndex);
    if (metric == interfaceMetrics.end()) {
      metric = interfaceMetrics.emplace(r.InterfaceIndex, adapterIpHelper().interfaceMetric(r.InterfaceIndex)).first;
    }
    RouteRow out;
    out.destination = ntohl(r.DestinationPrefix.Prefix.Ipv4.sin_addr.s_addr);
    out.prefixLength = r.DestinationPrefix.PrefixLength;
    out.nextHop = ntohl(r.NextHop.Ipv4.sin_addr.s_addr);
    out.interfaceIndex = r.InterfaceIndex;
    // Windows weighs routes by this sum: a route metric of 5 on an interface of metric 25 counts
    // as 30. The route's own part is kept beside it.
    out.metric = r.Metric + metric->second;
    out.routeMetric = r.Metric;
    rows.push_back(out);
  }
  // The system allocated the table, so it goes back through its own release call.
  FreeMibTable(table);
  return rows;
}

}  // namespace

bool isLocalAddress(Ipv4 address) {
  if ((address >> 24) == 127 || address == 0) return true;
  ULONG size = 0;
  // The call without a buffer serves to learn the size, so "insufficient buffer" is the expected
  // answer here. Should the table grow before the second call, that one fails and the answer is
  // false.
  if (GetIpAddrTable(nullptr, &size, FALSE) != ERROR_INSUFFICIENT_BUFFER || size == 0) return false;
  std::vector<unsigned char> buffer(size);
  auto* table = reinterpret_cast<MIB_IPADDRTABLE*>(buffer.data());
  if (GetIpAddrTable(table, &size, FALSE) != NO_ERROR) return false;
  for (DWORD i = 0; i < table->dwNumEntries; ++i) {
    if (ntohl(table->table[i].dwAddr) == address) return true;
  }
  return false;
}

// Fills in the address of each SOCKS outbound that has none yet, stopping at the first name that
// fails; an empty answer means success. It has to run before the tunnel opens, because openDevice
// passes these addresses to the route plan.
std::string resolveOutbounds(EngineConfig& config) {
  WSADATA data;
  if (WSAStartup(MAKEWORD(2, 2), &data) != 0) return "the system's sockets are not available";
  std::string error;
  for (auto& out : config.outbounds) {
    if (out.kind != Outbound::Kind::socks || out.address != 0) continue;
    addrinfo hints{};
    // Asking for IPv4 alone is what makes the cast to sockaddr_in below valid.
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (getaddrinfo(out.host.c_str(), nullptr, &hints, &found) != 0 || !found) {
      error = "cannot resolve " + out.host;
      break;
    }
    out.address = ntohl(reinterpret_cast<const sockaddr_in*>(found->ai_addr)->sin_addr.s_addr);
    freeaddrinfo(found);
  }
  // A separate pass, so that addresses written as numbers in the configuration are checked as well
  // as those just resolved.
  for (const auto& out : config.outbounds) {
    if (error.empty() && out.kind == Outbound::Kind::socks && isLocalAddress(out.address)) {
      error = "the line's server is on this machine: its own traffic would loop through the tunnel";
    }
  }
  // Winsock counts its startups: this balances the one above and leaves a WinPlatform's own in
  // force.
  WSACleanup();
  return error;
}

// Returns an empty string and a running tunnel, or a reason and an empty pointer.
std::string startFromText(const std::string& text, std::unique_ptr<Tunnel>& tunnel, const std::wstring& library,
                          LogSink log) {
  // The old tunnel ends before the text is even parsed, so a bad configuration also stops what was
  // running. The lookups below then work on the machine's own routes and DNS.
  tunnel.reset();
  const auto parsed = orvo_plugin::parseTunnelFile(text);
  if (!parsed.file) return "bad configuration: " + parsed.error;
  std::string error;
  auto config = engineConfigFrom(*parsed.file, error);
  if (!config) return "bad configuration: " + error;
  if (error = resolveOutbounds(*config); !error.empty()) return error;
  auto started = std::make_unique<Tunnel>(std::move(*config), adapterNameFrom(*parsed.file), std::move(log));
  if (error = started->start(library); !error.empty()) return error;
  // Handed over only once it runs; on the failure path above, the local pointer destroys the
  // half-started tunnel.
  tunnel = std::move(started);
  return {};
}

std::string adapterNameFrom(const orvo_plugin::TunnelFile& file) {
  for (const auto& [key, value] : file.general) {
    if (key != "tun") continue;
    std::string name = value.substr(0, value.find(','));
    while (!name.empty() && name.back() == ' ') name.pop_back();
    while (!name.empty() && name.front() == ' ') name.erase(name.begin());
    return name;
  }
  return {};
}

namespace {

constexpr auto kTick = std::chrono::seconds(1);
// Windows counts no descriptors; what one source may hold is still a share of a bound.
constexpr std::size_t kSocketBound = 65536;

// The Windows side of the tunnel core: a wintun adapter (PacketPump's thread takes its packets
// from the ring, since its read event cannot join a socket wait), IP Helper for the address, routes
// and DNS, the filtering platform's permits and blocks, WSAPoll for the sockets, and sockets
// bound to the physical interface (IP_UNICAST_IF) so that they never loop into the adapter.
class WinPlatform final : public core::Platform {
 public:
  WinPlatform(const EngineConfig& config, std::string adapterName, std::wstring library)
      : config_(config), adapterName_(std::move(adapterName)), library_(std::move(library)) {
    WSADATA data;
    // A constructor has no answer to give, so a failure is remembered here and reported by
    // openDevice.
    sockets_ = WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }
  ~WinPlatform() override {
    // Before WSACleanup, since close() still has the wake-up socket to release.
    close();
    if (sockets_) WSACleanup();
  }

  // Asks the loop to end (from another thread).
  void requestStop() {
    // The flag is set before the datagram is sent. The other way round, the loop could wake, find
    // no request and go back to sleep until its next timeout.
    stopRequested_ = true;
    wake();
  }

  // Each step needs the handles of those before it. A failure returns at once and leaves what is
  // open in the members, where close(), run at the latest by the destructor, releases it.
  std::string openDevice() override {
    if (!sockets_) return "the system's sockets are not available";
    if (std::string e = wintun_.load(library_); !e.empty()) return e;
    const auto& f = wintun_.functions();
    const std::wstring name = fromUtf8(adapterName_.empty() ? std::string("Mirel Manager") : adapterName_);
    adapter_ = f.createAdapter(name.c_str(), L"Mirel", &kAdapterGuid);
    if (!adapter_) {
      // Read at once, before another call can overwrite the thread's last error.
      const DWORD code = GetLastError();
      return failed("cannot create the network adapter (global mode needs administrator rights and the wintun driver)", code);
    }
    f.getAdapterLuid(adapter_, &luid_);
    // The adapter's address and MTU are set by LUID, but the route table and the plan know
    // interfaces by index, so both are kept.
    if (DWORD r = ConvertInterfaceLuidToIndex(&luid_, &index_); r != NO_ERROR) return failed("the network adapter has no index", r);
    if (DWORD r = ip_.addAddress(luid_, config_.address, static_cast<std::uint8_t>(prefixLength(config_.netmask)));
        r != NO_ERROR && r != ERROR_OBJECT_ALREADY_EXISTS) {
      return failed("cannot set the adapter's address", r);
    }
    if (DWORD r = ip_.setMtuAndMetric(luid_, static_cast<ULONG>(config_.mtu), kAdapterMetric); r != NO_ERROR) {
      return failed("cannot set the adapter's MTU", r);
    }
    session_ = f.startSession(adapter_, kRingCapacity);
    if (!session_) return failed("cannot start a session on the adapter", GetLastError());

    // The way out before the routes: the physical interface the engine's sockets are bound to.
    plan_ = planRoutes(currentRoutes(), index_, bypassAddresses());
    if (!plan_.error.empty()) return plan_.error;
    physicalInterface_ = plan_.physicalInterface;

    // The wake-up socket: a datagram to itself ends the loop's wait.
    wake_ = net::openSocket(SOCK_DGRAM);
    // Port 0 lets the system choose a free one; getsockname then writes the real port into the
    // same structure, which becomes the address wake() sends to.
    sockaddr_in loop = net::address(0x7F000001, 0);
    int length = sizeof(loop);
    if (!wake_.valid() || bind(wake_.get(), reinterpret_cast<sockaddr*>(&loop), sizeof(loop)) != 0 ||
        getsockname(wake_.get(), reinterpret_cast<sockaddr*>(&loop), &length) != 0) {
      return "cannot open the engine's wake-up socket";
    }
    wakeAddress_ = loop;
    entries_.clear();
    watches_.clear();
    // Position 0 belongs to the wake-up socket, marked by a null watch. It is not in where_, so
    // forget() can neither remove nor move it.
    entries_.push_back(entry(wake_.get(), POLLRDNORM));
    watches_.push_back(nullptr);
    nextTick_ = std::chrono::steady_clock::now() + kTick;

    // The new address may take a moment before it can be bound.
    for (int attempt = 0; attempt < 40 && !bindable(); ++attempt) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    pump_ = std::make_unique<PacketPump>(f, session_, [this] { wake(); });
    if (!pump_->start()) return "cannot wait for the adapter's packets";
    return {};
  }

  std::string addRoutes(std::uint16_t listenerPort) override {
    // The filters stand before the first route changes, so a refusal here leaves the machine's
    // routing as it was.
    if (std::string e = ip_.addFilters(luid_, config_.address, listenerPort, filters_); !e.empty()) return e;
    // Routes last: until now the machine's traffic was untouched. A killed run's host routes
    // go first.
    for (const PlannedRoute& stale : plan_.remove) ip_.deleteRoute(forwardRow(stale));
    std::vector<PlannedRoute> added;
    unsigned long code = 0;
    const int failedAt = addAll(
        plan_.add, ERROR_OBJECT_ALREADY_EXISTS,
        [this](const PlannedRoute& r) -> unsigned long {
          const DWORD result = ip_.addRoute(forwardRow(r));
          // An equal route through our own adapter is ours all the same (it goes with the adapter).
          return result == ERROR_OBJECT_ALREADY_EXISTS && r.interfaceIndex == index_ ? 0 : result;
        },
        [this](const PlannedRoute& r) { ip_.deleteRoute(forwardRow(r)); }, added, code);
    if (failedAt >= 0) return failed("cannot add the tunnel's routes", static_cast<DWORD>(code));
    // Kept as complete rows, so that close() can delete exactly what was added.
    for (const PlannedRoute& r : added) addedRoutes_.push_back(forwardRow(r));
    // IPv6 enters the adapter too, where it is refused: nothing leaks around the line. A
    // machine without IPv6 on the adapter has none to leak.
    if (ip_.hasIpv6(luid_)) {
      // Two routes, ::/1 and 8000::/1, together cover all of IPv6. Each is more specific than a
      // default route ::/0, so they win over it without replacing it.
      for (const std::uint8_t first : {std::uint8_t{0x00}, std::uint8_t{0x80}}) {
        MIB_IPFORWARD_ROW2 row;
        ip_.initRoute(row);
        row.InterfaceLuid = luid_;
        row.DestinationPrefix.Prefix.Ipv6.sin6_family = AF_INET6;
        row.DestinationPrefix.Prefix.Ipv6.sin6_addr.s6_addr[0] = first;
        row.DestinationPrefix.PrefixLength = 1;
        row.NextHop.Ipv6.sin6_family = AF_INET6;
        row.Metric = 0;
        row.Protocol = static_cast<NL_ROUTE_PROTOCOL>(MIB_IPPROTO_NETMGMT);
        if (DWORD r = ip_.addRoute(row); r != NO_ERROR) return failed("cannot add the tunnel's IPv6 routes", r);
        // Recorded one by one: if the second route fails, close() still removes the first.
        addedRoutes_.push_back(row);
      }
    }
    if (std::string e = setDns(); !e.empty()) return e;
    // A change of the machine's default route moves the engine's sockets with it.
    NotifyRouteChange2(AF_INET, &WinPlatform::routesChanged, this, FALSE, &notification_);
    return {};
  }

  // Takes things down roughly in reverse order. Handles and lists are cleared as they go, so it
  // also works after a half-finished openDevice, and the destructor's second call finds nothing
  // left to release.
  void close() override {
    if (notification_) {
      // First of all, as the callback holds a bare pointer to this object.
      CancelMibChangeNotify2(notification_);
      notification_ = nullptr;
    }
    ip_.clearDns(dnsUndo_);
    dnsUndo_.clear();
    // Our routes through the physical interface outlive the adapter: remove them by hand.
    for (auto it = addedRoutes_.rbegin(); it != addedRoutes_.rend(); ++it) ip_.deleteRoute(*it);
    addedRoutes_.clear();
    pump_.reset();  // its thread ends before the session does
    // The filters hold until the tunnel's routes are gone.
    ip_.removeFilters(filters_);
    filters_ = nullptr;
    const auto& f = wintun_.functions();
    // If the library did not load, both handles are null and neither function is called. The
    // session has to end before its adapter is closed.
    if (session_) f.endSession(session_);
    session_ = nullptr;
    // Closing an adapter this process created removes it, and with it its address and routes.
    if (adapter_) f.closeAdapter(adapter_);
    adapter_ = nullptr;
    entries_.clear();
    watches_.clear();
    wake_.reset();
  }

  // The adapter carries bare IP packets without a link header, so a frame and a packet are the
  // same bytes and writeFrame can pass its data straight on.
  [[nodiscard]] std::size_t frameHeader() const override { return 0; }

  long readPacket(std::uint8_t* buffer, std::size_t size, core::Frame& frame) override {
    frame = core::Frame{};
    return pump_ ? pump_->take(buffer, size) : -1;
  }

  void writeFrame(const std::uint8_t* frame, std::size_t size) override { writePacket(frame, size); }
  void writePacket(const std::uint8_t* data, std::size_t size) override {
    if (pump_) pump_->send(data, size);
  }

  // Reads the interface index at each call, so a socket opened after a route change uses the new
  // way out. Index 12 is passed as 0x0C000000 on a little-endian machine.
  net::Socket outboundSocket(int type) override {
    net::Socket s = net::openSocket(type);
    // The interface index in network order, as the option wants it for IPv4.
    const DWORD index = htonl(physicalInterface_.load());
    if (s.valid() &&
        setsockopt(s.get(), IPPROTO_IP, IP_UNICAST_IF, reinterpret_cast<const char*>(&index), sizeof(index)) != 0) {
      // A socket that cannot be tied to the physical interface is dropped: its traffic could
      // follow the tunnel's routes back into the adapter.
      s.reset();
    }
    return s;
  }

  // The device has no socket to poll, so its watch stays outside the lists and wait() asks the
  // pump instead.
  void watchDevice(core::Watch* w) override { deviceWatch_ = w; }
  void watch(net::Handle s, core::Watch* w, std::uint32_t events) override {
    // Taken before the push, the size is the position the new entry will get. where_ holds one
    // position per handle, so a handle must be forgotten before it is watched again.
    where_[s] = entries_.size();
    entries_.push_back(entry(s, pollEvents(events)));
    watches_.push_back(w);
  }
  void change(net::Handle s, core::Watch* w, std::uint32_t events) override {
    const auto found = where_.find(s);
    if (found == where_.end()) return;
    entries_[found->second].events = pollEvents(events);
    watches_[found->second] = w;
  }
  // Fills the gap with the last entry instead of shifting the rest. With positions 0 to 4,
  // forgetting the one at 2 moves 4 there and corrects its place in where_; the order of entries
  // therefore means nothing.
  void forget(net::Handle s) override {
    const auto found = where_.find(s);
    if (found == where_.end()) return;
    const std::size_t at = found->second;
    where_.erase(found);
    const std::size_t last = entries_.size() - 1;
    if (at != last) {
      entries_[at] = entries_[last];
      watches_[at] = watches_[last];
      where_[entries_[at].fd] = at;
    }
    entries_.pop_back();
    watches_.pop_back();
  }

  void wait(std::vector<core::Event>& out, core::Woken& woken) override {
    const auto now = std::chrono::steady_clock::now();
    // The cast cuts off fractions, so 0.4 ms left would become 0 and the loop would spin until the
    // tick; adding 1 makes it sleep past the deadline. An overdue tick also gives 1.
    int timeout = static_cast<int>(
        std::max<long long>(0, std::chrono::duration_cast<std::chrono::milliseconds>(nextTick_ - now).count()) + 1);
    // Packets already in the ring send no datagram to wait for, so the sockets are only glanced
    // at.
    if (packetsWaiting()) timeout = 0;
    if (!stopRequested_) {
      const int n = WSAPoll(entries_.data(), static_cast<ULONG>(entries_.size()), timeout);
      // A failed poll ends the loop rather than being tried again without pause.
      if (n < 0) woken.stop = true;
      for (std::size_t i = 0; n > 0 && i < entries_.size(); ++i) {
        const SHORT r = entries_[i].revents;
        if (r == 0) continue;
        if (!watches_[i]) {
          char bytes[64];
          // Empties the socket, so that many wake-ups cost one round. This relies on the socket
          // being non-blocking: recv must return once nothing is left.
          while (recv(wake_.get(), bytes, sizeof(bytes), 0) > 0) {
          }
          continue;
        }
        std::uint32_t events = 0;
        if (r & (POLLRDNORM | POLLRDBAND)) events |= core::kReadable;
        if (r & POLLWRNORM) events |= core::kWritable;
        if (r & (POLLERR | POLLNVAL)) events |= core::kFailed;
        if (r & POLLHUP) events |= core::kHangUp;
        out.push_back({watches_[i], events});
      }
    }
    // Tested again because the request may have come during the poll.
    if (stopRequested_) woken.stop = true;
    // Reported in each round while packets remain, so the core need not take them all at once.
    if (deviceWatch_ && packetsWaiting()) out.push_back({deviceWatch_, core::kReadable});
    if (std::chrono::steady_clock::now() >= nextTick_) {
      woken.tick = true;
      // Counted from now, not from the missed deadline: a loop held up for five seconds gets one
      // tick, not five.
      nextTick_ = std::chrono::steady_clock::now() + kTick;
    }
  }

  relay::Step pump(core::RelayEnds& c, core::Readable readable) override { return core::Streams::pump(c, readable); }
  void release(core::RelayEnds&) override {}

  // Every program of this machine shows the adapter's address: one source.
  std::uint32_t ownerOf(int, Ipv4 local, std::uint16_t, Ipv4, std::uint16_t) override {
    return 0x80000000u | (local & 0x7FFFFFFFu);
  }
  [[nodiscard]] std::size_t descriptorLimit() const override { return kSocketBound; }

  // No value means the table could not be read, which differs from an empty list. Each entry pairs
  // the interface's own address, not masked down to its network, with its mask.
  std::optional<std::vector<Ipv4Network>> localNetworks() override {
    ULONG size = 0;
    if (GetIpAddrTable(nullptr, &size, FALSE) != ERROR_INSUFFICIENT_BUFFER || size == 0) return std::nullopt;
    std::vector<unsigned char> buffer(size);
    auto* table = reinterpret_cast<MIB_IPADDRTABLE*>(buffer.data());
    if (GetIpAddrTable(table, &size, FALSE) != NO_ERROR) return std::nullopt;
    std::vector<Ipv4Network> networks;
    for (DWORD i = 0; i < table->dwNumEntries; ++i) {
      networks.push_back({ntohl(table->table[i].dwAddr), ntohl(table->table[i].dwMask)});
    }
    return networks;
  }

 private:
  static WSAPOLLFD entry(SOCKET s, SHORT events) {
    WSAPOLLFD e{};
    e.fd = s;
    e.events = events;
    return e;
  }
  // Only readiness is asked for: WSAPoll reports errors and hang-ups unasked and rejects a request
  // that names them.
  static SHORT pollEvents(std::uint32_t events) {
    return static_cast<SHORT>(((events & core::kReadable) ? POLLRDNORM : 0) | ((events & core::kWritable) ? POLLWRNORM : 0));
  }

  // May be called from any thread once openDevice has set the address. The result of the send is
  // ignored: if the socket's buffer is full, earlier datagrams are already there to end the wait.
  void wake() {
    if (!wake_.valid()) return;
    const char byte = 1;
    sendto(wake_.get(), &byte, 1, 0, reinterpret_cast<const sockaddr*>(&wakeAddress_), sizeof(wakeAddress_));
  }

  bool packetsWaiting() { return pump_ && pump_->waiting(); }

  // Tries the adapter's address with a throwaway socket. openDevice asks up to 40 times, 50 ms
  // apart, so it waits about 2 seconds at most and then goes on either way.
  bool bindable() const {
    net::Socket probe = net::openSocket(SOCK_STREAM);
    sockaddr_in at = net::address(config_.address, 0);
    return probe.valid() && bind(probe.get(), reinterpret_cast<const sockaddr*>(&at), sizeof(at)) == 0;
  }

  // Builds the same row for adding and for deleting, so a deletion names the route that was added.
  // Routes into the adapter get metric 0; those through another interface are the host routes that
  // keep the proxies' own traffic outside the tunnel.
  MIB_IPFORWARD_ROW2 forwardRow(const PlannedRoute& planned) const {
    MIB_IPFORWARD_ROW2 row;
    ip_.initRoute(row);
    if (planned.interfaceIndex == index_) {
      row.InterfaceLuid = luid_;
      row.Metric = 0;
    } else {
      row.InterfaceIndex = planned.interfaceIndex;
      row.Metric = kHostRouteMetric;
    }
    row.DestinationPrefix.Prefix = inet4(planned.destination);
    row.DestinationPrefix.PrefixLength = static_cast<UINT8>(planned.prefixLength);
    row.NextHop = inet4(planned.nextHop);
    row.Protocol = static_cast<NL_ROUTE_PROTOCOL>(MIB_IPPROTO_NETMGMT);
    return row;
  }

  // The SOCKS servers, which must stay reachable outside the tunnel. Their addresses have to be
  // resolved by now.
  std::vector<Ipv4> bypassAddresses() const {
    std::vector<Ipv4> hosts;
    for (const auto& out : config_.outbounds) {
      if (out.kind == Outbound::Kind::socks) hosts.push_back(out.address);
    }
    return hosts;
  }

  // Runs on a system thread, so it works on a plan of its own and writes nothing but the atomic
  // index. When no way out is found, as while a network is changing, the last one stays.
  static void WINAPI routesChanged(void* context, MIB_IPFORWARD_ROW2*, MIB_NOTIFICATION_TYPE) {
    auto* self = static_cast<WinPlatform*>(context);
    const RoutePlan plan = planRoutes(currentRoutes(), self->index_, {});
    if (plan.error.empty()) self->physicalInterface_ = plan.physicalInterface;
  }

  std::string setDns() {
    if (config_.dnsServers.empty()) return {};
    std::wstring servers;
    for (const Ipv4 server : config_.dnsServers) {
      if (!servers.empty()) servers += L',';
      servers += fromUtf8(formatIpv4(server));
    }
    return ip_.setDns(luid_, servers, dnsUndo_);
  }

  const AdapterIpHelper& ip_ = adapterIpHelper();
  // Refers to the owner's copy, which must outlive this object.
  const EngineConfig& config_;
  std::string adapterName_;
  std::wstring library_;
  bool sockets_ = false;
  WintunLibrary wintun_;
  WintunAdapter adapter_ = nullptr;
  WintunSession session_ = nullptr;
  NET_LUID luid_{};
  NET_IFINDEX index_ = 0;
  HANDLE notification_ = nullptr;
  HANDLE filters_ = nullptr;
  RoutePlan plan_;
  // Written by the route callback's thread and read when a socket is opened, hence atomic.
  std::atomic<std::uint32_t> physicalInterface_{0};
  std::vector<MIB_IPFORWARD_ROW2> addedRoutes_;
  std::wstring dnsUndo_;
  net::Socket wake_;
  sockaddr_in wakeAddress_{};
  std::atomic<bool> stopRequested_{false};
  std::vector<WSAPOLLFD> entries_;
  std::vector<core::Watch*> watches_;  // beside entries_; nullptr: the wake-up socket
  std::map<SOCKET, std::size_t> where_;
  core::Watch* deviceWatch_ = nullptr;
  std::chrono::steady_clock::time_point nextTick_;
  std::unique_ptr<PacketPump> pump_;
};

}  // namespace

// Owns the configuration, platform, core and loop thread. The core refers to the platform, and
// both are given the configuration, so they are destroyed in the order core, platform,
// configuration.
class Tunnel::Impl {
 public:
  Impl(EngineConfig config, std::string adapterName, LogSink log)
      : config_(std::move(config)), adapterName_(std::move(adapterName)), log_(std::move(log)) {}
  ~Impl() { stop(); }

  std::string start(const std::wstring& library) {
    stop();
    platform_ = std::make_unique<WinPlatform>(config_, adapterName_, library);
    core_ = std::make_unique<core::TunnelCore>(config_, *platform_, log_);
    // After a failure both objects go, so a non-null core_ means that the loop was started, which
    // is what stop() tests.
    if (std::string e = core_->start(); !e.empty()) {
      core_.reset();
      platform_.reset();
      return e;
    }
    loop_ = std::thread([this] { (void)core_->run(); });
    return {};
  }

  // Does nothing when not running, so it can be repeated. The loop is joined before the core is
  // stopped, so the two never use it at once. It must not be called on the loop's own thread,
  // which cannot join itself.
  void stop() {
    if (!core_) return;
    platform_->requestStop();
    if (loop_.joinable()) loop_.join();
    core_->stop();
    core_.reset();
    platform_.reset();
  }

 private:
  EngineConfig config_;
  std::string adapterName_;
  LogSink log_;
  std::unique_ptr<WinPlatform> platform_;
  std::unique_ptr<core::TunnelCore> core_;
  std::thread loop_;
};

Tunnel::Tunnel(EngineConfig config, std::string adapterName, LogSink log)
    : impl_(std::make_unique<Impl>(std::move(config), std::move(adapterName), std::move(log))) {}
// Defined here, where Impl is complete, as unique_ptr needs the full type to delete it.
Tunnel::~Tunnel() = default;
std::string Tunnel::start(const std::wstring& library) { return impl_->start(library); }
void Tunnel::stop() { impl_->stop(); }

}  // namespace orvo_engine::win
