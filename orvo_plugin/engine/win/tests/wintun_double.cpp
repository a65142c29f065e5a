// A test double of the wintun library for the end-to-end test under Wine, which loads no
// kernel driver: wintun's documented entry points, with the adapter's packets carried over a
// loopback TCP connection to a Linux program (wintun_bridge) that owns a real TUN device in the
// same network namespace. Each packet travels as a 2-byte big-endian length and its bytes; an
// empty frame marks the session's start. The connection is the adapter: the bridge makes the
// device when it opens and removes it when it closes (at the session's end, or when an adapter
// without a session is closed). The adapter is that TUN device as Wine lists it, so the
// engine's IP Helper lookups find a real interface. Its settings come from "wintun_double.conf" beside this DLL (the tunnel
// service that loads it is started by Wine's service manager, without the test's environment):
//   device = <the TUN device's name>
//   port = <the bridge's port on 127.0.0.1>
// Built for tests only, in a folder of its own: never beside a program that is shipped.
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#include <iphlpapi.h>

#include "settings_beside_module.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

struct Adapter {
  NET_LUID luid{};
  SOCKET socket = INVALID_SOCKET;  // to the bridge, which holds the device while it is open
};

void closeConnection(Adapter& adapter) {
  if (adapter.socket == INVALID_SOCKET) return;
  shutdown(adapter.socket, SD_BOTH);
  closesocket(adapter.socket);
  adapter.socket = INVALID_SOCKET;
  WSACleanup();
}

struct Session {
  Adapter* adapter = nullptr;
  SOCKET socket = INVALID_SOCKET;  // the adapter's
  HANDLE readEvent = nullptr;  // auto-reset: a stale signal only wakes the reader once more
  std::thread reader;
  std::mutex mutex;  // the queue
  std::deque<std::vector<BYTE>> queue;
  std::atomic<bool> closed{false};
  // Frames on their way to the bridge: a writer thread sends all that queued up at once, as
  // each socket call under Wine costs a round trip to its server.
  std::thread writer;
  std::mutex sendMutex;
  std::condition_variable sendReady;
  std::vector<char> outgoing;
  bool ending = false;
};

// Every packet handed out carries its size just before its bytes.
constexpr std::size_t kHeader = 16;
constexpr std::size_t kMaxQueued = 4096;  // the real ring's bound, roughly: beyond it packets drop

BYTE* allocatePacket(std::size_t size) {
  auto* block = static_cast<BYTE*>(std::malloc(kHeader + size));
  if (!block) return nullptr;
  std::memcpy(block, &size, sizeof(size));
  return block + kHeader;
}
void freePacket(const BYTE* packet) { std::free(const_cast<BYTE*>(packet) - kHeader); }
std::size_t packetSize(const BYTE* packet) {
  std::size_t size;
  std::memcpy(&size, packet - kHeader, sizeof(size));
  return size;
}

bool writeAll(SOCKET s, const char* data, int size) {
  while (size > 0) {
    const int n = send(s, data, size, 0);
    if (n <= 0) return false;
    data += n;
    size -= n;
  }
  return true;
}

void readFrames(Session* session) {
  std::vector<char> buffer(256 * 1024);
  std::size_t held = 0;  // bytes of a frame not yet whole, at the buffer's start
  for (;;) {
    const int n = recv(session->socket, buffer.data() + held, static_cast<int>(buffer.size() - held), 0);
    if (n <= 0) break;
    held += static_cast<std::size_t>(n);
    std::size_t at = 0;
    bool any = false;
    {
      std::lock_guard lock(session->mutex);
      while (held - at >= 2) {
        const auto* p = reinterpret_cast<const unsigned char*>(buffer.data() + at);
        const std::size_t size = (std::size_t{p[0]} << 8) | p[1];
        if (held - at - 2 < size) break;
        if (session->queue.size() < kMaxQueued) session->queue.emplace_back(p + 2, p + 2 + size);
        at += 2 + size;
        any = true;
      }
    }
    std::memmove(buffer.data(), buffer.data() + at, held - at);
    held -= at;
    if (any) SetEvent(session->readEvent);
  }
  // The bridge went away: the adapter is gone, as when a real adapter is removed.
  session->closed = true;
  SetEvent(session->readEvent);
}

void writeFrames(Session* session) {
  std::vector<char> sending;
  for (;;) {
    {
      std::unique_lock lock(session->sendMutex);
      session->sendReady.wait(lock, [session] { return session->ending || !session->outgoing.empty(); });
      if (session->outgoing.empty()) return;
      sending.swap(session->outgoing);
    }
    if (!writeAll(session->socket, sending.data(), static_cast<int>(sending.size()))) {
      session->closed = true;
      return;
    }
    sending.clear();
  }
}

// 1..65535 in plain digits, else 0.
int portFrom(const std::string& text) {
  if (text.empty() || text.size() > 5 || text.find_first_not_of("0123456789") != std::string::npos) return 0;
  const int port = std::atoi(text.c_str());
  return port <= 65535 ? port : 0;
}

// The engine sees only the error code; the reason goes where the test reads it.
void refuse(const std::string& why, DWORD code) {
  const std::wstring folder = orvo_wine_e2e::moduleFolder(reinterpret_cast<const void*>(&refuse));
  if (FILE* f = _wfopen((folder + L"wintun_double.conf.refused").c_str(), L"wb")) {
    std::fprintf(f, "%s\n", why.c_str());
    std::fclose(f);
  }
  SetLastError(code);
}

}  // namespace

extern "C" {

__declspec(dllexport) void* WINAPI WintunCreateAdapter(const wchar_t*, const wchar_t*, const GUID*) {
  const auto settings = orvo_wine_e2e::readSettingsBeside(reinterpret_cast<const void*>(&portFrom),
                                                          L"wintun_double.conf", {"device", "port"});
  if (!settings.error.empty()) {
    SetLastError(ERROR_BAD_CONFIGURATION);
    return nullptr;
  }
  const std::string& device = settings.values.at("device");
  const int port = portFrom(settings.values.at("port"));
  if (port == 0) {
    refuse("wintun_double.conf: \"port\" is not a port: " + settings.values.at("port"), ERROR_BAD_CONFIGURATION);
    return nullptr;
  }
  auto adapter = std::make_unique<Adapter>();
  WSADATA data;
  if (const int r = WSAStartup(MAKEWORD(2, 2), &data); r != 0) {
    refuse("no sockets (error " + std::to_string(r) + ")", static_cast<DWORD>(r));
    return nullptr;
  }
  SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  adapter->socket = s;
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<u_short>(port));
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  char made = 0;
  const DWORD wait = 10000;  // ms: the bridge makes and configures the device first
  setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&wait), sizeof(wait));
  if (s == INVALID_SOCKET || connect(s, reinterpret_cast<sockaddr*>(&to), sizeof(to)) != 0) {
    const DWORD code = static_cast<DWORD>(WSAGetLastError());
    closeConnection(*adapter);
    refuse("cannot reach the bridge on 127.0.0.1:" + std::to_string(port) + " (error " + std::to_string(code) + ")", code);
    return nullptr;
  }
  if (recv(s, &made, 1, 0) != 1 || made != 1) {
    closeConnection(*adapter);
    refuse("the bridge made no device", ERROR_GEN_FAILURE);
    return nullptr;
  }
  const DWORD forever = 0;
  setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&forever), sizeof(forever));
  const BOOL on = TRUE;
  setsockopt(s, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&on), sizeof(on));

  ULONG size = 0;
  GetAdaptersAddresses(AF_UNSPEC, 0, nullptr, nullptr, &size);
  std::vector<unsigned char> buffer(size ? size : 1);
  auto* list = reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buffer.data());
  if (const ULONG r = GetAdaptersAddresses(AF_UNSPEC, 0, nullptr, list, &size); r != NO_ERROR) {
    closeConnection(*adapter);
    refuse("the system lists no adapters (error " + std::to_string(r) + ")", r);
    return nullptr;
  }
  const std::wstring wanted(device.begin(), device.end());
  for (auto* a = list; a; a = a->Next) {
    if (a->FriendlyName && wanted == a->FriendlyName) {
      adapter->luid = a->Luid;
      return adapter.release();
    }
  }
  closeConnection(*adapter);
  refuse("no device \"" + device + "\" is listed (the bridge makes it in this namespace)", ERROR_NOT_FOUND);
  return nullptr;
}

__declspec(dllexport) void WINAPI WintunCloseAdapter(void* handle) {
  auto* adapter = static_cast<Adapter*>(handle);
  closeConnection(*adapter);
  delete adapter;
}

__declspec(dllexport) void WINAPI WintunGetAdapterLUID(void* adapter, NET_LUID* luid) {
  *luid = static_cast<Adapter*>(adapter)->luid;
}

__declspec(dllexport) void* WINAPI WintunStartSession(void* handle, DWORD) {
  auto* adapter = static_cast<Adapter*>(handle);
  const char start[2] = {0, 0};
  if (adapter->socket == INVALID_SOCKET || !writeAll(adapter->socket, start, 2)) {
    SetLastError(ERROR_HANDLE_EOF);
    return nullptr;
  }
  auto* session = new Session;
  session->adapter = adapter;
  session->socket = adapter->socket;
  session->readEvent = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  session->reader = std::thread(readFrames, session);
  session->writer = std::thread(writeFrames, session);
  return session;
}

__declspec(dllexport) void WINAPI WintunEndSession(void* handle) {
  auto* session = static_cast<Session*>(handle);
  {
    std::lock_guard lock(session->sendMutex);
    session->ending = true;
  }
  session->sendReady.notify_one();
  if (session->writer.joinable()) session->writer.join();
  // The end of the connection ends the reader, and the bridge removes the device.
  closeConnection(*session->adapter);
  if (session->reader.joinable()) session->reader.join();
  CloseHandle(session->readEvent);
  delete session;
}

__declspec(dllexport) HANDLE WINAPI WintunGetReadWaitEvent(void* handle) { return static_cast<Session*>(handle)->readEvent; }

__declspec(dllexport) BYTE* WINAPI WintunReceivePacket(void* handle, DWORD* size) {
  auto* session = static_cast<Session*>(handle);
  std::vector<BYTE> packet;
  {
    std::lock_guard lock(session->mutex);
    if (session->queue.empty()) {
      SetLastError(session->closed ? ERROR_HANDLE_EOF : ERROR_NO_MORE_ITEMS);
      return nullptr;
    }
    packet = std::move(session->queue.front());
    session->queue.pop_front();
  }
  BYTE* out = allocatePacket(packet.size());
  if (!out) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  std::memcpy(out, packet.data(), packet.size());
  *size = static_cast<DWORD>(packet.size());
  return out;
}

__declspec(dllexport) void WINAPI WintunReleaseReceivePacket(void*, const BYTE* packet) { freePacket(packet); }

__declspec(dllexport) BYTE* WINAPI WintunAllocateSendPacket(void* handle, DWORD size) {
  auto* session = static_cast<Session*>(handle);
  if (session->closed) {
    SetLastError(ERROR_HANDLE_EOF);
    return nullptr;
  }
  if (size == 0 || size > 0xFFFF) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  BYTE* packet = allocatePacket(size);
  if (!packet) SetLastError(ERROR_BUFFER_OVERFLOW);
  return packet;
}

__declspec(dllexport) void WINAPI WintunSendPacket(void* handle, const BYTE* packet) {
  auto* session = static_cast<Session*>(handle);
  const std::size_t size = packetSize(packet);
  {
    std::lock_guard lock(session->sendMutex);
    // Beyond a bound the bridge is not keeping up: the packet drops, as on a full ring.
    if (session->outgoing.size() < (8u << 20)) {
      session->outgoing.push_back(static_cast<char>(size >> 8));
      session->outgoing.push_back(static_cast<char>(size & 0xFF));
      session->outgoing.insert(session->outgoing.end(), packet, packet + size);
    }
  }
  freePacket(packet);
  session->sendReady.notify_one();
}
}
