#pragma once
// The wintun driver's user-mode library, loaded at run time from beside the program or from
// the system folder (never from the current folder, where anyone may drop a wintun.dll). The
// function types are written from the library's published reference.
#include <winsock2.h>
#include <windows.h>
#include <iphlpapi.h>

#include <string>

namespace orvo_engine::win {

struct WintunAdapterTag;
struct WintunSessionTag;
using WintunAdapter = WintunAdapterTag*;
using WintunSession = WintunSessionTag*;

// Ring sizes the library accepts for a session (a power of two in this range).
inline constexpr DWORD kWintunMinRing = 0x20000;
inline constexpr DWORD kWintunMaxRing = 0x4000000;
inline constexpr DWORD kWintunMaxPacket = 0xFFFF;

struct WintunFunctions {
  WintunAdapter(WINAPI* createAdapter)(LPCWSTR name, LPCWSTR tunnelType, const GUID* requestedGuid) = nullptr;
  void(WINAPI* closeAdapter)(WintunAdapter adapter) = nullptr;
  void(WINAPI* getAdapterLuid)(WintunAdapter adapter, NET_LUID* luid) = nullptr;
  WintunSession(WINAPI* startSession)(WintunAdapter adapter, DWORD capacity) = nullptr;
  void(WINAPI* endSession)(WintunSession session) = nullptr;
  HANDLE(WINAPI* getReadWaitEvent)(WintunSession session) = nullptr;
  BYTE*(WINAPI* receivePacket)(WintunSession session, DWORD* size) = nullptr;
  void(WINAPI* releaseReceivePacket)(WintunSession session, const BYTE* packet) = nullptr;
  BYTE*(WINAPI* allocateSendPacket)(WintunSession session, DWORD size) = nullptr;
  void(WINAPI* sendPacket)(WintunSession session, const BYTE* packet) = nullptr;
};

// The system's text for an error code, in UTF-8, without the trailing line break.
[[nodiscard]] std::string systemErrorText(DWORD code);
[[nodiscard]] std::string toUtf8(const std::wstring& text);
[[nodiscard]] std::wstring fromUtf8(const std::string& text);

class WintunLibrary {
 public:
  WintunLibrary() = default;
  ~WintunLibrary();
  WintunLibrary(const WintunLibrary&) = delete;
  WintunLibrary& operator=(const WintunLibrary&) = delete;

  // Loads `fileName` (a bare file name) and resolves every function. "" when usable;
  // otherwise the reason the user sees, and nothing stays loaded.
  [[nodiscard]] std::string load(const std::wstring& fileName = L"wintun.dll");
  [[nodiscard]] bool loaded() const { return module_ != nullptr; }
  [[nodiscard]] const WintunFunctions& functions() const { return functions_; }

 private:
  HMODULE module_ = nullptr;
  WintunFunctions functions_;
};

}  // namespace orvo_engine::win
