#pragma once
// What the tunnel core needs of its platform, and nothing more: the device's packets, the
// routes and rules that send traffic into it, outbound sockets that never loop into it,
// waiting for events, and moving a relayed connection's bytes (Linux splices, Windows copies).
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "engine_config.h"
#include "socket_shim.h"
#include "socks_udp.h"
#include "stream_relay.h"

namespace orvo_engine::core {

// Event bits, the values of epoll's (a Linux platform passes them through unchanged).
inline constexpr std::uint32_t kReadable = 0x001;
inline constexpr std::uint32_t kWritable = 0x004;
inline constexpr std::uint32_t kFailed = 0x008;
inline constexpr std::uint32_t kHangUp = 0x010;

struct Watch;  // the core's; opaque to the platform, handed back with its events

struct Event {
  Watch* watch = nullptr;
  std::uint32_t events = 0;
};

// What a wait brought besides the sockets' events.
struct Woken {
  bool tick = false;  // a second has passed (timeouts, idle flows)
  bool stop = false;  // asked to stop (the component, a signal)
  std::string why;    // the tunnel can no longer work: the platform's reason (then stop too)
};

// A packet as the device gave it: `header` bytes of the platform's own in front (0 without),
// and whether its TCP/UDP checksum was left to the device (offload: the field holds the
// pseudo-header sum).
struct Frame {
  std::size_t header = 0;
  bool partialChecksum = false;
};

// A platform's way of moving one direction's bytes outside the relay's buffers (Linux: a pipe).
struct BytePath {
  virtual ~BytePath() = default;
};

// The relayed connection's side the platform moves bytes of; see relay::Streams.
struct RelayEnds {
  net::Socket client, upstream;
  std::optional<socks5::Handshake> handshake;
  std::vector<std::uint8_t> pending;  // handshake bytes not yet sent
  std::unique_ptr<relay::Buffer> up, down;  // client → line, line → client
  std::unique_ptr<BytePath> upPath, downPath;  // the same, outside the buffers
  bool clientEof = false, upstreamEof = false, upShut = false, downShut = false;
};

// The platform's sockets for the shared connection steps.
struct SocketIo {
  static long receive(net::Handle s, std::uint8_t* data, std::size_t size) { return net::receive(s, data, size); }
  static long transmit(net::Handle s, const std::uint8_t* data, std::size_t size) {
    return net::transmit(s, data, size);
  }
  static bool blocked() { return net::wouldBlock(net::lastError()); }
  static void shutWrite(net::Handle s) {
#ifdef _WIN32
    ::shutdown(s, SD_SEND);
#else
    ::shutdown(s, SHUT_WR);
#endif
  }
};
using Streams = relay::Streams<SocketIo>;

using Readable = Streams::Readable;

class Platform {
 public:
  virtual ~Platform() = default;

  // Makes the device with the configuration's address and MTU, up; nothing routed to it yet.
  // "" or what failed.
  [[nodiscard]] virtual std::string openDevice() = 0;
  // Routes and rules that send the machine's traffic into the device, checked to work for the
  // lines. "" or what failed. Called once the core listens on the device's address, on
  // `listenerPort` (a firewall may need to let the redirected connections in).
  [[nodiscard]] virtual std::string addRoutes(std::uint16_t listenerPort) = 0;
  // Removes routes, rules and the device; the core's sockets are closed by then.
  virtual void close() = 0;

  // The device's packets. readPacket answers the frame's length (its header included), 0 when
  // none waits, < 0 when the device is gone. Reads take `header` bytes more than a packet.
  [[nodiscard]] virtual std::size_t frameHeader() const = 0;
  virtual long readPacket(std::uint8_t* buffer, std::size_t size, Frame& frame) = 0;
  // A packet the core read and rewrote, with the header it came with.
  virtual void writeFrame(const std::uint8_t* frame, std::size_t size) = 0;
  // A packet the core made.
  virtual void writePacket(const std::uint8_t* packet, std::size_t size) = 0;

  // An outbound socket (SOCK_STREAM, SOCK_DGRAM), non-blocking, that leaves around the device.
  virtual net::Socket outboundSocket(int type) = 0;

  // Waiting. `events` are kReadable | kWritable; failures and hang-ups are always reported.
  virtual void watchDevice(Watch* w) = 0;
  virtual void watch(net::Handle s, Watch* w, std::uint32_t events) = 0;
  virtual void change(net::Handle s, Watch* w, std::uint32_t events) = 0;
  // `s` is about to be closed (a platform whose waiting forgets closed sockets by itself may
  // do nothing).
  virtual void forget(net::Handle s) = 0;
  // Until something happens; the platform's own business (its control channel, signals, its
  // routing watch) is done inside and reported through `woken`.
  virtual void wait(std::vector<Event>& events, Woken& woken) = 0;

  // One relaying step of a connection; `release` gives back what it holds of the platform's.
  virtual relay::Step pump(RelayEnds& c, Readable readable) = 0;
  virtual void release(RelayEnds& c) = 0;

  // Who opened a flow: a user of this machine, or a source address (see SocketOwners).
  virtual std::uint32_t ownerOf(int protocol, Ipv4 local, std::uint16_t localPort, Ipv4 remote,
                                std::uint16_t remotePort) = 0;
  // The sockets the engine may hold (its relayed connections take two each).
  [[nodiscard]] virtual std::size_t descriptorLimit() const = 0;
  // Every IPv4 address of this machine's interfaces with its netmask; nullopt when unknown.
  virtual std::optional<std::vector<Ipv4Network>> localNetworks() = 0;
};

}  // namespace orvo_engine::core
