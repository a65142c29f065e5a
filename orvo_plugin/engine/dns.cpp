/*
 * Reads and writes DNS messages byte by byte, and maps names to fake addresses and back. A query
 * goes through parseDnsQuery, whose questionEnd tells dnsAnswer and dnsFailure how much of that
 * same query to copy into the reply; dnsQueryFor and firstAddressInResponse are the asking side,
 * tied together by the id. Names are read through readName, and its callers check the fixed fields
 * behind the name themselves. The pool keeps names in slots indexed by address, with byName_ as
 * the reverse map, and frees them lazily through aging_. It takes the time from its caller and has
 * no lock of its own.
 */
#include "dns.h"

#include <algorithm>

namespace orvo_engine {
namespace {

// High byte first, as on the wire; the caller has already checked that both bytes are there.
std::uint16_t read16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] << 8 | p[1]); }
void put16(std::vector<std::uint8_t>& out, std::uint16_t v) {
  out.push_back(static_cast<std::uint8_t>(v >> 8));
  out.push_back(static_cast<std::uint8_t>(v));
}

// The text form: 255 bytes on the wire less the first length byte and the closing zero.
constexpr std::size_t kMaxName = 253;

// Reads the name at `offset`. Pointers must point strictly backwards, which bounds the walk;
// `end` is set to the offset after the name where it started. Bytes a host name cannot hold
// (controls, blanks, dots inside a label) refuse the name, since it may become a CONNECT by name.
bool readName(const std::uint8_t* data, std::size_t size, std::size_t offset, std::string& name, std::size_t& end) {
  name.clear();
  bool jumped = false;
  std::size_t position = offset;
  std::size_t lowest = offset;  // every pointer must go below the previous position
  for (;;) {
    if (position >= size) return false;
    const std::uint8_t length = data[position];
    // Top bits 11 mark a two-byte pointer with a 14-bit offset: C0 0C leads to 12. `end` is fixed
    // at the first pointer only, since the record goes on after it and not where the walk
    // finishes.
    if ((length & 0xC0) == 0xC0) {
      if (position + 1 >= size) return false;
      const std::size_t target = static_cast<std::size_t>(length & 0x3F) << 8 | data[position + 1];
      if (!jumped) end = position + 2;
      jumped = true;
      if (target >= lowest) return false;
      lowest = target;
      position = target;
      continue;
    }
    // Top bits 01 and 10 are no plain label; past this point a length is 63 at most.
    if ((length & 0xC0) != 0) return false;
    if (length == 0) {
      if (!jumped) end = position + 1;
      return true;
    }
    if (position + 1 + length > size) return false;
    if (!name.empty()) name.push_back('.');
    for (std::size_t i = 0; i < length; ++i) {
      auto c = static_cast<char>(data[position + 1 + i]);
      // Bytes from 0x80 up fail as well: they are negative where char is signed and above '~'
      // where it is not.
      if (c <= ' ' || c > '~' || c == '.') return false;
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      name.push_back(c);
    }
    if (name.size() > kMaxName) return false;
    position += 1 + length;
    // Until the first jump `lowest` moves with the position; after it, it stays at the last
    // target. With a one-letter label at 12 and a pointer to 12 at 14, the first jump passes (12
    // is below 14) and the second is refused (12 is not below 12).
    lowest = std::min(lowest, position);
    if (!jumped) lowest = position;
  }
}

}  // namespace

std::optional<DnsQuestion> parseDnsQuery(const std::uint8_t* data, std::size_t size) {
  if (size < 12) return std::nullopt;
  DnsQuestion q;
  q.id = read16(data);
  q.flags = read16(data + 2);
  const bool isResponse = (q.flags & 0x8000) != 0;
  const int opcode = (q.flags >> 11) & 0xF;
  // The authority and additional counts are left open, since an EDNS(0) query carries its OPT
  // record there.
  if (isResponse || opcode != 0 || read16(data + 4) != 1 || read16(data + 6) != 0) return std::nullopt;
  std::size_t end = 0;
  if (!readName(data, size, 12, q.name, end)) return std::nullopt;
  if (end + 4 > size) return std::nullopt;
  q.type = read16(data + end);
  q.qclass = read16(data + end + 2);
  q.questionEnd = end + 4;
  // The records after the question (authority, additional): only the OPT record matters. A
  // record that cannot be read ends the walk; the question stands.
  const std::size_t records = std::min<std::size_t>(read16(data + 8) + read16(data + 10), 16);
  std::size_t at = q.questionEnd;
  std::string owner;
  // At most 16 records are read, whatever the counts in the header claim.
  for (std::size_t i = 0; i < records; ++i) {
    std::size_t nameEnd = 0;
    if (!readName(data, size, at, owner, nameEnd) || nameEnd + 10 > size) break;
    // Ten fixed bytes follow the owner: type, class, TTL and, at 8, the length of the data.
    const std::size_t next = nameEnd + 10 + read16(data + nameEnd + 8);
    if (next > size) break;
    // OPT belongs to the root, so its owner reads as empty; its class field holds the UDP size,
    // and a value below 512 counts as 512.
    if (read16(data + nameEnd) == kDnsTypeOpt && owner.empty()) {
      q.udpSize = std::max<std::size_t>(512, read16(data + nameEnd + 2));
    }
    at = next;
  }
  return q;
}

std::vector<std::uint8_t> dnsAnswer(const std::uint8_t* query, const DnsQuestion& question, std::optional<Ipv4> address) {
  // `query` must be the bytes the question was parsed from: the id and the question count of 1 are
  // kept from them, and anything after the question is cut off.
  std::vector<std::uint8_t> out(query, query + question.questionEnd);
  // QR, the query's opcode and RD, RA; no error.
  const std::uint16_t flags = static_cast<std::uint16_t>(0x8000 | (question.flags & 0x0100) | 0x0080);
  // A query with RD set gets 0x8180, one without it 0x8080.
  out[2] = static_cast<std::uint8_t>(flags >> 8);
  out[3] = static_cast<std::uint8_t>(flags);
  out[6] = 0;
  out[7] = address ? 1 : 0;
  out[8] = out[9] = out[10] = out[11] = 0;  // no authority, no additional records
  if (address) {
    // A pointer to offset 12, where the question's name starts right after the header.
    put16(out, 0xC00C);  // the name of the question
    put16(out, kDnsTypeA);
    put16(out, kDnsClassIn);
    // The TTL is 32 bits wide: this is its upper half.
    put16(out, 0);
    put16(out, 1);  // TTL 1 s: names are mapped again at once
    put16(out, 4);
    put16(out, static_cast<std::uint16_t>(*address >> 16));
    put16(out, static_cast<std::uint16_t>(*address));
  }
  return out;
}

std::vector<std::uint8_t> dnsQueryFor(std::string_view name, std::uint16_t id) {
  if (name.empty() || name.size() > kMaxName) return {};
  std::vector<std::uint8_t> out;
  put16(out, id);
  put16(out, 0x0100);
  put16(out, 1);
  put16(out, 0);
  put16(out, 0);
  put16(out, 0);
  std::size_t start = 0;
  // With `<=` a final dot yields one more, empty label, so "a." is refused just like "a..b".
  // "ab.c" becomes 2 a b 1 c and the closing 0.
  while (start <= name.size()) {
    const auto dot = name.find('.', start);
    const auto label = name.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (label.empty() || label.size() > 63) return {};
    out.push_back(static_cast<std::uint8_t>(label.size()));
    out.insert(out.end(), label.begin(), label.end());
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  out.push_back(0);
  put16(out, kDnsTypeA);
  put16(out, kDnsClassIn);
  return out;
}

std::optional<Ipv4> firstAddressInResponse(const std::uint8_t* data, std::size_t size, std::uint16_t id) {
  if (size < 12 || read16(data) != id) return std::nullopt;
  const std::uint16_t flags = read16(data + 2);
  if ((flags & 0x8000) == 0 || (flags & 0x000F) != 0) return std::nullopt;
  const std::size_t questions = read16(data + 4);
  const std::size_t answers = read16(data + 6);
  std::size_t offset = 12;
  std::string name;
  for (std::size_t i = 0; i < questions; ++i) {
    std::size_t end = 0;
    if (!readName(data, size, offset, name, end) || end + 4 > size) return std::nullopt;
    offset = end + 4;
  }
  // Other records, such as a CNAME ahead of the address, are stepped over by their length; one
  // that runs past the end fails the whole response.
  for (std::size_t i = 0; i < answers; ++i) {
    std::size_t end = 0;
    if (!readName(data, size, offset, name, end) || end + 10 > size) return std::nullopt;
    const std::uint16_t type = read16(data + end);
    const std::uint16_t cls = read16(data + end + 2);
    const std::size_t length = read16(data + end + 8);
    if (end + 10 + length > size) return std::nullopt;
    if (type == kDnsTypeA && cls == kDnsClassIn && length == 4) {
      const std::uint8_t* a = data + end + 10;
      return static_cast<Ipv4>(a[0]) << 24 | static_cast<Ipv4>(a[1]) << 16 | static_cast<Ipv4>(a[2]) << 8 | a[3];
    }
    offset = end + 10 + length;
  }
  return std::nullopt;
}

std::vector<std::uint8_t> dnsFailure(const std::uint8_t* query, const DnsQuestion& question) {
  auto out = dnsAnswer(query, question, std::nullopt);
  // dnsAnswer leaves the RCODE at 0, so setting this bit gives exactly 2.
  out[3] = static_cast<std::uint8_t>(out[3] | 2);  // RCODE 2, SERVFAIL
  return out;
}

namespace {
constexpr Ipv4 kFirstFake = 0xC6120001u;  // 198.18.0.1
}

// The capacity is held between 1 and 131070, so the highest index, 131069, is 198.19.255.254.
FakeIpPool::FakeIpPool(std::size_t capacity, Clock::duration keep, std::size_t ownerShare)
    : capacity_(std::clamp<std::size_t>(capacity, 1, kAddresses)), keep_(keep), ownerShare_(ownerShare) {}

const FakeIpPool::Slot* FakeIpPool::slotOf(Ipv4 address) const {
  if (!isFake(address) || address < kFirstFake) return nullptr;
  const std::size_t index = address - kFirstFake;
  return index < slots_.size() && !slots_[index].name.empty() ? &slots_[index] : nullptr;
}

FakeIpPool::Slot* FakeIpPool::slotOf(Ipv4 address) {
  return const_cast<Slot*>(static_cast<const FakeIpPool*>(this)->slotOf(address));
}

std::optional<Ipv4> FakeIpPool::addressFor(const std::string& name, Clock::time_point now, Owner owner) {
  if (name.empty()) return std::nullopt;
  if (const auto it = byName_.find(name); it != byName_.end()) {
    // The slot keeps its place in aging_; reclaim notices the later time. The name also stays on
    // the count of the owner that first asked.
    slots_[it->second].keepUntil = now + keep_;
    return kFirstFake + it->second;
  }
  if (ownerShare_ != 0) {
    // Names of the owner whose time ran out may still count: free what has aged first.
    while (owned_[owner] >= ownerShare_ && reclaim(now)) {
    }
    // Each reclaim above frees a due name of whichever owner comes first, so several may go before
    // this owner's count drops.
    if (owned_[owner] >= ownerShare_) return std::nullopt;
  }
  std::uint32_t index = 0;
  if (slots_.size() < capacity_) {
    // Never-used addresses first: a freed one comes back as late as possible.
    index = static_cast<std::uint32_t>(slots_.size());
    slots_.emplace_back();
  } else {
    if (free_.empty() && !reclaim(now)) return std::nullopt;
    // A reclaim that succeeded has just put its slot on free_, so there is a front to take.
    index = free_.front();
    free_.pop_front();
  }
  // The reference is taken only now, since emplace_back may move the slots.
  Slot& slot = slots_[index];
  slot.name = name;
  slot.keepUntil = now + keep_;
  slot.owner = owner;
  slot.users = 0;
  ++owned_[owner];
  byName_.emplace(name, index);
  // Comes after keepUntil is set, because queue copies it into queuedUntil.
  queue(index);
  return kFirstFake + index;
}

std::optional<Ipv4> FakeIpPool::find(const std::string& name) const {
  const auto it = byName_.find(name);
  if (it == byName_.end()) return std::nullopt;
  return kFirstFake + it->second;
}

// The pointer leads into slots_: a later addressFor may move or free the slot, so copy the name
// before calling it.
const std::string* FakeIpPool::nameOf(Ipv4 address) const {
  const Slot* slot = slotOf(address);
  return slot ? &slot->name : nullptr;
}

void FakeIpPool::touch(Ipv4 address, Clock::time_point now) {
  if (Slot* slot = slotOf(address)) slot->keepUntil = std::max(slot->keepUntil, now + keep_);
}

void FakeIpPool::use(Ipv4 address) {
  if (Slot* slot = slotOf(address)) ++slot->users;
}

void FakeIpPool::unuse(Ipv4 address, Clock::time_point now) {
  Slot* slot = slotOf(address);
  if (!slot || slot->users == 0) return;
  slot->keepUntil = std::max(slot->keepUntil, now + keep_);
  // A slot still in aging_ is not queued twice; one that reclaim dropped while it was in use
  // returns here, or it could never be freed.
  if (--slot->users == 0 && !slot->queued) queue(address - kFirstFake);
}

void FakeIpPool::queue(std::uint32_t index) {
  Slot& slot = slots_[index];
  slot.queued = true;
  slot.queuedUntil = slot.keepUntil;
  aging_.push_back(index);
}

bool FakeIpPool::reclaim(Clock::time_point now) {
  while (!aging_.empty()) {
    const std::uint32_t index = aging_.front();
    Slot& slot = slots_[index];
    if (slot.users > 0) {
      // In use: queued again when the last use ends.
      aging_.pop_front();
      slot.queued = false;
      continue;
    }
    if (slot.keepUntil > now) {
      // Answered again since it was queued: to the back, with its new time. Otherwise the
      // queue is in the order of time, and nothing behind it is due either.
      if (slot.keepUntil == slot.queuedUntil) return false;
      // With 5 minutes to keep, a name answered at minute 0 and touched at 3 has queuedUntil 5 and
      // keepUntil 8: at minute 6 it moves to the back with 8. Both times are then equal, so
      // meeting it again in this call ends the loop.
      aging_.pop_front();
      queue(index);
      continue;
    }
    aging_.pop_front();
    slot.queued = false;
    release(index);
    return true;
  }
  return false;
}

void FakeIpPool::release(std::uint32_t index) {
  Slot& slot = slots_[index];
  // Name and owner are needed here, before the reset below empties the name and so marks the slot
  // free.
  byName_.erase(slot.name);
  if (auto it = owned_.find(slot.owner); it != owned_.end() && --it->second == 0) owned_.erase(it);
  slot = Slot{};
  free_.push_back(index);
}

}  // namespace orvo_engine
