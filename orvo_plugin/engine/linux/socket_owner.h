#pragma once
// Who opened a flow that reaches the device: the user id of the local socket behind it,
// asked of the kernel (sock_diag) once per new flow. Inside the device every local program
// shows the same source address and ports drawn at random, so neither tells users apart;
// the socket's owner does. Traffic with no local socket behind it (forwarded for another
// host or container) counts as that source address.
#include <cstdint>

#include "packet.h"

namespace orvo_engine {

class SocketOwners {
 public:
  SocketOwners();
  ~SocketOwners();
  SocketOwners(const SocketOwners&) = delete;
  SocketOwners& operator=(const SocketOwners&) = delete;

  // The owner of the local TCP or UDP socket `local:localPort` that talks to
  // `remote:remotePort`: its user id, or `ofAddress(local)` when there is none.
  [[nodiscard]] std::uint32_t ownerOf(int protocol, Ipv4 local, std::uint16_t localPort, Ipv4 remote,
                                      std::uint16_t remotePort);
  // A source without a socket of this machine. User ids stay below 2^31 on Linux in practice
  // (useradd's range ends far lower), so the top bit keeps the two apart.
  [[nodiscard]] static std::uint32_t ofAddress(Ipv4 address) { return 0x80000000u | (address & 0x7FFFFFFFu); }

 private:
  int socket_ = -1;
  std::uint32_t sequence_ = 0;
};

}  // namespace orvo_engine
