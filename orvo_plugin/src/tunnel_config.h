#pragma once
// Reader of the tunnel configuration file: bracketed sections ("[Env]", "[General]",
// "[Proxy]", "[Rule]"), "key = value" settings, comma-separated proxy and rule lines.
// Whatever it cannot read is refused with the line number and the reason; nothing is
// guessed.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace orvo_plugin {

struct ProxyEntry {
  std::string name;
  std::string protocol;  // "direct" or "socks"
  std::string host;      // socks only
  int port = 0;          // socks only
  std::string username;
  std::string password;
  bool udpOverTcp = false;
};

struct RuleEntry {
  std::string type;      // "IP-CIDR", "DOMAIN", "DOMAIN-SUFFIX", "DOMAIN-KEYWORD" or "FINAL"
  std::string argument;  // empty for FINAL
  std::string target;    // the name of a proxy entry
};

struct TunnelFile {
  std::vector<std::pair<std::string, std::string>> env;
  std::vector<std::pair<std::string, std::string>> general;
  std::vector<ProxyEntry> proxies;
  std::vector<RuleEntry> rules;  // FINAL is the last one

  [[nodiscard]] const ProxyEntry* proxy(std::string_view name) const;
  [[nodiscard]] const ProxyEntry& finalProxy() const;  // the target of FINAL (always present)
};

struct ParsedTunnelFile {
  std::optional<TunnelFile> file;
  std::string error;  // "line N: why" when file is absent
};

[[nodiscard]] ParsedTunnelFile parseTunnelFile(std::string_view text);

}  // namespace orvo_plugin
