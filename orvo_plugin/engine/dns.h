#pragma once
// DNS as the tunnel needs it: reading a query that reaches the device (one question, names
// bounded, compression pointers only backwards, so no loop), answering it, asking the file's
// dns-server for the real address of a name that goes direct, and the fake address pool.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "packet.h"

namespace orvo_engine {

struct DnsQuestion {
  std::uint16_t id = 0;
  std::uint16_t flags = 0;
  std::string name;  // lower case, dot-separated, without the final dot
  std::uint16_t type = 0;
  std::uint16_t qclass = 0;
  std::size_t questionEnd = 0;  // offset just after the question
  std::size_t udpSize = 512;    // the largest UDP answer the asker takes: its EDNS(0) size, or 512
};

inline constexpr std::uint16_t kDnsTypeA = 1;
inline constexpr std::uint16_t kDnsTypeAaaa = 28;
inline constexpr std::uint16_t kDnsTypeSvcb = 64;
inline constexpr std::uint16_t kDnsTypeHttps = 65;
inline constexpr std::uint16_t kDnsTypeOpt = 41;
inline constexpr std::uint16_t kDnsClassIn = 1;

// A standard query with exactly one question; nullopt for anything else. An EDNS(0) record
// among its additional records gives the asker's UDP size.
[[nodiscard]] std::optional<DnsQuestion> parseDnsQuery(const std::uint8_t* data, std::size_t size);

// The answer to `query` (its bytes up to the question): one A record with `address` and a
// time to live of 1 s, or no record at all when `address` is absent (NOERROR, no data).
[[nodiscard]] std::vector<std::uint8_t> dnsAnswer(const std::uint8_t* query, const DnsQuestion& question,
                                                  std::optional<Ipv4> address);

// A query for the A record of `name` with the given id (recursion desired); empty when the
// name cannot be written (a label over 63 bytes, the name over 253).
[[nodiscard]] std::vector<std::uint8_t> dnsQueryFor(std::string_view name, std::uint16_t id);

// The first A record of a response with the given id; nullopt when none, or on any error.
[[nodiscard]] std::optional<Ipv4> firstAddressInResponse(const std::uint8_t* data, std::size_t size, std::uint16_t id);

// A refusal of `query`: SERVFAIL, no record (the program may ask again later).
[[nodiscard]] std::vector<std::uint8_t> dnsFailure(const std::uint8_t* query, const DnsQuestion& question);

// Fake addresses from 198.18.0.0/15. An address stays with its name while anything uses it
// (`use`/`unuse`) and for `keep` after its last answer or use: programs cache an answer
// beyond its TTL of 1 s (browsers for a minute or two), and an address they hold must never
// lead to another name. When no address is free the pool refuses new names instead of taking
// one in use; an owner (who asked, as far as the engine can tell) holds at most
// `ownerShare` names at once (0: no limit).
class FakeIpPool {
 public:
  using Clock = std::chrono::steady_clock;
  using Owner = std::uint32_t;
  static constexpr std::size_t kAddresses = (1u << 17) - 2;  // 198.18.0.1 to 198.19.255.254

  explicit FakeIpPool(std::size_t capacity = kAddresses, Clock::duration keep = std::chrono::minutes(5),
                      std::size_t ownerShare = 0);
  // The address of `name`, kept from now on; a new one for a new name, or nullopt when none
  // is free (or `owner` holds its share).
  [[nodiscard]] std::optional<Ipv4> addressFor(const std::string& name, Clock::time_point now, Owner owner = 0);
  // The address `name` has now, without giving it one.
  [[nodiscard]] std::optional<Ipv4> find(const std::string& name) const;
  [[nodiscard]] const std::string* nameOf(Ipv4 address) const;
  // Keeps the address of a live name `keep` longer (a datagram to it).
  void touch(Ipv4 address, Clock::time_point now);
  // An open connection to the address: it is kept until as many `unuse` and `keep` after.
  void use(Ipv4 address);
  void unuse(Ipv4 address, Clock::time_point now);
  [[nodiscard]] std::size_t size() const { return byName_.size(); }
  [[nodiscard]] static bool isFake(Ipv4 address) { return (address & 0xFFFE0000u) == 0xC6120000u; }

 private:
  struct Slot {
    std::string name;  // empty: free
    Clock::time_point keepUntil;
    Clock::time_point queuedUntil;  // keepUntil when it was queued for aging
    std::uint32_t users = 0;
    Owner owner = 0;
    bool queued = false;
  };
  [[nodiscard]] const Slot* slotOf(Ipv4 address) const;
  [[nodiscard]] Slot* slotOf(Ipv4 address);
  void queue(std::uint32_t index);
  // Frees the oldest name whose time is over and which nothing uses; false when none.
  bool reclaim(Clock::time_point now);
  void release(std::uint32_t index);

  std::size_t capacity_;
  Clock::duration keep_;
  std::size_t ownerShare_;
  std::vector<Slot> slots_;  // by address - 198.18.0.1, grown on demand
  std::deque<std::uint32_t> aging_;  // slots whose time may run out, in the order it does
  std::deque<std::uint32_t> free_;   // freed slots, oldest first
  std::unordered_map<std::string, std::uint32_t> byName_;
  std::unordered_map<Owner, std::size_t> owned_;
};

}  // namespace orvo_engine
