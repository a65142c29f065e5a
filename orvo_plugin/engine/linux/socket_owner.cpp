#include "linux/socket_owner.h"

#include <arpa/inet.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace orvo_engine {

SocketOwners::SocketOwners() {
  socket_ = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
  if (socket_ >= 0) {
    // A lost answer must not hold the engine's loop.
    timeval wait{0, 100000};
    setsockopt(socket_, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof(wait));
  }
}

SocketOwners::~SocketOwners() {
  if (socket_ >= 0) close(socket_);
}

std::uint32_t SocketOwners::ownerOf(int protocol, Ipv4 local, std::uint16_t localPort, Ipv4 remote,
                                    std::uint16_t remotePort) {
  if (socket_ < 0) return ofAddress(local);
  struct {
    nlmsghdr header;
    inet_diag_req_v2 request;
  } message{};
  message.header.nlmsg_len = sizeof(message);
  message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  message.header.nlmsg_flags = NLM_F_REQUEST;
  message.header.nlmsg_seq = ++sequence_;
  message.request.sdiag_family = AF_INET;
  message.request.sdiag_protocol = static_cast<std::uint8_t>(protocol);
  message.request.idiag_states = ~0u;
  inet_diag_sockid& id = message.request.id;
  // For UDP the kernel reads the pair the way a datagram arriving at the socket carries it
  // (source: the other side); for TCP as the socket sees it.
  const bool udp = protocol == IPPROTO_UDP;
  id.idiag_sport = htons(udp ? remotePort : localPort);
  id.idiag_dport = htons(udp ? localPort : remotePort);
  id.idiag_src[0] = htonl(udp ? remote : local);
  id.idiag_dst[0] = htonl(udp ? local : remote);
  id.idiag_cookie[0] = id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
  if (send(socket_, &message, sizeof(message), 0) != static_cast<ssize_t>(sizeof(message))) return ofAddress(local);
  alignas(nlmsghdr) std::uint8_t answer[1024];
  for (;;) {
    const ssize_t n = recv(socket_, answer, sizeof(answer), 0);
    if (n < static_cast<ssize_t>(sizeof(nlmsghdr))) return ofAddress(local);
    const auto* reply = reinterpret_cast<const nlmsghdr*>(answer);
    if (reply->nlmsg_seq != sequence_) continue;  // a late answer to an earlier question
    if (reply->nlmsg_type != SOCK_DIAG_BY_FAMILY ||
        static_cast<std::size_t>(n) < NLMSG_LENGTH(sizeof(inet_diag_msg))) {
      return ofAddress(local);  // NLMSG_ERROR: no such socket
    }
    const auto* info = reinterpret_cast<const inet_diag_msg*>(NLMSG_DATA(reply));
    return info->idiag_uid & 0x7FFFFFFFu;
  }
}

}  // namespace orvo_engine
