// The system's IP Helper calls for the adapter (the shipped build's table).
#include "win/ip_helper.h"

#include <cstdio>

#include "win/wintun_library.h"

namespace orvo_engine::win {
namespace {

// The per-interface DNS settings, as the IP Helper reference describes them (Windows 10 2004
// and later; looked up at run time, older systems take the registry path).
struct DnsInterfaceSettings {
  ULONG version;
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
  row.DadState = IpDadStatePreferred;
  return CreateUnicastIpAddressEntry(&row);
}

DWORD setMtuAndMetric(const NET_LUID& luid, ULONG mtu, ULONG metric) {
  MIB_IPINTERFACE_ROW row;
  InitializeIpInterfaceEntry(&row);
  row.Family = AF_INET;
  row.InterfaceLuid = luid;
  if (DWORD r = GetIpInterfaceEntry(&row); r != NO_ERROR) return r;
  row.NlMtu = mtu;
  row.UseAutomaticMetric = FALSE;
  row.Metric = metric;
  row.SitePrefixLength = 0;  // must be 0 for IPv4, or the call is refused
  return SetIpInterfaceEntry(&row);
}

bool hasIpv6(const NET_LUID& luid) {
  MIB_IPINTERFACE_ROW row;
  InitializeIpInterfaceEntry(&row);
  row.Family = AF_INET6;
  row.InterfaceLuid = luid;
  return GetIpInterfaceEntry(&row) == NO_ERROR;
}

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

std::wstring interfaceKey(const GUID& g) {
  char text[64];
  std::snprintf(text, sizeof(text), "{%08lX-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}",
                static_cast<unsigned long>(g.Data1), g.Data2, g.Data3, g.Data4[0], g.Data4[1], g.Data4[2], g.Data4[3],
                g.Data4[4], g.Data4[5], g.Data4[6], g.Data4[7]);
  return L"SYSTEM\\CurrentControlSet\\Services\\Tcpip\\Parameters\\Interfaces\\" + fromUtf8(text);
}

std::string setDns(const NET_LUID& luid, const std::wstring& servers, std::wstring& undo) {
  GUID guid{};
  if (DWORD r = ConvertInterfaceLuidToGuid(&luid, &guid); r != NO_ERROR) return failed("the adapter has no identity", r);
  HMODULE iphlpapi = GetModuleHandleW(L"iphlpapi.dll");
  const auto setSettings = iphlpapi ? reinterpret_cast<SetInterfaceDnsSettingsFn>(
                                          reinterpret_cast<void*>(GetProcAddress(iphlpapi, "SetInterfaceDnsSettings")))
                                    : nullptr;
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

void clearDns(const std::wstring& undo) {
  if (undo.empty()) return;
  HKEY key = nullptr;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, undo.c_str(), 0, KEY_SET_VALUE, &key) == ERROR_SUCCESS) {
    const wchar_t empty[] = L"";
    RegSetValueExW(key, L"NameServer", 0, REG_SZ, reinterpret_cast<const BYTE*>(empty), sizeof(empty));
    RegCloseKey(key);
  }
}

constexpr AdapterIpHelper kSystem{addAddress, setMtuAndMetric, hasIpv6, interfaceMetric, initRoute,
                                  addRoute,   deleteRoute,     setDns,  clearDns};

}  // namespace

const AdapterIpHelper& adapterIpHelper() { return kSystem; }

}  // namespace orvo_engine::win
