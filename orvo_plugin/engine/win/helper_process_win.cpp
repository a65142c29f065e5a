// The tunnel component's way to its tunnel on Windows: the engine runs inside this process
// (the wintun adapter is created by the program itself, which must run as administrator),
// behind the same interface as the privileged helper elsewhere.
#include "helper_process.h"

#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#include <iphlpapi.h>

#include <vector>

#include "engine_config.h"
#include "tunnel_config.h"
#include "win/win_tunnel.h"

namespace orvo_plugin {

// Loopback, or an address of one of this machine's interfaces.
bool isAddressOfThisMachine(std::uint32_t address) {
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

namespace {

// The SOCKS servers' names are resolved now, while the machine's routes are still its own; a
// server on this machine is refused: its own traffic would loop through the tunnel.
std::string resolveOutbounds(orvo_engine::EngineConfig& config) {
  WSADATA data;
  if (WSAStartup(MAKEWORD(2, 2), &data) != 0) return "the system's sockets are not available";
  std::string error;
  for (auto& out : config.outbounds) {
    if (out.kind != orvo_engine::Outbound::Kind::socks || out.address != 0) continue;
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
    if (error.empty() && out.kind == orvo_engine::Outbound::Kind::socks && isAddressOfThisMachine(out.address)) {
      error = "the line's server is on this machine: its own traffic would loop through the tunnel";
    }
  }
  WSACleanup();
  return error;
}

}  // namespace

std::string helperPath() { return {}; }

std::string HelperProcess::start(const std::string&, const std::string& configText, std::chrono::milliseconds) {
  stop();
  const auto parsed = parseTunnelFile(configText);
  if (!parsed.file) return "bad configuration: " + parsed.error;
  std::string error;
  auto config = orvo_engine::engineConfigFrom(*parsed.file, error);
  if (!config) return "bad configuration: " + error;
  if (error = resolveOutbounds(*config); !error.empty()) return error;
  auto tunnel = std::make_shared<orvo_engine::win::Tunnel>(std::move(*config), orvo_engine::win::adapterNameFrom(*parsed.file));
  error = tunnel->start();
  if (!error.empty()) return error;
  tunnel_ = std::move(tunnel);
  pid_ = static_cast<pid_t>(GetCurrentProcessId());
  return "OK";
}

void HelperProcess::stop() {
  if (tunnel_) tunnel_->stop();
  tunnel_.reset();
  pid_ = -1;
}

int HelperProcess::reap(std::chrono::milliseconds) {
  stop();
  return 0;
}

// The tunnel runs inside this process: there is no helper that can be killed on its own. A
// watch stays quiet and stop answers it; host routes a killed process left are removed by the
// next start.
void HelperProcess::watch(std::function<void(const std::string&)>) {}
void HelperProcess::stopWatching() {}
void HelperProcess::watchLoop(std::function<void(const std::string&)>) {}
std::string removeLeftovers(const std::string&) { return {}; }

}  // namespace orvo_plugin
