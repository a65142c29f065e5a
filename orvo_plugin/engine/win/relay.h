#pragma once
// The Windows tunnel's relay: one loop (poll) that accepts the connections the adapter's TCP
// was rewritten to, finds where each was meant to go, opens the way out (SOCKS5 CONNECT through
// the line with its user name and password, by name for fake addresses, or a direct
// connection, resolving a direct name against the file's DNS server) and copies both ways.
// Every socket it opens towards the network is handed to `prepareOutbound` first, which keeps
// it off the adapter (IP_UNICAST_IF on Windows). Plain sockets code: Winsock or BSD sockets,
// so it runs on Linux too.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "engine_config.h"
#include "win/packet_router.h"

#if defined(_WIN32)
#include <winsock2.h>
#endif

namespace orvo_engine::win {

#if defined(_WIN32)
using SocketHandle = SOCKET;
#else
using SocketHandle = int;
#endif

struct RelayHooks {
  // The destination of a connection accepted from address:port; nullopt refuses it.
  std::function<std::optional<FlowTarget>(Ipv4 from, std::uint16_t port)> accepted;
  // The relay is done with the connection from that port.
  std::function<void(std::uint16_t port)> released;
  // Prepares a socket towards the network (TCP or UDP); false refuses the connection.
  std::function<bool(SocketHandle socket)> prepareOutbound;
  // Called about once a second from the loop.
  std::function<void()> tick;
  // Where the file's DNS server answers (tests use another port).
  std::uint16_t dnsPort = 53;
};

class Relay {
 public:
  Relay(EngineConfig config, RelayHooks hooks);
  ~Relay();
  Relay(const Relay&) = delete;
  Relay& operator=(const Relay&) = delete;

  // Listens on address:0. "" when listening; otherwise why not.
  [[nodiscard]] std::string listen(Ipv4 address);
  [[nodiscard]] std::uint16_t port() const;
  // Runs until stop(); from one thread.
  void run();
  // From any thread: ends run() soon.
  void stop();
  // Connections being opened or relayed (for tests and measurements).
  [[nodiscard]] std::size_t connections() const;

 private:
  class Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace orvo_engine::win
