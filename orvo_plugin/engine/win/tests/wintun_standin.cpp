// A stand-in for the wintun library, for the loader's tests only: it has the library's entry
// points (or, as "partial", only the first) and behaves as a machine without the driver or
// without administrator rights does: creating an adapter is refused.
#include <winsock2.h>
#include <windows.h>

extern "C" {

__declspec(dllexport) void* WINAPI WintunCreateAdapter(const wchar_t*, const wchar_t*, const GUID*) {
  SetLastError(ERROR_ACCESS_DENIED);
  return nullptr;
}

#if !defined(WINTUN_STANDIN_PARTIAL)
__declspec(dllexport) void WINAPI WintunCloseAdapter(void*) {}
__declspec(dllexport) void WINAPI WintunGetAdapterLUID(void*, void*) {}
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
}
