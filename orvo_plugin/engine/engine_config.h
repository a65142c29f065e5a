#pragma once
// What the engine takes from the configuration file: the device, the DNS server for names
// that go direct, the ways out and the rules, checked once so that the loop never meets a
// value it cannot use.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "packet.h"
#include "tunnel_config.h"

namespace orvo_engine {

struct Outbound {
  enum class Kind { direct, socks };
  Kind kind = Kind::direct;
  std::string name;
  std::string host;   // as the file gives it
  Ipv4 address = 0;   // resolved before the device exists
  std::uint16_t port = 0;
  std::string username;
  std::string password;
};

struct Rule {
  enum class Kind { ipCidr, domain, domainSuffix, domainKeyword, final };
  Kind kind = Kind::final;
  std::string text;  // lower case, for the domain rules
  Ipv4 network = 0;
  Ipv4 mask = 0;
  std::size_t outbound = 0;  // index into EngineConfig::outbounds
};

// The one device the tunnel makes: the product's name (what the client writes into the file)
// and its form on Linux, whose interface names hold no blank. No other name is taken from the
// file: the privileged helper must never touch another device.
inline constexpr const char* kDeviceName = "Mirel Manager";
inline constexpr const char* kLinuxDeviceName = "MirelManager";
// The device's address and gateway lie in this private range with a prefix from /24 to /30:
// the file cannot give the device an address of another network (another user's line, the
// LAN) or a route that swallows everything (netmask 0.0.0.0).
inline constexpr Ipv4 kDeviceRange = 0x0A000000u;      // 10.0.0.0
inline constexpr Ipv4 kDeviceRangeMask = 0xFFFFFF00u;  // /24
inline constexpr int kShortestDevicePrefix = 24;
inline constexpr int kLongestDevicePrefix = 30;

struct EngineConfig {
  std::string deviceName = kLinuxDeviceName;
  Ipv4 address = 0;
  Ipv4 netmask = 0;
  Ipv4 peer = 0;
  int mtu = 1400;
  std::vector<Ipv4> dnsServers;
  std::vector<Outbound> outbounds;
  std::vector<Rule> rules;  // the last one is FINAL
  // 0: global mode. Otherwise per-application mode: only packets with this mark enter the device.
  std::uint32_t appMark = 0;
};

// Checks and converts the file. Names of SOCKS servers are left unresolved (address 0);
// `error` tells what is wrong otherwise.
[[nodiscard]] std::optional<EngineConfig> engineConfigFrom(const orvo_plugin::TunnelFile& file, std::string& error);

// The outbound for a connection: `name` is the domain name (empty when the destination is a
// real address), `destination` the real address (0 when only the name is known).
[[nodiscard]] const Outbound& route(const EngineConfig& config, const std::string& name, Ipv4 destination);

}  // namespace orvo_engine
