/*
 * Gives each flow a port of a fixed range and finds the flow again from that port. add() takes a
 * port from free_, or first frees an ended flow when the owner's share or the range is used up;
 * find() and flow() look up in the two directions and refresh the time. A slot goes from opening,
 * through relayed if pin() is called, to ended, and freeIndex() is the one way back to free. Ended
 * slots are linked by index in two lists, one for the whole table and one per owner, both oldest
 * first.
 */
#include "nat.h"

#include <algorithm>

namespace orvo_engine {

// Port 0 is never handed out: a range of 0 to 3 becomes 1 to 3, with three slots, and the first
// add() gets port 1. A range whose end lies before its start gives an empty table, where add()
// finds no port.
NatTable::NatTable(std::uint16_t first, std::uint16_t last, std::size_t ownerShare)
    : first_(std::max<std::uint16_t>(first, 1)), ownerShare_(ownerShare) {
  const std::size_t count = last >= first_ ? static_cast<std::size_t>(last - first_) + 1 : 0;
  slots_.resize(count);
  // Lowest ports first, so a freed port is the last to come back.
  for (std::size_t i = count; i-- > 0;) free_.push_back(static_cast<std::uint16_t>(first_ + i));
}

const NatTable::Slot* NatTable::slotOf(std::uint16_t port) const {
  // The lower bound is tested first, so the subtraction can't go negative. Ports outside the range
  // and free slots both give null.
  if (port < first_ || static_cast<std::size_t>(port - first_) >= slots_.size()) return nullptr;
  const Slot& slot = slots_[port - first_];
  return slot.state == State::free ? nullptr : &slot;
}

NatTable::Slot* NatTable::slotOf(std::uint16_t port) {
  return const_cast<Slot*>(static_cast<const NatTable*>(this)->slotOf(port));
}

std::optional<std::uint16_t> NatTable::find(const FlowKey& key, Clock::time_point now) {
  const auto it = byKey_.find(key);
  if (it == byKey_.end()) return std::nullopt;
  // byKey_ holds only flows with a slot in use, so the index needs no check.
  slots_[it->second - first_].lastSeen = now;
  return it->second;
}

// Returns the port the flow already has, or a new one. Returns nothing when room is needed and
// there is no ended flow to give up; opening and relayed flows are not pushed out. A share of 0
// means no limit.
std::optional<std::uint16_t> NatTable::add(const FlowKey& key, Clock::time_point now, Owner owner) {
  if (const auto existing = find(key, now)) return existing;
  const auto mine = owners_.find(owner);
  if (ownerShare_ != 0 && mine != owners_.end() && mine->second.held >= ownerShare_) {
    // At its share an owner makes room with its own oldest ended flow, never with anyone else's.
    if (mine->second.oldest == kNone) return std::nullopt;
    freeIndex(mine->second.oldest);
  }
  if (free_.empty()) {
    // With the whole range in use, the flow that ended first goes, whoever owns it.
    if (oldest_ == kNone) return std::nullopt;
    freeIndex(oldest_);
  }
  const std::uint16_t port = free_.back();
  free_.pop_back();
  Slot& slot = slots_[port - first_];
  slot = Slot{};
  slot.key = key;
  slot.lastSeen = now;
  slot.owner = owner;
  slot.state = State::opening;
  // Looked up anew, not through `mine`: with a share of 1, freeing the owner's only flow above has
  // erased its entry.
  ++owners_[owner].held;
  byKey_.emplace(key, port);
  return port;
}

// The pointer leads into the slot, whose key is cleared when the flow is freed.
const FlowKey* NatTable::flow(std::uint16_t port, Clock::time_point now) {
  Slot* slot = slotOf(port);
  if (!slot) return nullptr;
  slot->lastSeen = now;
  return &slot->key;
}

NatTable::Owner NatTable::ownerOf(std::uint16_t port) const {
  const Slot* slot = slotOf(port);
  return slot ? slot->owner : 0;
}

std::optional<NatTable::Clock::time_point> NatTable::lastSeen(std::uint16_t port) const {
  const Slot* slot = slotOf(port);
  if (!slot) return std::nullopt;
  return slot->lastSeen;
}

std::size_t NatTable::held(Owner owner) const {
  const auto it = owners_.find(owner);
  return it == owners_.end() ? 0 : it->second.held;
}

// Takes the flow out of reach of expire(), which skips relayed slots. Flows past the opening state
// stay as they are.
void NatTable::pin(std::uint16_t port) {
  Slot* slot = slotOf(port);
  if (slot && slot->state == State::opening) slot->state = State::relayed;
}

// Keeps the port for late packets until expire() or add() frees it; a second call changes nothing.
// After a reset it is freed at once.
void NatTable::ended(std::uint16_t port, Clock::time_point now) {
  Slot* slot = slotOf(port);
  if (!slot || slot->state == State::ended) return;
  if (slot->resetSeen) return remove(port);
  slot->state = State::ended;
  slot->lastSeen = now;
  link(static_cast<std::uint16_t>(port - first_));
}

void NatTable::reset(std::uint16_t port) {
  Slot* slot = slotOf(port);
  if (!slot) return;
  if (slot->state == State::relayed) {
    slot->resetSeen = true;  // the relay's end frees it
  } else {
    remove(port);
  }
}

void NatTable::remove(std::uint16_t port) {
  if (slotOf(port)) freeIndex(static_cast<std::uint16_t>(port - first_));
}

// Order matters: unlink() needs the owner's entry, and the key and owner must be read before the
// slot is cleared.
void NatTable::freeIndex(std::uint16_t index) {
  Slot& slot = slots_[index];
  if (slot.state == State::ended) unlink(index);
  byKey_.erase(slot.key);
  if (auto it = owners_.find(slot.owner); it != owners_.end() && --it->second.held == 0) owners_.erase(it);
  slot = Slot{};
  // Reused last: a late packet of the old flow must not meet a new one on the same port.
  free_.push_front(static_cast<std::uint16_t>(first_ + index));
}

// Appends to the new end of both lists. They are ordered by when flows ended; a later refresh of
// lastSeen does not move a flow.
void NatTable::link(std::uint16_t index) {
  Slot& slot = slots_[index];
  slot.prev = newest_;
  slot.next = kNone;
  if (newest_ != kNone) slots_[newest_].next = index;
  newest_ = index;
  if (oldest_ == kNone) oldest_ = index;
  OwnerFlows& owner = owners_[slot.owner];
  slot.ownerPrev = owner.newest;
  slot.ownerNext = kNone;
  if (owner.newest != kNone) slots_[owner.newest].ownerNext = index;
  owner.newest = index;
  if (owner.oldest == kNone) owner.oldest = index;
}

// A missing neighbour means that the list's own end moves instead: taking B out of A, B, C joins A
// and C, taking A out makes B the oldest.
void NatTable::unlink(std::uint16_t index) {
  Slot& slot = slots_[index];
  (slot.prev != kNone ? slots_[slot.prev].next : oldest_) = slot.next;
  (slot.next != kNone ? slots_[slot.next].prev : newest_) = slot.prev;
  OwnerFlows& owner = owners_[slot.owner];
  (slot.ownerPrev != kNone ? slots_[slot.ownerPrev].ownerNext : owner.oldest) = slot.ownerNext;
  (slot.ownerNext != kNone ? slots_[slot.ownerNext].ownerPrev : owner.newest) = slot.ownerPrev;
  slot.prev = slot.next = slot.ownerPrev = slot.ownerNext = kNone;
}

// Walks the whole range. Relayed flows stay however long they are quiet, and a flow idle for
// exactly `idle` stays too.
void NatTable::expire(Clock::time_point now, Clock::duration idle) {
  for (std::size_t i = 0; i < slots_.size(); ++i) {
    const Slot& slot = slots_[i];
    if ((slot.state == State::opening || slot.state == State::ended) && now - slot.lastSeen > idle) {
      freeIndex(static_cast<std::uint16_t>(i));
    }
  }
}

}  // namespace orvo_engine
