#pragma once
// The Linux tunnel engine: the shared tunnel core (core/tunnel_core.h) over a TUN device with
// offload, one epoll loop and splice(2). Its own sockets carry a mark that policy routing
// sends around the device. Needs CAP_NET_ADMIN.
#include <csignal>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "core/log.h"
#include "engine_config.h"

namespace orvo_engine {

// Policy routing of the engine: its table, the mark of its own sockets and the priorities of
// its rules (the same in every run, so leftovers of a killed run are found by them).
inline constexpr std::uint32_t kRouteTable = 5200;
inline constexpr std::uint32_t kSocketMark = 0x5200;
inline constexpr std::uint32_t kFirstRulePriority = 5200;
inline constexpr std::uint32_t kLastRulePriority = 5203;

// Removes what an earlier run may have left (rules at the engine's priorities, routes in its
// table), only when no tunnel runs: it holds the tunnel's device meanwhile, which a running
// tunnel holds all its life. Answers "" or why not ("a tunnel is running: nothing is left
// over", or what failed).
[[nodiscard]] std::string removeLeftovers();
inline constexpr const char* kTunnelRunning = "a tunnel is running: nothing is left over";
// The exit status of `orvo_tunnel_helper --remove-leftovers` that refused for that reason.
inline constexpr int kExitTunnelRunning = 3;

// True when `address` belongs to this machine (loopback or an address of a local interface).
[[nodiscard]] bool isLocalAddress(Ipv4 address);

class Engine {
 public:
  // `controlFd` (owned by the caller): end of file or "stop" ends the loop. The signals in
  // `stopSignals` must be blocked in every thread; they end the loop too. `log` hears what the
  // engine does (may be empty).
  Engine(EngineConfig config, int controlFd, const sigset_t& stopSignals, LogSink log = {});
  ~Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // Sets up the device (the product's own, made new: "another tunnel is running" when it
  // exists), its address, routes and rules. "" when all is in place; otherwise what failed,
  // and nothing is left behind.
  [[nodiscard]] std::string start();
  // Runs until a stop message, end of file on the control descriptor or a stop signal (then
  // answers ""), or until the tunnel can no longer work: its device, rules or routes were
  // taken away, or a line's address became this machine's (then answers why). The control
  // descriptor's "ping" lines are answered with "pong".
  [[nodiscard]] std::string run();
  // Removes rules, routes and the device (also done by the destructor).
  void stop();
  // Control lines other than "stop" and "ping" go to `handler`, on the loop's thread.
  void onOtherControlLine(std::function<void(const std::string&)> handler);

 private:
  class Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace orvo_engine
