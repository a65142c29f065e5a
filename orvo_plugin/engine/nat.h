#pragma once
// The tunnel's NAT: a connection from an application, (source, source port, destination,
// destination port), is given a port n; the engine rewrites it to peer:n → device:listener
// and finds the original by n when the kernel hands it the accepted connection.
#include <chrono>
#include <cstdint>
#include <optional>
#include <unordered_map>
#include <deque>
#include <vector>

#include "packet.h"

namespace orvo_engine {

struct FlowKey {
  Ipv4 source = 0;
  std::uint16_t sourcePort = 0;
  Ipv4 destination = 0;
  std::uint16_t destinationPort = 0;
  bool operator==(const FlowKey&) const = default;
};

struct FlowKeyHash {
  std::size_t operator()(const FlowKey& k) const noexcept {
    std::uint64_t h = (static_cast<std::uint64_t>(k.source) << 32 | k.destination) * 0x9E3779B97F4A7C15ull;
    h ^= (static_cast<std::uint64_t>(k.sourcePort) << 16 | k.destinationPort) + (h >> 29);
    return static_cast<std::size_t>(h);
  }
};

class NatTable {
 public:
  using Clock = std::chrono::steady_clock;

  // Ports [first, last] are handed out.
  NatTable(std::uint16_t first, std::uint16_t last);

  // The port of an existing flow (touched), or nullopt.
  [[nodiscard]] std::optional<std::uint16_t> find(const FlowKey& key, Clock::time_point now);
  // A port for a new flow; nullopt when every port is taken.
  [[nodiscard]] std::optional<std::uint16_t> add(const FlowKey& key, Clock::time_point now);
  // The flow behind a port (touched), or nullptr.
  [[nodiscard]] const FlowKey* flow(std::uint16_t port, Clock::time_point now);
  // Keeps a flow from expiring while the engine relays it.
  void pin(std::uint16_t port, bool pinned);
  void remove(std::uint16_t port);
  // Removes unpinned flows idle longer than `idle`.
  void expire(Clock::time_point now, Clock::duration idle);
  [[nodiscard]] std::size_t size() const { return byKey_.size(); }

 private:
  struct Slot {
    bool used = false;
    bool pinned = false;
    FlowKey key;
    Clock::time_point lastSeen;
  };
  std::uint16_t first_;
  std::vector<Slot> slots_;  // index = port - first_
  std::deque<std::uint16_t> free_;  // taken from the back, freed to the front
  std::unordered_map<FlowKey, std::uint16_t, FlowKeyHash> byKey_;
};

}  // namespace orvo_engine
