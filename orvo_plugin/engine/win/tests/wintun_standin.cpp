// A stand-in for the wintun library, for the loader's tests only: it has the library's entry
// points (or, as "partial", only the first) and behaves as a machine without the driver or
// without administrator rights does: creating an adapter is refused. As "adapter" it hands out
// an adapter the system does not know (no such interface), and counts what stays open.
#include <winsock2.h>
#include <windows.h>
#include <iphlpapi.h>

namespace {
LONG created = 0;
LONG open = 0;
}

extern "C" {

__declspec(dllexport) void* WINAPI WintunCreateAdapter(const wchar_t*, const wchar_t*, const GUID*) {
#if defined(WINTUN_STANDIN_ADAPTER)
  InterlockedIncrement(&created);
  InterlockedIncrement(&open);
  static int adapter;
  return &adapter;
#else
  SetLastError(ERROR_ACCESS_DENIED);
  return nullptr;
#endif
}

#if !defined(WINTUN_STANDIN_PARTIAL)
__declspec(dllexport) void WINAPI WintunCloseAdapter(void*) { InterlockedDecrement(&open); }
__declspec(dllexport) void WINAPI WintunGetAdapterLUID(void*, NET_LUID* luid) {
  luid->Value = 0;
  luid->Info.IfType = 53;  // a proprietary virtual interface
  luid->Info.NetLuidIndex = 0xFFFFF;  // that no system has
}
__declspec(dllexport) void* WINAPI WintunStartSession(void*, DWORD) {
  SetLastError(ERROR_ACCESS_DENIED);
  return nullptr;
}
__declspec(dllexport) void WINAPI WintunEndSession(void*) {}
__declspec(dllexport) HANDLE WINAPI WintunGetReadWaitEvent(void*) { return nullptr; }
__declspec(dllexport) BYTE* WINAPI WintunReceivePacket(void*, DWORD*) {
  SetLastError(ERROR_HANDLE_EOF);
  return nullptr;
}
__declspec(dllexport) void WINAPI WintunReleaseReceivePacket(void*, const BYTE*) {}
__declspec(dllexport) BYTE* WINAPI WintunAllocateSendPacket(void*, DWORD) {
  SetLastError(ERROR_HANDLE_EOF);
  return nullptr;
}
__declspec(dllexport) void WINAPI WintunSendPacket(void*, const BYTE*) {}
#endif

// For the tests: adapters created, and created but not closed.
__declspec(dllexport) LONG StandinAdaptersCreated() { return created; }
__declspec(dllexport) LONG StandinAdaptersOpen() { return open; }
}
