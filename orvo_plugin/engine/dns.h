#pragma once
// DNS as the tunnel needs it: reading a query that reaches the device (one question, names
// bounded, compression pointers only backwards, so no loop), answering it, asking the file's
// dns-server for the real address of a name that goes direct, and the fake address pool.
#include <cstddef>
#include <cstdint>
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

// Fake addresses from 198.18.0.0/15: a name keeps its address while it is among the last
// `capacity` names handed out; older ones are reused in turn.
class FakeIpPool {
 public:
  explicit FakeIpPool(std::size_t capacity = 32768);
  [[nodiscard]] Ipv4 addressFor(const std::string& name);
  [[nodiscard]] const std::string* nameOf(Ipv4 address) const;
  [[nodiscard]] static bool isFake(Ipv4 address) { return (address & 0xFFFE0000u) == 0xC6120000u; }

 private:
  std::size_t capacity_;
  std::size_t next_ = 0;
  std::vector<std::string> names_;  // by slot
  std::unordered_map<std::string, std::size_t> slots_;
};

}  // namespace orvo_engine
