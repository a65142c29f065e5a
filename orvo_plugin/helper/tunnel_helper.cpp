// orvo_tunnel_helper: the one program that holds CAP_NET_ADMIN (a file capability; only one
// group may run it). The tunnel component starts it with a socket as descriptor 3, sends the
// configuration file's text ("<size>\n" then the bytes) and reads one line back: "OK" once
// the device, routes and rules are in place, otherwise why not. After "OK" it answers each
// "ping" with "pong" (the component's heartbeat). It ends, removing all it set up, on "stop",
// on end of file (the client is gone), on SIGTERM/SIGINT/SIGHUP and when its parent dies; when
// the tunnel ends by itself (its device, rules or routes were taken away) it says why in a last
// line, "ended: <why>". There is one tunnel per network namespace: the device it makes (always
// the product's, made new) is its lock. `orvo_tunnel_helper --remove-leftovers` removes what a
// killed run left, and nothing while a tunnel runs.
#include <netdb.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "app_request.h"
#include "loopback_dns.h"
#include "engine_config.h"
#include "linux/app_marks.h"
#include "linux/engine.h"
#include "tunnel_config.h"

namespace {

constexpr int kControlFd = 3;
constexpr std::size_t kMaxConfigBytes = 64 * 1024;

void answer(const std::string& line) {
  const std::string text = line + "\n";
  (void)!send(kControlFd, text.data(), text.size(), MSG_NOSIGNAL);
}

bool readExactly(int fd, char* out, std::size_t size) {
  std::size_t got = 0;
  while (got < size) {
    const ssize_t n = read(fd, out + got, size - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    got += static_cast<std::size_t>(n);
  }
  return true;
}

bool readConfig(std::string& text) {
  std::string header;
  char c = 0;
  while (header.size() < 16) {
    if (!readExactly(kControlFd, &c, 1)) return false;
    if (c == '\n') break;
    if (c < '0' || c > '9') return false;
    header.push_back(c);
  }
  if (header.empty() || c != '\n') return false;
  const std::size_t size = std::stoul(header);
  if (size > kMaxConfigBytes) return false;
  text.resize(size);
  return readExactly(kControlFd, text.data(), size);
}

// The SOCKS servers' names are resolved now, while the machine's routes are still its own.
std::string resolveOutbounds(orvo_engine::EngineConfig& config) {
  for (auto& out : config.outbounds) {
    if (out.kind != orvo_engine::Outbound::Kind::socks) continue;
    if (out.address == 0) {
      addrinfo hints{};
      hints.ai_family = AF_INET;
      hints.ai_socktype = SOCK_STREAM;
      addrinfo* found = nullptr;
      if (getaddrinfo(out.host.c_str(), nullptr, &hints, &found) != 0 || !found) return "cannot resolve " + out.host;
      out.address = ntohl(reinterpret_cast<const sockaddr_in*>(found->ai_addr)->sin_addr.s_addr);
      freeaddrinfo(found);
    }
    if (orvo_engine::isLocalAddress(out.address)) {
      return "the line's server is on this machine: its own traffic would loop through the tunnel";
    }
  }
  return {};
}

}  // namespace

int main(int argc, char** argv) {
  // The stop signals are taken by the loop, so a stop always cleans up: block them first.
  sigset_t stops;
  sigemptyset(&stops);
  sigaddset(&stops, SIGTERM);
  sigaddset(&stops, SIGINT);
  sigaddset(&stops, SIGHUP);
  sigprocmask(SIG_BLOCK, &stops, nullptr);
  signal(SIGPIPE, SIG_IGN);

  if (argc == 2 && std::strcmp(argv[1], "--remove-leftovers") == 0) {
    std::string error = orvo_engine::removeLeftovers();
    if (error.empty()) error = orvo_engine::removeAppMarks();  // only while no tunnel runs, as the rules
    if (!error.empty()) std::fprintf(stderr, "%s\n", error.c_str());
    return error.empty() ? 0 : error == orvo_engine::kTunnelRunning ? orvo_engine::kExitTunnelRunning : 1;
  }
  // Per-application mode: only the sockets of the caller's own cgroup go into the tunnel.
  orvo_helper::CheckedCgroup apps;
  const bool appMode = argc == 3 && std::strcmp(argv[1], "--apps") == 0;
  if (argc == 3 && std::strcmp(argv[1], "--check-apps") == 0) {
    std::string error = orvo_helper::checkCallersCgroup(argv[2], apps);
    if (error.empty()) error = orvo_engine::checkAppMarks(apps.path);
    if (!error.empty()) std::fprintf(stderr, "%s\n", error.c_str());
    return error.empty() ? 0 : 1;
  }
  if (argc != 1 && !appMode) {
    std::fprintf(stderr,
                 "usage: orvo_tunnel_helper [--remove-leftovers | --apps <cgroup> | --check-apps <cgroup>] "
                 "(started by the tunnel component or the redirection library)\n");
    return 2;
  }

  // Two descriptors per connection: take all the descriptors the system allows this process.
  rlimit files{};
  if (getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
    files.rlim_cur = files.rlim_max;
    setrlimit(RLIMIT_NOFILE, &files);
  }

  const pid_t parent = getppid();
  prctl(PR_SET_PDEATHSIG, SIGTERM);
  if (getppid() != parent) return 1;  // the parent died before the request took hold

  std::string text;
  if (!readConfig(text)) {
    answer("the tunnel helper got no configuration");
    return 1;
  }
  const auto parsed = orvo_plugin::parseTunnelFile(text);
  if (!parsed.file) {
    answer("bad configuration: " + parsed.error);
    return 1;
  }
  std::string error;
  auto config = orvo_engine::engineConfigFrom(*parsed.file, error);
  if (!config) {
    answer("bad configuration: " + error);
    return 1;
  }
  if (error = resolveOutbounds(*config); !error.empty()) {
    answer(error);
    return 1;
  }
  if (appMode) {
    if (error = orvo_helper::checkCallersCgroup(argv[2], apps); !error.empty()) {
      answer(error);
      return 1;
    }
    config->appMark = orvo_engine::kAppMark;
  }
  const std::string device = config->deviceName;
  // What the engine says goes to stderr, the component's own, as the helper's other words do.
  const auto toStderr = [](orvo_engine::LogLevel level, const std::string& text) {
    if (level == orvo_engine::LogLevel::debug) return;
    std::fprintf(stderr, "orvo_tunnel_helper: %s: %s\n", orvo_engine::levelName(level), text.c_str());
  };
  orvo_engine::Engine engine(std::move(*config), kControlFd, stops, toStderr);
  if (error = engine.start(); !error.empty()) {
    answer(error);
    return 1;
  }
  if (appMode) {
    std::uint16_t loopbackDns = 0;
    error = orvo_helper::loosenDeviceFilter(device);
    if (error.empty()) error = orvo_helper::startLoopbackDns(orvo_engine::kAppMark, loopbackDns);
    if (error.empty()) error = orvo_engine::installAppMarks(apps.path, loopbackDns);
    // nftables resolved the path by itself: it must have found the cgroup that was checked.
    if (error.empty() && !orvo_helper::stillTheSame(apps)) {
      error = "the programs' cgroup changed while the tunnel was set up";
    }
    if (!error.empty()) {
      (void)orvo_engine::removeAppMarks();
      engine.stop();
      answer(error);
      return 1;
    }
    engine.onOtherControlLine([&apps](const std::string& line) {
      if (line != "udp on" && line != "udp off") return;
      const std::string why = orvo_engine::setAppUdp(apps.path, line == "udp on");
      answer(why.empty() ? line : "udp failed: " + why);
    });
  }
  answer("OK");
  // A killed per-application run's marks, if any, after the answer: nftables costs the start
  // tens of milliseconds, and those marks route nothing once this tunnel's rules are in place.
  if (!appMode) (void)orvo_engine::removeAppMarks();
  const std::string why = engine.run();
  if (appMode) (void)orvo_engine::removeAppMarks();
  engine.stop();
  if (why.empty()) return 0;
  answer("ended: " + why);
  return 1;
}
