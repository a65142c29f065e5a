/*
 * Hands out ports to flows and finds either from the other: byKey_ leads from flow to port, slots_
 * from port to flow, and free_ holds the unused ports. A port is either in free_ or in a used slot
 * with its byKey_ entry, so add() and remove() change the three together. Lookups refresh
 * lastSeen, which expire() measures against.
 */
#include "nat.h"

namespace orvo_engine {

// For ports 10 to 12, free_ becomes 12, 11, 10 and the back, 10, goes out first. If last is below
// first the table is empty and add() gives nullopt.
NatTable::NatTable(std::uint16_t first, std::uint16_t last) : first_(first) {
  const std::size_t count = last >= first ? static_cast<std::size_t>(last - first) + 1 : 0;
  slots_.resize(count);
  // Lowest ports first, so a freed port is the last to come back.
  for (std::size_t i = count; i-- > 0;) free_.push_back(static_cast<std::uint16_t>(first + i));
}

std::optional<std::uint16_t> NatTable::find(const FlowKey& key, Clock::time_point now) {
  const auto it = byKey_.find(key);
  if (it == byKey_.end()) return std::nullopt;
  slots_[it->second - first_].lastSeen = now;
  return it->second;
}

std::optional<std::uint16_t> NatTable::add(const FlowKey& key, Clock::time_point now) {
  if (const auto existing = find(key, now)) return existing;
  if (free_.empty()) return std::nullopt;
  const std::uint16_t port = free_.back();
  free_.pop_back();
  slots_[port - first_] = Slot{true, false, key, now};
  byKey_.emplace(key, port);
  return port;
}

// The pointer leads into the slot, whose key is cleared when the port is removed; copy the key to
// keep it longer.
const FlowKey* NatTable::flow(std::uint16_t port, Clock::time_point now) {
  if (port < first_ || static_cast<std::size_t>(port - first_) >= slots_.size()) return nullptr;
  Slot& slot = slots_[port - first_];
  if (!slot.used) return nullptr;
  slot.lastSeen = now;
  return &slot.key;
}

void NatTable::pin(std::uint16_t port, bool pinned) {
  if (port < first_ || static_cast<std::size_t>(port - first_) >= slots_.size()) return;
  slots_[port - first_].pinned = pinned;
}

void NatTable::remove(std::uint16_t port) {
  if (port < first_ || static_cast<std::size_t>(port - first_) >= slots_.size()) return;
  Slot& slot = slots_[port - first_];
  if (!slot.used) return;
  // The key must be erased from the map before the slot is reset, which wipes it.
  byKey_.erase(slot.key);
  slot = Slot{};
  // Reused last: a late packet of the old flow must not meet a new one on the same port.
  free_.push_front(port);
}

void NatTable::expire(Clock::time_point now, Clock::duration idle) {
  for (std::size_t i = 0; i < slots_.size(); ++i) {
    const Slot& slot = slots_[i];
    if (slot.used && !slot.pinned && now - slot.lastSeen > idle) remove(static_cast<std::uint16_t>(first_ + i));
  }
}

}  // namespace orvo_engine
