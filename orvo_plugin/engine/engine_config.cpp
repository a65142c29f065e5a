/*
 * Turns a parsed tunnel file into the engine's checked configuration and picks the way out for a
 * destination. engineConfigFrom stops at the first fault with nullopt and a text in `error`, so a
 * caller gets no half-filled configuration. Proxies are read before rules, because a rule stores
 * its target as an index into outbounds; reordering outbounds later would break that. route relies
 * on what was checked there: valid indexes, a FINAL rule at the end and rule texts in lower case.
 */
#include "engine_config.h"

#include <algorithm>
#include <charconv>

namespace orvo_engine {
namespace {

// ASCII letters only, whatever the locale, as readName does with the names in queries.
std::string lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; });
  return text;
}

// Empty parts are kept, so a stray comma changes the count: "a,,b" gives three parts, and an empty
// text gives one.
std::vector<std::string> splitCommas(const std::string& text) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  for (;;) {
    const auto comma = text.find(',', start);
    std::string part = text.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
    const auto first = part.find_first_not_of(" \t");
    const auto last = part.find_last_not_of(" \t");
    parts.push_back(first == std::string::npos ? std::string() : part.substr(first, last - first + 1));
    if (comma == std::string::npos) return parts;
    start = comma + 1;
  }
}

// The first entry with the key wins; the pointer leads into `section` and lasts no longer than it.
const std::string* setting(const std::vector<std::pair<std::string, std::string>>& section, const char* key) {
  for (const auto& [k, v] : section) {
    if (k == key) return &v;
  }
  return nullptr;
}

bool isNetmask(Ipv4 mask) { return ((~mask) & (~mask + 1)) == 0; }

// Counts the leading ones, which is the prefix only for a mask that passed isNetmask.
int prefixLength(Ipv4 mask) {
  int n = 0;
  while (n < 32 && (mask & (0x80000000u >> n))) ++n;
  return n;
}

}  // namespace

std::optional<EngineConfig> engineConfigFrom(const orvo_plugin::TunnelFile& file, std::string& error) {
  EngineConfig config;
  const std::string* tun = setting(file.general, "tun");
  if (!tun) {
    error = "no tun setting";
    return std::nullopt;
  }
  const auto tunParts = splitCommas(*tun);
  if (tunParts.size() != 5) {
    error = "tun needs name, address, netmask, gateway and MTU";
    return std::nullopt;
  }
  if (tunParts[0] != kDeviceName) {
    error = std::string("tun device name is not ") + kDeviceName;
    return std::nullopt;
  }
  const auto address = parseIpv4(tunParts[1].c_str());
  const auto netmask = parseIpv4(tunParts[2].c_str());
  const auto peer = parseIpv4(tunParts[3].c_str());
  // Read here but judged after the addresses: `ptr` must reach the end of the text, so "1500x" is
  // refused although 1500 was read.
  int mtu = 0;
  const auto [ptr, ec] = std::from_chars(tunParts[4].data(), tunParts[4].data() + tunParts[4].size(), mtu);
  if (!address || !netmask || !peer || !isNetmask(*netmask)) {
    error = "tun address, netmask or gateway is not an IPv4 address";
    return std::nullopt;
  }
  if (const int prefix = prefixLength(*netmask); prefix < kShortestDevicePrefix || prefix > kLongestDevicePrefix) {
    error = "tun netmask is not a prefix from /" + std::to_string(kShortestDevicePrefix) + " to /" +
            std::to_string(kLongestDevicePrefix);
    return std::nullopt;
  }
  if ((*address & kDeviceRangeMask) != kDeviceRange || (*peer & kDeviceRangeMask) != kDeviceRange) {
    error = "tun address and gateway must lie in 10.0.0.0/24";
    return std::nullopt;
  }
  const Ipv4 host = ~*netmask;
  if ((*address & *netmask) != (*peer & *netmask) || *address == *peer || (*address & host) == 0 ||
      (*address & host) == host || (*peer & host) == 0 || (*peer & host) == host) {
    error = "tun gateway is not beside the address";
    return std::nullopt;
  }
  if (ec != std::errc() || ptr != tunParts[4].data() + tunParts[4].size() || mtu < 576 || mtu > 9000) {
    error = "tun MTU is not a number from 576 to 9000";
    return std::nullopt;
  }
  config.address = *address;
  config.netmask = *netmask;
  config.peer = *peer;
  config.mtu = mtu;

  if (const std::string* dns = setting(file.general, "dns-server")) {
    for (const auto& entry : splitCommas(*dns)) {
      // Unlike in tun, a doubled or trailing comma does no harm here.
      if (entry.empty()) continue;
      const auto server = parseIpv4(entry.c_str());
      if (!server) {
        error = "dns-server " + entry + " is not an IPv4 address";
        return std::nullopt;
      }
      config.dnsServers.push_back(*server);
    }
  }
  // A missing setting is accepted just like *.
  if (const std::string* fake = setting(file.general, "always-fake-ip"); fake && *fake != "*") {
    error = "always-fake-ip other than * is not supported";
    return std::nullopt;
  }

  // Each proxy gets an entry, in file order; for a protocol other than socks only the name is
  // filled in.
  for (const auto& proxy : file.proxies) {
    Outbound out;
    out.name = proxy.name;
    if (proxy.protocol == "socks") {
      out.kind = Outbound::Kind::socks;
      out.host = proxy.host;
      // A host that is not an IPv4 address leaves 0 here and keeps its text in `host`.
      out.address = parseIpv4(proxy.host.c_str()).value_or(0);
      out.port = static_cast<std::uint16_t>(proxy.port);
      out.username = proxy.username;
      out.password = proxy.password;
      // SOCKS5 sends each of the two behind a single length byte.
      if (out.username.size() > 255 || out.password.size() > 255) {
        error = "user name or password longer than 255 bytes";
        return std::nullopt;
      }
    }
    config.outbounds.push_back(std::move(out));
  }
  // Answers outbounds.size() for an unknown name, and the first of two proxies that share one.
  const auto indexOf = [&](const std::string& name) {
    for (std::size_t i = 0; i < config.outbounds.size(); ++i) {
      if (config.outbounds[i].name == name) return i;
    }
    return config.outbounds.size();
  };
  for (const auto& entry : file.rules) {
    Rule rule;
    rule.outbound = indexOf(entry.target);
    if (rule.outbound == config.outbounds.size()) {
      error = "rule target " + entry.target + " is not a proxy";
      return std::nullopt;
    }
    if (entry.type == "FINAL") {
      rule.kind = Rule::Kind::final;
    } else if (entry.type == "IP-CIDR") {
      rule.kind = Rule::Kind::ipCidr;
      const auto slash = entry.argument.find('/');
      const std::string net = entry.argument.substr(0, slash);
      // Without a slash the range is a single address.
      int bits = 32;
      if (slash != std::string::npos) {
        const std::string b = entry.argument.substr(slash + 1);
        const auto [p, e] = std::from_chars(b.data(), b.data() + b.size(), bits);
        // -1 only marks the length as bad, so that the IPv6 test below still gets its turn: a /64
        // is over 32 but must not fail the file.
        if (e != std::errc() || p != b.data() + b.size() || bits < 0 || bits > 32) bits = -1;
      }
      const auto network = parseIpv4(net.c_str());
      if (!network || bits < 0) {
        if (net.find(':') != std::string::npos) continue;  // IPv6 ranges: the engine refuses IPv6 anyway
        error = "IP-CIDR " + entry.argument + " is not an IPv4 range";
        return std::nullopt;
      }
      rule.mask = bits == 0 ? 0 : 0xFFFFFFFFu << (32 - bits);
      rule.network = *network & rule.mask;
    } else {
      rule.kind = entry.type == "DOMAIN" ? Rule::Kind::domain
                  : entry.type == "DOMAIN-SUFFIX" ? Rule::Kind::domainSuffix
                                                  : Rule::Kind::domainKeyword;
      // route compares byte for byte, and parseDnsQuery gives names in lower case.
      rule.text = lower(entry.argument);
    }
    config.rules.push_back(std::move(rule));
  }
  if (config.rules.empty() || config.rules.back().kind != Rule::Kind::final) {
    error = "no FINAL rule";
    return std::nullopt;
  }
  return config;
}

const Outbound& route(const EngineConfig& config, const std::string& name, Ipv4 destination) {
  for (const Rule& rule : config.rules) {
    bool match = false;
    switch (rule.kind) {
      case Rule::Kind::final: match = true; break;
      case Rule::Kind::ipCidr: match = destination != 0 && (destination & rule.mask) == rule.network; break;
      case Rule::Kind::domain: match = !name.empty() && name == rule.text; break;
      case Rule::Kind::domainSuffix:
        match = !name.empty() && (name == rule.text || (name.size() > rule.text.size() &&
                                                        name.ends_with(rule.text) &&
                                                        name[name.size() - rule.text.size() - 1] == '.'));
        break;
      case Rule::Kind::domainKeyword: match = !name.empty() && name.find(rule.text) != std::string::npos; break;
    }
    if (match) return config.outbounds[rule.outbound];
  }
  return config.outbounds[config.rules.back().outbound];
}

}  // namespace orvo_engine
