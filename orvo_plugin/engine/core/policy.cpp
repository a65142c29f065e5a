// Where a way out may lead: never to this machine with the line's credentials, never into the
// device, and a UDP relay only where the line may send it.
#include "core_impl.h"

namespace orvo_engine::core {

std::string ipv4Text(Ipv4 address) {
  return std::to_string(address >> 24) + "." + std::to_string((address >> 16) & 0xFF) + "." +
         std::to_string((address >> 8) & 0xFF) + "." + std::to_string(address & 0xFF);
}

// A connection to a line whose address has become one of this machine's (it appeared on a
// device after the start's check) would hand the line's user name and password to whatever
// listens there: nothing is sent, and the tunnel ends.
bool TunnelCore::Impl::reachesThisMachine(net::Handle socket) {
  sockaddr_in self{}, peer{};
  socklen_t selfLength = sizeof(self), peerLength = sizeof(peer);
  if (::getsockname(socket, reinterpret_cast<sockaddr*>(&self), &selfLength) != 0 ||
      ::getpeername(socket, reinterpret_cast<sockaddr*>(&peer), &peerLength) != 0) {
    return false;  // not connected: nothing will be sent
  }
  // The system answers a local destination from that very address (127/8 from 127.0.0.1).
  const Ipv4 to = ntohl(peer.sin_addr.s_addr);
  if (self.sin_addr.s_addr != peer.sin_addr.s_addr && (to >> 24) != 127) return false;
  endBecause("the line's server became an address of this machine");
  return true;
}

bool TunnelCore::Impl::relayAllowed(Ipv4 relay, Ipv4 line) {
  if (relay == line) return true;
  const auto local = platform_.localNetworks();
  return local && relayAddressAllowed(relay, line, *local);
}

// "name:port via outbound" (or the address when no name): what a message about a connection
// names. Never the line's user name or password.
std::string TunnelCore::Impl::describe(const Connection& c) const {
  std::string text = (c.name.empty() ? ipv4Text(c.destination) : c.name) + ":" + std::to_string(c.port);
  if (c.outbound) text += " via " + c.outbound->name;
  return text;
}

}  // namespace orvo_engine::core
