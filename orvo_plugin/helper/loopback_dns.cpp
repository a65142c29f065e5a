#include "loopback_dns.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <list>
#include <thread>
#include <vector>

namespace orvo_helper {
namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kQueryBudget = std::chrono::seconds(5);
constexpr std::size_t kMaxPending = 256;
// The engine answers DNS in the device whatever server a program names; a documentation
// address (TEST-NET-1), not the device's peer, whose address the engine's own rewriting uses.
constexpr const char* kDeviceDns = "192.0.2.53";

int markedSocket(int type, std::uint32_t mark) {
  const int s = socket(AF_INET, type | SOCK_CLOEXEC, 0);
  if (s >= 0 && setsockopt(s, SOL_SOCKET, SO_MARK, &mark, sizeof(mark)) != 0) {
    close(s);
    return -1;
  }
  return s;
}

sockaddr_in deviceDns() {
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(53);
  inet_pton(AF_INET, kDeviceDns, &to.sin_addr);
  return to;
}

// DNS over TCP: one connection into the device per connection, copied both ways.
void relayTcp(int client, std::uint32_t mark) {
  const int up = markedSocket(SOCK_STREAM, mark);
  const sockaddr_in to = deviceDns();
  if (up < 0 || connect(up, reinterpret_cast<const sockaddr*>(&to), sizeof(to)) != 0) {
    if (up >= 0) close(up);
    close(client);
    return;
  }
  char buffer[16384];
  pollfd p[2] = {{client, POLLIN, 0}, {up, POLLIN, 0}};
  while (poll(p, 2, 10000) > 0) {
    const int from = (p[0].revents & (POLLIN | POLLHUP | POLLERR)) ? client : up;
    const int into = from == client ? up : client;
    const ssize_t n = read(from, buffer, sizeof(buffer));
    if (n <= 0 || send(into, buffer, static_cast<std::size_t>(n), MSG_NOSIGNAL) != n) break;
  }
  close(up);
  close(client);
}

struct Pending {
  int socket;
  sockaddr_in client;
  Clock::time_point deadline;
};

void run(int udp, int listener, std::uint32_t mark) {
  std::list<Pending> pending;
  std::vector<char> buffer(65536);
  for (;;) {
    std::vector<pollfd> p{{udp, POLLIN, 0}, {listener, POLLIN, 0}};
    for (const auto& q : pending) p.push_back({q.socket, POLLIN, 0});
    if (poll(p.data(), p.size(), 1000) < 0 && errno != EINTR) return;
    const auto now = Clock::now();
    auto it = pending.begin();
    for (std::size_t i = 2; i < p.size(); ++i, ++it) {
      if (p[i].revents & POLLIN) {
        const ssize_t n = recv(it->socket, buffer.data(), buffer.size(), 0);
        if (n > 0) {
          (void)sendto(udp, buffer.data(), static_cast<std::size_t>(n), 0, reinterpret_cast<sockaddr*>(&it->client),
                       sizeof(it->client));
        }
        it->deadline = now;  // answered (or failed): done
      }
    }
    pending.remove_if([&](const Pending& q) {
      if (q.deadline > now) return false;
      close(q.socket);
      return true;
    });
    if (p[0].revents & POLLIN) {
      sockaddr_in from{};
      socklen_t length = sizeof(from);
      const ssize_t n = recvfrom(udp, buffer.data(), buffer.size(), 0, reinterpret_cast<sockaddr*>(&from), &length);
      const int up = n > 0 && pending.size() < kMaxPending ? markedSocket(SOCK_DGRAM, mark) : -1;
      const sockaddr_in to = deviceDns();
      if (up >= 0 && connect(up, reinterpret_cast<const sockaddr*>(&to), sizeof(to)) == 0 &&
          send(up, buffer.data(), static_cast<std::size_t>(n), 0) == n) {
        pending.push_back({up, from, now + kQueryBudget});
      } else if (up >= 0) {
        close(up);
      }
    }
    if (p[1].revents & POLLIN) {
      const int client = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
      if (client >= 0) std::thread(relayTcp, client, mark).detach();
    }
  }
}

}  // namespace

std::string startLoopbackDns(std::uint32_t mark, std::uint16_t& port) {
  const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int udp = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof(local);
  if (listener < 0 || udp < 0 || bind(listener, reinterpret_cast<sockaddr*>(&local), sizeof(local)) != 0 ||
      listen(listener, 64) != 0 || getsockname(listener, reinterpret_cast<sockaddr*>(&local), &length) != 0 ||
      bind(udp, reinterpret_cast<sockaddr*>(&local), sizeof(local)) != 0) {
    const std::string why = std::strerror(errno);
    if (listener >= 0) close(listener);
    if (udp >= 0) close(udp);
    return "cannot answer the programs' DNS to loopback resolvers: " + why;
  }
  port = ntohs(local.sin_port);
  std::thread(run, udp, listener, mark).detach();
  return {};
}

}  // namespace orvo_helper
