// The tunnel component's way to its tunnel on Windows: the engine runs inside this process
// (the wintun adapter is created by the program itself, which must run as administrator),
// behind the same interface as the privileged helper elsewhere.
#include "helper_process.h"

#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>

#include "engine_config.h"
#include "tunnel_config.h"
#include "win/win_tunnel.h"

namespace orvo_plugin {
namespace {

// The SOCKS servers' names are resolved now, while the machine's routes are still its own.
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

void HelperProcess::reap(std::chrono::milliseconds) { stop(); }

}  // namespace orvo_plugin
