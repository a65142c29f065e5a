#pragma once
// The tunnel's NAT: a connection from an application, (source, source port, destination,
// destination port), is given a port n; the engine rewrites it to peer:n → device:listener
// and finds the original by n when the kernel hands it the accepted connection.
//
// Every flow has an owner (who opened it, as far as the engine can tell). An owner holds at
// most its share of the ports; at its share its own oldest ended flow makes room, and when
// every port is taken the oldest ended flow of anyone does. A flow that a reset ended is
// freed as soon as the reset has passed. Flows being relayed are never taken.
#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>
#include <unordered_map>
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
  using Owner = std::uint32_t;

  // Ports [first, last] are handed out (first at least 1); an owner holds at most
  // `ownerShare` of them (0: no limit).
  NatTable(std::uint16_t first, std::uint16_t last, std::size_t ownerShare = 0);

  // The port of an existing flow (touched), or nullopt.
  [[nodiscard]] std::optional<std::uint16_t> find(const FlowKey& key, Clock::time_point now);
  // A port for a new flow of `owner`; nullopt when the owner is at its share, or every port
  // is taken, with no ended flow to make room.
  [[nodiscard]] std::optional<std::uint16_t> add(const FlowKey& key, Clock::time_point now, Owner owner = 0);
  // The flow behind a port (touched), or nullptr.
  [[nodiscard]] const FlowKey* flow(std::uint16_t port, Clock::time_point now);
  [[nodiscard]] Owner ownerOf(std::uint16_t port) const;
  // When a packet last passed on the flow (either way); nullopt for no flow.
  [[nodiscard]] std::optional<Clock::time_point> lastSeen(std::uint16_t port) const;

  // The engine relays the flow: nothing takes it until `ended`.
  void pin(std::uint16_t port);
  // The relay on `port` is over: the flow stays for its last packets (the kernel still
  // closes it through the device), first in line to make room.
  void ended(std::uint16_t port, Clock::time_point now);
  // A reset passed on the flow: it is freed now, or when its relay ends.
  void reset(std::uint16_t port);
  void remove(std::uint16_t port);
  // Removes flows not relayed and idle longer than `idle`.
  void expire(Clock::time_point now, Clock::duration idle);
  [[nodiscard]] std::size_t size() const { return byKey_.size(); }
  [[nodiscard]] std::size_t held(Owner owner) const;

 private:
  static constexpr std::uint16_t kNone = 0xFFFF;
  enum class State : std::uint8_t { free, opening, relayed, ended };
  struct Slot {
    FlowKey key;
    Clock::time_point lastSeen;
    Owner owner = 0;
    // Links of the ended flows, oldest first: of all owners, and of this slot's owner.
    std::uint16_t prev = kNone, next = kNone, ownerPrev = kNone, ownerNext = kNone;
    State state = State::free;
    bool resetSeen = false;
  };
  struct OwnerFlows {
    std::size_t held = 0;
    std::uint16_t oldest = kNone, newest = kNone;  // its ended flows
  };
  [[nodiscard]] const Slot* slotOf(std::uint16_t port) const;
  [[nodiscard]] Slot* slotOf(std::uint16_t port);
  void link(std::uint16_t index);
  void unlink(std::uint16_t index);
  void freeIndex(std::uint16_t index);

  std::uint16_t first_;
  std::size_t ownerShare_;
  std::vector<Slot> slots_;  // index = port - first_
  std::deque<std::uint16_t> free_;  // taken from the back, freed to the front
  std::unordered_map<FlowKey, std::uint16_t, FlowKeyHash> byKey_;
  std::unordered_map<Owner, OwnerFlows> owners_;
  std::uint16_t oldest_ = kNone, newest_ = kNone;  // ended flows of all owners
};

}  // namespace orvo_engine
