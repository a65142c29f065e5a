// The adapter's IP Helper table for the end-to-end test under Wine, which implements none of
// those calls (the build of the tunnel service that links this file is the test's only): each
// request is written as one line to a file and succeeds; the test script applies the recorded
// address, routes and DNS server to its namespace itself, so the data path runs on what the
// engine asked for. The file is named by "ip_helper_recorder.conf" beside the service's program
// (Wine's service manager starts it without the test's environment):
//   log = <path of the file to append to>
// Without that setting, or when the line cannot be written, a request fails.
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
// after ip_helper.h: winsock2.h must come before windows.h
#include "settings_beside_module.h"

namespace orvo_engine::win {
namespace {

std::mutex logMutex;

// Where a request is written: read at each request, as the test may rewrite the settings
// while the service runs. Empty, with the reason in `why` (and beside the settings), when refused.
std::string logPath(std::string& why) {
  const auto settings =
      orvo_wine_e2e::readSettingsBeside(reinterpret_cast<const void*>(&logPath), L"ip_helper_recorder.conf", {"log"});
  why = settings.error;
  return settings.error.empty() ? settings.values.at("log") : std::string();
}

// "" when written, else why not.
std::string record(const std::string& line) {
  std::string why;
  const std::string path = logPath(why);
  if (path.empty()) return why;
  std::lock_guard lock(logMutex);
  FILE* f = std::fopen(path.c_str(), "ab");
  if (!f) return "cannot open " + path;
  const bool written = std::fprintf(f, "%s\n", line.c_str()) > 0;
  if (std::fclose(f) != 0 || !written) return "cannot write " + path;
  return {};
}

DWORD recorded(const std::string& line) { return record(line).empty() ? NO_ERROR : ERROR_BAD_CONFIGURATION; }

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
  return recorded("address " + dotted(address) + "/" + std::to_string(prefixLength));
}
DWORD setMtuAndMetric(const NET_LUID&, ULONG mtu, ULONG metric) {
  return recorded("mtu " + std::to_string(mtu) + " metric " + std::to_string(metric));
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
  return recorded(routeText("add", row));
}
DWORD deleteRoute(const MIB_IPFORWARD_ROW2& row) {
  return recorded(routeText("delete", row));
}
std::string setDns(const NET_LUID&, const std::wstring& servers, std::wstring& undo) {
  if (std::string e = record("dns " + std::string(servers.begin(), servers.end())); !e.empty()) return e;
  undo = L"recorded";
  return {};
}
void clearDns(const std::wstring& undo) {
  if (!undo.empty()) record("dns cleared");
}

std::string addFilters(const NET_LUID&, std::uint32_t relayAddress, std::uint16_t relayPort, HANDLE& filters) {
  if (std::string e = record("filters permit " + dotted(relayAddress) + ":" + std::to_string(relayPort) +
                             ", block dns and ipv6 outside the adapter");
      !e.empty()) {
    return e;
  }
  static int token;
  filters = &token;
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
