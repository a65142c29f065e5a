// The adapter's IP Helper table for the end-to-end test under Wine, which implements none of
// those calls (the build of the tunnel service that links this file is the test's only): each
// request is written as one line to the file ORVO_IPHELPER_LOG names and succeeds; the test
// script applies the recorded address, routes and DNS server to its namespace itself, so the
// data path runs on what the engine asked for.
//   address <a.b.c.d>/<prefix>     mtu <n> metric <n>
//   route add|delete <prefix>/<length> adapter|via <next hop> interface <index>
//   dns <servers>                  dns cleared
//   filters permit <relay address>:<port>, block dns and ipv6 outside the adapter
//   filters removed
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>

#include "win/ip_helper.h"

namespace orvo_engine::win {
namespace {

std::mutex logMutex;

void record(const std::string& line) {
  char path[1024];
  const DWORD n = GetEnvironmentVariableA("ORVO_IPHELPER_LOG", path, sizeof(path));
  if (n == 0 || n >= sizeof(path)) return;
  std::lock_guard lock(logMutex);
  if (FILE* f = std::fopen(path, "ab")) {
    std::fprintf(f, "%s\n", line.c_str());
    std::fclose(f);
  }
}

std::string dotted(std::uint32_t a) {
  char text[16];
  std::snprintf(text, sizeof(text), "%u.%u.%u.%u", a >> 24, (a >> 16) & 255, (a >> 8) & 255, a & 255);
  return text;
}

std::string routeText(const char* verb, const MIB_IPFORWARD_ROW2& row) {
  std::string text = std::string("route ") + verb + " ";
  if (row.DestinationPrefix.Prefix.si_family == AF_INET6) {
    // The tunnel's IPv6 routes are halves of the space: only the first byte is set.
    const unsigned first = row.DestinationPrefix.Prefix.Ipv6.sin6_addr.s6_addr[0];
    char prefix[16];
    std::snprintf(prefix, sizeof(prefix), first ? "%x::" : "::", first << 8);
    text += prefix;
  } else {
    text += dotted(ntohl(row.DestinationPrefix.Prefix.Ipv4.sin_addr.s_addr));
  }
  text += "/" + std::to_string(row.DestinationPrefix.PrefixLength);
  if (row.InterfaceLuid.Value != 0) return text + " adapter";
  return text + " via " + dotted(ntohl(row.NextHop.Ipv4.sin_addr.s_addr)) + " interface " +
         std::to_string(row.InterfaceIndex);
}

DWORD addAddress(const NET_LUID&, std::uint32_t address, std::uint8_t prefixLength) {
  record("address " + dotted(address) + "/" + std::to_string(prefixLength));
  return NO_ERROR;
}
DWORD setMtuAndMetric(const NET_LUID&, ULONG mtu, ULONG metric) {
  record("mtu " + std::to_string(mtu) + " metric " + std::to_string(metric));
  return NO_ERROR;
}
bool hasIpv6(const NET_LUID&) { return true; }
// Wine keeps no interface metrics: the routes' own metrics decide.
ULONG interfaceMetric(NET_IFINDEX) { return 0; }
void initRoute(MIB_IPFORWARD_ROW2& row) {
  std::memset(&row, 0, sizeof(row));
  row.ValidLifetime = 0xffffffff;
  row.PreferredLifetime = 0xffffffff;
}
DWORD addRoute(const MIB_IPFORWARD_ROW2& row) {
  record(routeText("add", row));
  return NO_ERROR;
}
DWORD deleteRoute(const MIB_IPFORWARD_ROW2& row) {
  record(routeText("delete", row));
  return NO_ERROR;
}
std::string setDns(const NET_LUID&, const std::wstring& servers, std::wstring& undo) {
  record("dns " + std::string(servers.begin(), servers.end()));
  undo = L"recorded";
  return {};
}
void clearDns(const std::wstring& undo) {
  if (!undo.empty()) record("dns cleared");
}

std::string addFilters(const NET_LUID&, std::uint32_t relayAddress, std::uint16_t relayPort, HANDLE& filters) {
  record("filters permit " + dotted(relayAddress) + ":" + std::to_string(relayPort) +
         ", block dns and ipv6 outside the adapter");
  static int recorded;
  filters = &recorded;
  return {};
}
void removeFilters(HANDLE filters) {
  if (filters) record("filters removed");
}

constexpr AdapterIpHelper kRecorder{addAddress, setMtuAndMetric, hasIpv6, interfaceMetric, initRoute, addRoute,
                                    deleteRoute, setDns,          clearDns, addFilters,     removeFilters};

}  // namespace

const AdapterIpHelper& adapterIpHelper() { return kRecorder; }

}  // namespace orvo_engine::win
