// The system's IP Helper calls for the adapter (the shipped build's table).
#include "win/ip_helper.h"

#include <fwpmu.h>

#include <cstdio>
#include <vector>

#include "win/wintun_library.h"

namespace orvo_engine::win {
namespace {

// The per-interface DNS settings, as the IP Helper reference describes them (Windows 10 2004
// and later; looked up at run time, older systems take the registry path).
struct DnsInterfaceSettings {
  // The order and width of these fields are a binary contract with the system function, so none
  // may be moved, resized or dropped. The 64-bit flags field that follows is 8-byte aligned, which
  // leaves four bytes of padding after this one.
  ULONG version;
  // Names the members the call should apply; those without their bit here are ignored, so setDns
  // can leave them zero.
  ULONG64 flags;
  PWSTR domain;
  PWSTR nameServer;
  PWSTR searchList;
  ULONG registrationEnabled;
  ULONG registerAdapterName;
  ULONG enableLlmnr;
  ULONG queryAdapterName;
  PWSTR profileNameServer;
};
constexpr ULONG kDnsSettingsVersion1 = 1;
constexpr ULONG64 kDnsSettingNameServer = 0x0002;
using SetInterfaceDnsSettingsFn = DWORD(WINAPI*)(GUID, const DnsInterfaceSettings*);

std::string failed(const char* what, DWORD code) { return std::string(what) + ": " + systemErrorText(code); }

DWORD addAddress(const NET_LUID& luid, std::uint32_t address, std::uint8_t prefixLength) {
  MIB_UNICASTIPADDRESS_ROW row;
  InitializeUnicastIpAddressEntry(&row);
  row.InterfaceLuid = luid;
  row.Address.Ipv4.sin_family = AF_INET;
  row.Address.Ipv4.sin_addr.s_addr = htonl(address);
  row.OnLinkPrefixLength = prefixLength;
  // Marks the address as already checked for duplicates, so it is usable at once instead of
  // staying tentative for a while.
  row.DadState = IpDadStatePreferred;
  return CreateUnicastIpAddressEntry(&row);
}

DWORD setMtuAndMetric(const NET_LUID& luid, ULONG mtu, ULONG metric) {
  MIB_IPINTERFACE_ROW row;
  InitializeIpInterfaceEntry(&row);
  row.Family = AF_INET;
  row.InterfaceLuid = luid;
  // The set call below writes the whole row, so the current settings are read first and only the
  // intended ones are changed.
  if (DWORD r = GetIpInterfaceEntry(&row); r != NO_ERROR) return r;
  row.NlMtu = mtu;
  // With the automatic metric left on, the system would compute its own value and the one given
  // here would not hold.
  row.UseAutomaticMetric = FALSE;
  row.Metric = metric;
  row.SitePrefixLength = 0;  // must be 0 for IPv4, or the call is refused
  return SetIpInterfaceEntry(&row);
}

// Any failure of the query counts as "no IPv6", not only a missing IPv6 interface.
bool hasIpv6(const NET_LUID& luid) {
  MIB_IPINTERFACE_ROW row;
  InitializeIpInterfaceEntry(&row);
  row.Family = AF_INET6;
  row.InterfaceLuid = luid;
  return GetIpInterfaceEntry(&row) == NO_ERROR;
}

// Finds the interface by index alone; the initializer leaves the row's LUID unset, and a LUID
// would take precedence over the index.
ULONG interfaceMetric(NET_IFINDEX index) {
  MIB_IPINTERFACE_ROW row;
  InitializeIpInterfaceEntry(&row);
  row.Family = AF_INET;
  row.InterfaceIndex = index;
  return GetIpInterfaceEntry(&row) == NO_ERROR ? row.Metric : 0;
}

void initRoute(MIB_IPFORWARD_ROW2& row) { InitializeIpForwardEntry(&row); }
DWORD addRoute(const MIB_IPFORWARD_ROW2& row) { return CreateIpForwardEntry2(&row); }
DWORD deleteRoute(const MIB_IPFORWARD_ROW2& row) { return DeleteIpForwardEntry2(&row); }

// Builds the registry path from the GUID in its braced text form. That form is always 38
// characters, so the 64-byte buffer cannot truncate it. The first two bytes of Data4 make the
// fourth group and the other six the last.
std::wstring interfaceKey(const GUID& g) {
  char text[64];
  std::snprintf(text, sizeof(text), "{%08lX-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}",
                static_cast<unsigned long>(g.Data1), g.Data2, g.Data3, g.Data4[0], g.Data4[1], g.Data4[2], g.Data4[3],
                g.Data4[4], g.Data4[5], g.Data4[6], g.Data4[7]);
  return L"SYSTEM\\CurrentControlSet\\Services\\Tcpip\\Parameters\\Interfaces\\" + fromUtf8(text);
}

// Tries the system function first and falls back to the registry only where that function does not
// exist; a failing call is reported, not retried the other way. `undo` is written only after a
// successful registry write, so the caller should pass it in empty.
std::string setDns(const NET_LUID& luid, const std::wstring& servers, std::wstring& undo) {
  GUID guid{};
  if (DWORD r = ConvertInterfaceLuidToGuid(&luid, &guid); r != NO_ERROR) return failed("the adapter has no identity", r);
  // Takes no reference on the library, so there is nothing to free. A null result simply leads to
  // the registry path.
  HMODULE iphlpapi = GetModuleHandleW(L"iphlpapi.dll");
  const auto setSettings = iphlpapi ? reinterpret_cast<SetInterfaceDnsSettingsFn>(
                                          reinterpret_cast<void*>(GetProcAddress(iphlpapi, "SetInterfaceDnsSettings")))
                                    : nullptr;
  // A copy, because the settings structure wants a pointer to writable text.
  std::wstring text = servers;
  if (setSettings) {
    DnsInterfaceSettings settings{};
    settings.version = kDnsSettingsVersion1;
    settings.flags = kDnsSettingNameServer;
    settings.nameServer = text.data();
    if (DWORD r = setSettings(guid, &settings); r != NO_ERROR) return failed("cannot set DNS on the adapter", r);
    return {};
  }
  // Older systems: the interface's NameServer value, which the DNS client reads.
  const std::wstring keyName = interfaceKey(guid);
  HKEY key = nullptr;
  if (LSTATUS r = RegOpenKeyExW(HKEY_LOCAL_MACHINE, keyName.c_str(), 0, KEY_SET_VALUE, &key); r != ERROR_SUCCESS) {
    return failed("cannot set DNS on the adapter", static_cast<DWORD>(r));
  }
  const LSTATUS r = RegSetValueExW(key, L"NameServer", 0, REG_SZ, reinterpret_cast<const BYTE*>(text.c_str()),
                                   static_cast<DWORD>((text.size() + 1) * sizeof(wchar_t)));
  RegCloseKey(key);
  if (r != ERROR_SUCCESS) return failed("cannot set DNS on the adapter", static_cast<DWORD>(r));
  undo = keyName;
  return {};
}

// Acts only on a key that setDns recorded, so it does nothing after the system function was used.
// Failures go unreported.
void clearDns(const std::wstring& undo) {
  if (undo.empty()) return;
  HKEY key = nullptr;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, undo.c_str(), 0, KEY_SET_VALUE, &key) == ERROR_SUCCESS) {
    const wchar_t empty[] = L"";
    RegSetValueExW(key, L"NameServer", 0, REG_SZ, reinterpret_cast<const BYTE*>(empty), sizeof(empty));
    RegCloseKey(key);
  }
}

// The filtering platform's layer and condition identifiers (as its reference gives them; the
// toolchain's headers lack them).
constexpr GUID kLayerConnectV4 = {0xc38d57d1, 0x05a7, 0x4c33, {0x90, 0x4f, 0x7f, 0xbc, 0xee, 0xe6, 0x0e, 0x82}};
constexpr GUID kLayerConnectV6 = {0x4a72393b, 0x319f, 0x44bc, {0x84, 0xc3, 0xba, 0x54, 0xdc, 0xb3, 0xb6, 0xb4}};
constexpr GUID kLayerAcceptV4 = {0xe1cd9fe7, 0xf4b5, 0x4273, {0x96, 0xc0, 0x59, 0x2e, 0x48, 0x7b, 0x86, 0x50}};
constexpr GUID kLayerAcceptV6 = {0xa3b42c97, 0x9f04, 0x4672, {0xb8, 0x7e, 0xce, 0xe9, 0xc4, 0x83, 0x25, 0x7f}};
constexpr GUID kLocalAddress = {0xd9ee00de, 0xc1ef, 0x4617, {0xbf, 0xe3, 0xff, 0xd8, 0xf5, 0xa0, 0x89, 0x57}};
constexpr GUID kLocalPort = {0x0c1ba1af, 0x5765, 0x453f, {0xaf, 0x22, 0xa8, 0xf7, 0x91, 0xac, 0x77, 0x5b}};
constexpr GUID kRemotePort = {0xc35a604d, 0xd22b, 0x4e1a, {0x91, 0xb4, 0x68, 0xf6, 0x74, 0xee, 0x67, 0x4b}};
constexpr GUID kProtocol = {0x3971ef2b, 0x623e, 0x4f9a, {0x8c, 0xb1, 0x6e, 0x79, 0xb8, 0x06, 0xb9, 0xa7}};
constexpr GUID kLocalInterface = {0x4cd62a49, 0x59c3, 0x4969, {0xb7, 0xf3, 0xbd, 0xa5, 0xd3, 0x28, 0x90, 0xa4}};
constexpr GUID kFlags = {0x632ce23b, 0x5167, 0x435c, {0x86, 0xd7, 0xe9, 0x03, 0x68, 0x4a, 0xa8, 0x0c}};
// The tunnel's own sublayer, heaviest of all: its decisions come before the Windows Firewall's.
constexpr GUID kSublayer = {0x8e3b52a4, 0x6c1d, 0x4f07, {0xa2, 0x95, 0x1b, 0x7c, 0x3e, 0x60, 0xd4, 0x19}};
constexpr UINT32 kSessionDynamic = 0x00000001;          // objects go with the session
constexpr UINT32 kFilterClearActionRight = 0x00000008;  // no lighter sublayer overrides it

// Leaves the value itself unset: the caller must fill the union member that matches `type`.
FWPM_FILTER_CONDITION0 condition(const GUID& field, FWP_MATCH_TYPE match, FWP_DATA_TYPE type) {
  FWPM_FILTER_CONDITION0 c{};
  c.fieldKey = field;
  c.matchType = match;
  c.conditionValue.type = type;
  return c;
}

// Conditions on different fields must all match, so {dns, onAdapter} means port 53 and this
// adapter. The vector is the function's own copy, which keeps the array alive during the call.
DWORD addFilter(HANDLE engine, const GUID& layer, FWP_ACTION_TYPE action, UINT8 weight,
                std::vector<FWPM_FILTER_CONDITION0> conditions) {
  FWPM_FILTER0 filter{};
  filter.displayData.name = const_cast<wchar_t*>(L"Mirel Manager tunnel");
  filter.flags = kFilterClearActionRight;
  filter.layerKey = layer;
  filter.subLayerKey = kSublayer;
  filter.weight.type = FWP_UINT8;
  // As an 8-bit value the weight is a rank from 0 to 15; within the sublayer the heaviest matching
  // filter decides.
  filter.weight.uint8 = weight;
  filter.numFilterConditions = static_cast<UINT32>(conditions.size());
  // No conditions means the filter matches everything at its layer.
  filter.filterCondition = conditions.empty() ? nullptr : conditions.data();
  filter.action.type = action;
  UINT64 id = 0;
  return FwpmFilterAdd0(engine, &filter, nullptr, &id);
}

// Exceptions outrank the blocks they pierce. An IPv6 DNS query on another interface misses both
// permits at 14 and is stopped by the block at 12; on the adapter it already passes at 14. An
// early return leaves earlier additions in place, so the caller must wrap this in a transaction.
DWORD addAllFilters(HANDLE engine, const NET_LUID& adapter, std::uint32_t relayAddress, std::uint16_t relayPort) {
  FWPM_SUBLAYER0 sublayer{};
  sublayer.subLayerKey = kSublayer;
  sublayer.displayData.name = const_cast<wchar_t*>(L"Mirel Manager tunnel");
  sublayer.weight = 0xFFFF;
  // The sublayer has to exist before any filter can name it.
  if (DWORD r = FwpmSubLayerAdd0(engine, &sublayer, nullptr); r != ERROR_SUCCESS) return r;

  // A 64-bit condition value is held by pointer, so this local must outlive the addFilter calls
  // that use it.
  UINT64 luid = adapter.Value;
  auto onAdapter = condition(kLocalInterface, FWP_MATCH_EQUAL, FWP_UINT64);
  onAdapter.conditionValue.uint64 = &luid;
  auto loopback = condition(kFlags, FWP_MATCH_FLAGS_ALL_SET, FWP_UINT32);
  loopback.conditionValue.uint32 = FWP_CONDITION_FLAG_IS_LOOPBACK;
  auto dns = condition(kRemotePort, FWP_MATCH_EQUAL, FWP_UINT16);
  dns.conditionValue.uint16 = 53;

  // The relay's listener, for TCP on the adapter's address only.
  auto address = condition(kLocalAddress, FWP_MATCH_EQUAL, FWP_UINT32);
  address.conditionValue.uint32 = relayAddress;  // host order, as the platform compares it
  auto port = condition(kLocalPort, FWP_MATCH_EQUAL, FWP_UINT16);
  port.conditionValue.uint16 = relayPort;
  auto tcp = condition(kProtocol, FWP_MATCH_EQUAL, FWP_UINT8);
  tcp.conditionValue.uint8 = IPPROTO_TCP;
  // Only permits: other inbound IPv4 traffic matches nothing in this sublayer and is left to the
  // remaining firewall rules.
  if (DWORD r = addFilter(engine, kLayerAcceptV4, FWP_ACTION_PERMIT, 15, {address, port, tcp}); r != ERROR_SUCCESS) {
    return r;
  }
  // DNS only through the adapter (and to a resolver on this machine).
  for (const GUID& layer : {kLayerConnectV4, kLayerConnectV6}) {
    if (DWORD r = addFilter(engine, layer, FWP_ACTION_PERMIT, 14, {dns, onAdapter}); r != ERROR_SUCCESS) return r;
    if (DWORD r = addFilter(engine, layer, FWP_ACTION_PERMIT, 14, {dns, loopback}); r != ERROR_SUCCESS) return r;
    // There is no protocol condition, so DNS over both UDP and TCP is covered.
    if (DWORD r = addFilter(engine, layer, FWP_ACTION_BLOCK, 12, {dns}); r != ERROR_SUCCESS) return r;
  }
  // No IPv6 outside the adapter and loopback, either way.
  for (const GUID& layer : {kLayerConnectV6, kLayerAcceptV6}) {
    if (DWORD r = addFilter(engine, layer, FWP_ACTION_PERMIT, 10, {onAdapter}); r != ERROR_SUCCESS) return r;
    if (DWORD r = addFilter(engine, layer, FWP_ACTION_PERMIT, 10, {loopback}); r != ERROR_SUCCESS) return r;
    // Catches whatever IPv6 traffic the two permits above did not match.
    if (DWORD r = addFilter(engine, layer, FWP_ACTION_BLOCK, 8, {}); r != ERROR_SUCCESS) return r;
  }
  return ERROR_SUCCESS;
}

// On success the engine handle passes to the caller through `filters` and must stay open for as
// long as the filters should hold. On failure it is closed here and `filters` is left untouched.
std::string addFilters(const NET_LUID& adapter, std::uint32_t relayAddress, std::uint16_t relayPort, HANDLE& filters) {
  FWPM_SESSION0 session{};
  session.flags = kSessionDynamic;
  HANDLE engine = nullptr;
  if (DWORD r = FwpmEngineOpen0(nullptr, RPC_C_AUTHN_WINNT, nullptr, &session, &engine); r != ERROR_SUCCESS) {
    return failed("cannot set the tunnel's firewall filters", r);
  }
  // All or none.
  DWORD r = FwpmTransactionBegin0(engine, 0);
  if (r == ERROR_SUCCESS) {
    r = addAllFilters(engine, adapter, relayAddress, relayPort);
    if (r == ERROR_SUCCESS) {
      r = FwpmTransactionCommit0(engine);
    } else {
      FwpmTransactionAbort0(engine);
    }
  }
  if (r != ERROR_SUCCESS) {
    FwpmEngineClose0(engine);
    return failed("cannot set the tunnel's firewall filters", r);
  }
  filters = engine;
  return {};
}

// Closing the dynamic session removes its sublayer and filters.
void removeFilters(HANDLE filters) {
  if (filters) FwpmEngineClose0(filters);
}

// The entries are matched by position to the members of AdapterIpHelper. addRoute and deleteRoute
// have the same type, so swapping them would still compile.
constexpr AdapterIpHelper kSystem{addAddress, setMtuAndMetric, hasIpv6, interfaceMetric, initRoute, addRoute,
                                  deleteRoute, setDns,          clearDns, addFilters,     removeFilters};

}  // namespace

const AdapterIpHelper& adapterIpHelper() { return kSystem; }

}  // namespace orvo_engine::win
