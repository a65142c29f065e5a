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

#include "tunnel_config.h"
#include "win/ip_helper.h"
#include "win/packet_pump.h"
#include "win/packet_router.h"
#include "win/relay.h"
#include "win/route_plan.h"
#include "win/wintun_library.h"

namespace orvo_engine::win {
namespace {

// The adapter keeps one identity across runs, so the system sees the same network each time
// instead of a new one per start.
constexpr GUID kAdapterGuid = {0x5c1a7e0d, 0x3f5e, 0x4b6a, {0x9d, 0x3c, 0x6e, 0x2f, 0x1a, 0x8b, 0x4c, 0x71}};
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
  if (GetIpForwardTable2(AF_INET, &table) != NO_ERROR || !table) return rows;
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
    out.metric = r.Metric + metric->second;
    out.routeMetric = r.Metric;
    rows.push_back(out);
  }
  FreeMibTable(table);
  return rows;
}

}  // namespace

bool isLocalAddress(Ipv4 address) {
  if ((address >> 24) == 127 || address == 0) return true;
  ULONG size = 0;
  if (GetIpAddrTable(nullptr, &size, FALSE) != ERROR_INSUFFICIENT_BUFFER || size == 0) return false;
  std::vector<unsigned char> buffer(size);
  auto* table = reinterpret_cast<MIB_IPADDRTABLE*>(buffer.data());
  if (GetIpAddrTable(table, &size, FALSE) != NO_ERROR) return false;
  for (DWORD i = 0; i < table->dwNumEntries; ++i) {
    if (ntohl(table->table[i].dwAddr) == address) return true;
  }
  return false;
}

std::string resolveOutbounds(EngineConfig& config) {
  WSADATA data;
  if (WSAStartup(MAKEWORD(2, 2), &data) != 0) return "the system's sockets are not available";
  std::string error;
  for (auto& out : config.outbounds) {
    if (out.kind != Outbound::Kind::socks || out.address != 0) continue;
    addrinfo hints{};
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
  for (const auto& out : config.outbounds) {
    if (error.empty() && out.kind == Outbound::Kind::socks && isLocalAddress(out.address)) {
      error = "the line's server is on this machine: its own traffic would loop through the tunnel";
    }
  }
  WSACleanup();
  return error;
}

std::string startFromText(const std::string& text, std::unique_ptr<Tunnel>& tunnel, const std::wstring& library) {
  tunnel.reset();
  const auto parsed = orvo_plugin::parseTunnelFile(text);
  if (!parsed.file) return "bad configuration: " + parsed.error;
  std::string error;
  auto config = engineConfigFrom(*parsed.file, error);
  if (!config) return "bad configuration: " + error;
  if (error = resolveOutbounds(*config); !error.empty()) return error;
  auto started = std::make_unique<Tunnel>(std::move(*config), adapterNameFrom(*parsed.file));
  if (error = started->start(library); !error.empty()) return error;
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

class Tunnel::Impl {
 public:
  Impl(EngineConfig config, std::string adapterName)
      : config_(std::move(config)), adapterName_(std::move(adapterName)),
        router_(config_.address, config_.netmask, config_.peer) {
    WSADATA data;
    sockets_ = WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }
  ~Impl() {
    stop();
    if (sockets_) WSACleanup();
  }

  std::string start(const std::wstring& library) {
    std::string error = setUp(library);
    if (!error.empty()) stop();
    return error;
  }

  void stop() {
    if (notification_) {
      CancelMibChangeNotify2(notification_);
      notification_ = nullptr;
    }
    clearDns();
    // Our routes through the physical interface outlive the adapter: remove them by hand.
    for (auto it = addedRoutes_.rbegin(); it != addedRoutes_.rend(); ++it) ip_.deleteRoute(*it);
    addedRoutes_.clear();
    if (relay_) relay_->stop();
    if (relayThread_.joinable()) relayThread_.join();
    relay_.reset();
    pump_.reset();
    // The filters hold until the tunnel's routes are gone.
    ip_.removeFilters(filters_);
    filters_ = nullptr;
    const auto& f = wintun_.functions();
    if (session_) f.endSession(session_);
    session_ = nullptr;
    // Closing an adapter this process created removes it, and with it its address and routes.
    if (adapter_) f.closeAdapter(adapter_);
    adapter_ = nullptr;
  }

 private:
  std::string setUp(const std::wstring& library) {
    if (!sockets_) return "the system's sockets are not available";
    if (std::string e = wintun_.load(library); !e.empty()) return e;
    const auto& f = wintun_.functions();
    const std::wstring name = fromUtf8(adapterName_.empty() ? std::string("Mirel Manager") : adapterName_);
    adapter_ = f.createAdapter(name.c_str(), L"Mirel", &kAdapterGuid);
    if (!adapter_) {
      const DWORD code = GetLastError();
      return failed("cannot create the network adapter (global mode needs administrator rights and the wintun driver)", code);
    }
    f.getAdapterLuid(adapter_, &luid_);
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
    RoutePlan plan = planRoutes(currentRoutes(), index_, bypassAddresses());
    if (!plan.error.empty()) return plan.error;
    physicalInterface_ = plan.physicalInterface;

    RelayHooks hooks;
    hooks.accepted = [this](Ipv4 from, std::uint16_t port) { return router_.accepted(from, port, PacketRouter::Clock::now()); };
    hooks.released = [this](std::uint16_t port) { router_.released(port); };
    hooks.prepareOutbound = [this](SocketHandle s) { return keepOffAdapter(s); };
    hooks.tick = [this] { router_.expire(PacketRouter::Clock::now()); };
    relay_ = std::make_unique<Relay>(config_, std::move(hooks));
    // The new address may take a moment before it can be bound.
    std::string listening;
    for (int attempt = 0; attempt < 40; ++attempt) {
      listening = relay_->listen(config_.address);
      if (listening.empty()) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    if (!listening.empty()) return listening;
    router_.setListenerPort(relay_->port());
    if (std::string e = ip_.addFilters(luid_, config_.address, relay_->port(), filters_); !e.empty()) return e;
    relayThread_ = std::thread([this] { relay_->run(); });
    pump_ = std::make_unique<PacketPump>(f, session_, router_);
    if (!pump_->start()) return "cannot wait for the adapter's packets";

    // Routes last: until now the machine's traffic was untouched. A killed run's host routes
    // go first.
    for (const PlannedRoute& stale : plan.remove) {
      ip_.deleteRoute(forwardRow(stale));
    }
    std::vector<PlannedRoute> added;
    unsigned long code = 0;
    const int failedAt = addAll(
        plan.add, ERROR_OBJECT_ALREADY_EXISTS,
        [this](const PlannedRoute& r) -> unsigned long {
          const DWORD result = ip_.addRoute(forwardRow(r));
          // An equal route through our own adapter is ours all the same (it goes with the adapter).
          return result == ERROR_OBJECT_ALREADY_EXISTS && r.interfaceIndex == index_ ? 0 : result;
        },
        [this](const PlannedRoute& r) { ip_.deleteRoute(forwardRow(r)); },
        added, code);
    if (failedAt >= 0) return failed("cannot add the tunnel's routes", static_cast<DWORD>(code));
    for (const PlannedRoute& r : added) addedRoutes_.push_back(forwardRow(r));
    // IPv6 enters the adapter too, where it is refused: nothing leaks around the line. A
    // machine without IPv6 on the adapter has none to leak.
    if (ip_.hasIpv6(luid_)) {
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
        addedRoutes_.push_back(row);
      }
    }
    if (std::string e = setDns(); !e.empty()) return e;
    // A change of the machine's default route moves the engine's sockets with it.
    NotifyRouteChange2(AF_INET, &Impl::routesChanged, this, FALSE, &notification_);
    return {};
  }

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

  std::vector<Ipv4> bypassAddresses() const {
    std::vector<Ipv4> hosts;
    for (const auto& out : config_.outbounds) {
      if (out.kind == Outbound::Kind::socks) hosts.push_back(out.address);
    }
    return hosts;
  }

  bool keepOffAdapter(SocketHandle s) const {
    // The interface index in network order, as the option wants it for IPv4.
    const DWORD index = htonl(physicalInterface_.load());
    return setsockopt(s, IPPROTO_IP, IP_UNICAST_IF, reinterpret_cast<const char*>(&index), sizeof(index)) == 0;
  }

  static void WINAPI routesChanged(void* context, MIB_IPFORWARD_ROW2*, MIB_NOTIFICATION_TYPE) {
    auto* self = static_cast<Impl*>(context);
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

  void clearDns() {
    ip_.clearDns(dnsUndo_);
    dnsUndo_.clear();
  }

  const AdapterIpHelper& ip_ = adapterIpHelper();
  EngineConfig config_;
  std::string adapterName_;
  bool sockets_ = false;
  WintunLibrary wintun_;
  WintunAdapter adapter_ = nullptr;
  WintunSession session_ = nullptr;
  NET_LUID luid_{};
  NET_IFINDEX index_ = 0;
  HANDLE notification_ = nullptr;
  HANDLE filters_ = nullptr;
  std::atomic<std::uint32_t> physicalInterface_{0};
  std::vector<MIB_IPFORWARD_ROW2> addedRoutes_;
  std::wstring dnsUndo_;
  PacketRouter router_;
  std::unique_ptr<Relay> relay_;
  std::thread relayThread_;
  std::unique_ptr<PacketPump> pump_;
};

Tunnel::Tunnel(EngineConfig config, std::string adapterName)
    : impl_(std::make_unique<Impl>(std::move(config), std::move(adapterName))) {}
Tunnel::~Tunnel() = default;
std::string Tunnel::start(const std::wstring& library) { return impl_->start(library); }
void Tunnel::stop() { impl_->stop(); }

}  // namespace orvo_engine::win
