#pragma once
// The IP Helper calls that configure the adapter: its address, MTU and metric, the tunnel's
// routes and DNS on it; and the firewall filters that hold while the tunnel runs. The shipped build makes the system's calls (ip_helper_win.cpp); they
// sit behind one table because Wine implements none of them (nor the filtering platform), so the end-to-end test under
// Wine links a build of the tunnel service whose table records the requests instead, and applies
// them to its namespace itself.
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#include <iphlpapi.h>
#include <netioapi.h>

#include <cstdint>
#include <string>

namespace orvo_engine::win {

struct AdapterIpHelper {
  // The adapter's IPv4 address with its on-link prefix (CreateUnicastIpAddressEntry).
  DWORD (*addAddress)(const NET_LUID& luid, std::uint32_t address, std::uint8_t prefixLength);
  // The adapter's IPv4 MTU and a fixed metric (GetIpInterfaceEntry, SetIpInterfaceEntry).
  DWORD (*setMtuAndMetric)(const NET_LUID& luid, ULONG mtu, ULONG metric);
  // Whether the adapter has IPv6 at all (GetIpInterfaceEntry for AF_INET6).
  bool (*hasIpv6)(const NET_LUID& luid);
  // An interface's IPv4 metric, 0 when unknown (GetIpInterfaceEntry).
  ULONG (*interfaceMetric)(NET_IFINDEX index);
  // A route row with the system's defaults (InitializeIpForwardEntry).
  void (*initRoute)(MIB_IPFORWARD_ROW2& row);
  DWORD (*addRoute)(const MIB_IPFORWARD_ROW2& row);     // CreateIpForwardEntry2
  DWORD (*deleteRoute)(const MIB_IPFORWARD_ROW2& row);  // DeleteIpForwardEntry2
  // The adapter's DNS servers, comma-separated ("" when done, else why not). `undo` receives
  // what clearDns needs to take them away again (empty when the adapter's removal does it).
  std::string (*setDns)(const NET_LUID& luid, const std::wstring& servers, std::wstring& undo);
  void (*clearDns)(const std::wstring& undo);
  // While the tunnel runs (Windows Filtering Platform): the relay's listener is permitted
  // inbound on the adapter's address (the redirected connections arrive as inbound ones on a
  // new, public network), and DNS (port 53) and IPv6 are blocked outside the adapter and
  // loopback. "" when in place, else why not; `filters` receives what removeFilters takes.
  std::string (*addFilters)(const NET_LUID& adapter, std::uint32_t relayAddress, std::uint16_t relayPort,
                            HANDLE& filters);
  // Removes them again (also when the process ends: they live in a dynamic session).
  void (*removeFilters)(HANDLE filters);
};

// The table this build uses.
const AdapterIpHelper& adapterIpHelper();

}  // namespace orvo_engine::win
