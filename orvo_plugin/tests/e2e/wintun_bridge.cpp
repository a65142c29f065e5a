// The Linux end of the wintun test double (engine/win/tests/wintun_double.cpp): owns a TUN
// device in the test's network namespace and carries its packets to and from the double over
// one loopback TCP connection at a time, each packet as a 2-byte big-endian length and its
// bytes.
//   wintun_bridge <device> <port>
// Prints "ready" once the device exists and the port listens, and "session started" /
// "session ended" per connection. The device goes when the bridge ends.
#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

bool writeAll(int fd, const unsigned char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = write(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

// Until the connection ends: device to connection, connection to device.
void relay(int tun, int connection) {
  std::vector<unsigned char> fromTun(2 + 65535);
  std::vector<unsigned char> fromSocket;  // bytes not yet a whole frame
  std::vector<unsigned char> chunk(256 * 1024);
  pollfd fds[2] = {{tun, POLLIN, 0}, {connection, POLLIN, 0}};
  for (;;) {
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[0].revents & POLLIN) {
      // A few packets per wake-up, so one side cannot starve the other.
      for (int i = 0; i < 64; ++i) {
        const ssize_t n = read(tun, fromTun.data() + 2, 65535);
        if (n <= 0) break;
        fromTun[0] = static_cast<unsigned char>(n >> 8);
        fromTun[1] = static_cast<unsigned char>(n & 0xFF);
        if (!writeAll(connection, fromTun.data(), static_cast<std::size_t>(n) + 2)) return;
      }
    }
    if (fds[1].revents & (POLLIN | POLLHUP | POLLERR)) {
      const ssize_t n = read(connection, chunk.data(), chunk.size());
      if (n <= 0) return;
      fromSocket.insert(fromSocket.end(), chunk.begin(), chunk.begin() + n);
      std::size_t at = 0;
      while (fromSocket.size() - at >= 2) {
        const std::size_t size = (std::size_t{fromSocket[at]} << 8) | fromSocket[at + 1];
        if (fromSocket.size() - at - 2 < size) break;
        // A packet the device refuses (malformed) is dropped, as a real adapter would.
        if (size > 0 && write(tun, fromSocket.data() + at + 2, size) < 0 && errno != EINVAL) {
          if (errno != ENOBUFS && errno != EAGAIN) return;
        }
        at += 2 + size;
      }
      fromSocket.erase(fromSocket.begin(), fromSocket.begin() + static_cast<std::ptrdiff_t>(at));
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: wintun_bridge <device> <port>\n");
    return 2;
  }
  std::signal(SIGPIPE, SIG_IGN);
  const int tun = open("/dev/net/tun", O_RDWR | O_CLOEXEC);
  ifreq request{};
  request.ifr_flags = IFF_TUN | IFF_NO_PI;
  std::strncpy(request.ifr_name, argv[1], IFNAMSIZ - 1);
  if (tun < 0 || ioctl(tun, TUNSETIFF, &request) != 0) {
    std::perror("wintun_bridge: cannot create the device");
    return 1;
  }
  fcntl(tun, F_SETFL, O_NONBLOCK);
  const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int on = 1;
  setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_port = htons(static_cast<std::uint16_t>(std::atoi(argv[2])));
  at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(listener, reinterpret_cast<sockaddr*>(&at), sizeof(at)) != 0 || listen(listener, 1) != 0) {
    std::perror("wintun_bridge: cannot listen");
    return 1;
  }
  std::printf("ready\n");
  std::fflush(stdout);
  for (;;) {
    const int connection = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (connection < 0) {
      if (errno == EINTR) continue;
      return 1;
    }
    setsockopt(connection, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
    std::printf("session started\n");
    std::fflush(stdout);
    relay(tun, connection);
    close(connection);
    // What the device still holds belonged to the ended session.
    unsigned char drain[65535];
    while (read(tun, drain, sizeof(drain)) > 0) {
    }
    std::printf("session ended\n");
    std::fflush(stdout);
  }
}
