// The Linux end of the wintun test double (engine/win/tests/wintun_double.cpp): stands for the
// adapter in the test's network namespace. Each loopback TCP connection from the double is one
// adapter: the bridge makes a TUN device for it with the given address and MTU (what Windows
// makes of the engine's requests, which the test checks separately), answers one byte (1: made,
// 0: not), then carries the device's packets, each as a 2-byte big-endian length and its
// bytes; an empty frame from the double marks the start of its session. When the connection
// ends the device goes, with its address and routes, as a closed adapter does.
//   wintun_bridge <device> <port> <address>/<prefix> <mtu>
// Prints "ready" once the port listens, and "device made", "session started", "session ended"
// and "device removed" as they happen.
#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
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

void say(const char* text) {
  std::printf("%s\n", text);
  std::fflush(stdout);
}

// Runs ip(8) with the given arguments; true when it succeeded.
bool ip(std::vector<std::string> args) {
  std::vector<char*> argv;
  static char name[] = "ip";
  argv.push_back(name);
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  const pid_t child = fork();
  if (child < 0) return false;
  if (child == 0) {
    execvp("ip", argv.data());
    _exit(127);
  }
  int status = 0;
  while (waitpid(child, &status, 0) < 0) {
    if (errno != EINTR) return false;
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// The adapter's device, up with its address and MTU; -1 when it cannot be made.
int makeDevice(const char* name, const std::string& address, const std::string& mtu) {
  const int tun = open("/dev/net/tun", O_RDWR | O_CLOEXEC);
  ifreq request{};
  request.ifr_flags = IFF_TUN | IFF_NO_PI;
  std::strncpy(request.ifr_name, name, IFNAMSIZ - 1);
  if (tun < 0 || ioctl(tun, TUNSETIFF, &request) != 0) {
    std::perror("wintun_bridge: cannot create the device");
    if (tun >= 0) close(tun);
    return -1;
  }
  fcntl(tun, F_SETFL, O_NONBLOCK);
  // A queue about as deep as wintun's 4 MB ring: on busy cores the bridge drains it late.
  if (!ip({"addr", "add", address, "dev", name}) ||
      !ip({"link", "set", name, "mtu", mtu, "txqueuelen", "3000", "up"})) {
    std::fprintf(stderr, "wintun_bridge: cannot configure the device\n");
    close(tun);
    return -1;
  }
  return tun;
}

// Until the connection ends: device to connection, connection to device. Sets `started` when
// the double's session began.
void relay(int tun, int connection, bool& started) {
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
        if (size == 0 && !started) {
          started = true;
          say("session started");
        }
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
  if (argc != 5) {
    std::fprintf(stderr, "usage: wintun_bridge <device> <port> <address>/<prefix> <mtu>\n");
    return 2;
  }
  std::signal(SIGPIPE, SIG_IGN);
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
  say("ready");
  for (;;) {
    const int connection = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (connection < 0) {
      if (errno == EINTR) continue;
      return 1;
    }
    setsockopt(connection, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
    const int tun = makeDevice(argv[1], argv[3], argv[4]);
    const unsigned char made = tun >= 0 ? 1 : 0;
    if (tun >= 0) say("device made");
    bool started = false;
    if (writeAll(connection, &made, 1) && tun >= 0) relay(tun, connection, started);
    close(connection);
    if (started) say("session ended");
    if (tun >= 0) {
      close(tun);  // a device nobody holds goes, with its address and routes
      say("device removed");
    }
  }
}
