/*
 * Turns the text of a configuration file into a TunnelFile, or into one error for the first thing
 * it cannot accept. The text is cut into lines, and the section last opened decides how each line
 * is read: as a plain setting, a proxy or a rule. Rule targets are looked up as soon as they are
 * read, so a proxy has to stand above the rules that name it. A successful read leaves FINAL as
 * the last rule with a target that exists, and finalProxy relies on exactly that.
 */
#include "tunnel_config.h"

#include <algorithm>
#include <charconv>

namespace orvo_plugin {
namespace {

// Strips blanks and tabs only and returns a view into the same text. The early return matters:
// with no other character, substr would be given npos and throw.
std::string_view trim(std::string_view s) {
  const auto first = s.find_first_not_of(" \t");
  if (first == std::string_view::npos) return {};
  const auto last = s.find_last_not_of(" \t");
  return s.substr(first, last - first + 1);
}

// Gives at least one part, even for an empty text, so callers may use parts[0] unchecked. Empty
// pieces are kept: "a,,b" gives "a", "" and "b". The parts are views, valid only while the text
// behind them lives.
std::vector<std::string_view> splitCommas(std::string_view s) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (;;) {
    const auto comma = s.find(',', start);
    parts.push_back(trim(s.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start)));
    if (comma == std::string_view::npos) return parts;
    start = comma + 1;
  }
}

// "key = value" with a non-empty key; nullopt when there is no "=".
std::optional<std::pair<std::string, std::string>> keyValue(std::string_view line) {
  // The first "=" divides the line, so a value may contain more of them: "password = a=b" gives
  // "a=b". The value may also be empty.
  const auto eq = line.find('=');
  if (eq == std::string_view::npos) return std::nullopt;
  const auto key = trim(line.substr(0, eq));
  if (key.empty()) return std::nullopt;
  return std::make_pair(std::string(key), std::string(trim(line.substr(eq + 1))));
}

// The whole text has to be the number: "80a" parses as 80 but stops at the "a", so ptr is not the
// end. "65536" parses and then fails the range check, and a number too large for int sets ec.
std::optional<int> portNumber(std::string_view s) {
  int value = 0;
  const auto* end = s.data() + s.size();
  const auto [ptr, ec] = std::from_chars(s.data(), end, value);
  if (s.empty() || ec != std::errc() || ptr != end || value < 1 || value > 65535) return std::nullopt;
  return value;
}

enum class Section { none, env, general, proxy, rule };

class Reader {
 public:
  // Moves file_ out on success, so one Reader serves one text.
  ParsedTunnelFile read(std::string_view text) {
    std::size_t start = 0;
    // A newline at the very end starts no further line, and an empty text skips the loop and ends
    // at the missing FINAL.
    while (start < text.size()) {
      const auto end = text.find('\n', start);
      const auto line = text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
      ++lineNo_;
      if (!readLine(line)) return {std::nullopt, "line " + std::to_string(lineNo_) + ": " + error_};
      if (end == std::string_view::npos) break;
      start = end + 1;
    }
    if (!finalSeen_) return {std::nullopt, "no FINAL rule"};
    return {std::move(file_), {}};
  }

 private:
  bool fail(std::string why) {
    error_ = std::move(why);
    return false;
  }

  // Carriage returns are looked for before trimming, in comment lines too, because trim would
  // leave them at the end of a value. A "#" starts a comment only as the first character.
  bool readLine(std::string_view raw) {
    if (raw.find('\r') != std::string_view::npos) return fail("carriage return in the line");
    if (raw.find('\0') != std::string_view::npos) return fail("NUL byte in the line");
    const auto line = trim(raw);
    if (line.empty() || line.front() == '#') return true;
    if (line.front() == '[') return readSection(line);
    switch (section_) {
      case Section::none: return fail("setting outside a section");
      case Section::env: return readSetting(line, file_.env);
      case Section::general: return readSetting(line, file_.general);
      case Section::proxy: return readProxy(line);
      case Section::rule: return readRule(line);
    }
    return fail("unreadable line");
  }

  // A lone "[" fails the first test, so the length below cannot wrap. Names are compared exactly,
  // and a section opened again adds to the same lists.
  bool readSection(std::string_view line) {
    if (line.back() != ']') return fail("unclosed section name");
    const auto name = line.substr(1, line.size() - 2);
    if (name == "Env") section_ = Section::env;
    else if (name == "General") section_ = Section::general;
    else if (name == "Proxy") section_ = Section::proxy;
    else if (name == "Rule") section_ = Section::rule;
    else return fail("unknown section [" + std::string(name) + "]");
    return true;
  }

  bool readSetting(std::string_view line, std::vector<std::pair<std::string, std::string>>& into) {
    auto kv = keyValue(line);
    if (!kv) return fail("expected key = value");
    into.push_back(std::move(*kv));
    return true;
  }

  bool readProxy(std::string_view line) {
    auto kv = keyValue(line);
    if (!kv) return fail("expected Name = protocol, ...");
    // Names stay unique, so a rule target can mean only one proxy.
    if (file_.proxy(kv->first)) return fail("proxy " + kv->first + " defined twice");
    const auto parts = splitCommas(kv->second);
    ProxyEntry proxy;
    proxy.name = kv->first;
    proxy.protocol = std::string(parts[0]);
    if (proxy.protocol == "direct") {
      if (parts.size() != 1) return fail("direct takes no settings");
    } else if (proxy.protocol == "socks") {
      if (parts.size() < 3) return fail("socks needs a host and a port");
      proxy.host = std::string(parts[1]);
      if (proxy.host.empty()) return fail("socks host is empty");
      const auto port = portNumber(parts[2]);
      if (!port) return fail("socks port is not a number from 1 to 65535");
      proxy.port = *port;
      // These options may come in any order, and a repeated one takes its last value. The commas
      // were cut before, so no value can contain one.
      for (std::size_t i = 3; i < parts.size(); ++i) {
        const auto option = keyValue(parts[i]);
        if (!option) return fail("expected key = value in the socks settings");
        if (option->first == "username") {
          proxy.username = option->second;
        } else if (option->first == "password") {
          proxy.password = option->second;
        } else if (option->first == "udp-over-tcp") {
          if (option->second != "true" && option->second != "false") return fail("udp-over-tcp is not true or false");
          proxy.udpOverTcp = option->second == "true";
        } else {
          return fail("unknown socks setting " + option->first);
        }
      }
    } else {
      return fail("unknown protocol " + proxy.protocol);
    }
    file_.proxies.push_back(std::move(proxy));
    return true;
  }

  bool readRule(std::string_view line) {
    // Together with the check at the end of read, this makes FINAL the last rule.
    if (finalSeen_) return fail("rule after FINAL");
    const auto parts = splitCommas(line);
    RuleEntry rule;
    rule.type = std::string(parts[0]);
    if (rule.type == "FINAL") {
      if (parts.size() != 2) return fail("FINAL takes one target");
      rule.target = std::string(parts[1]);
      finalSeen_ = true;
    } else if (rule.type == "IP-CIDR" || rule.type == "DOMAIN" || rule.type == "DOMAIN-SUFFIX" ||
               rule.type == "DOMAIN-KEYWORD") {
      if (parts.size() != 3) return fail(rule.type + " takes a value and a target");
      rule.argument = std::string(parts[1]);
      rule.target = std::string(parts[2]);
      if (rule.argument.empty()) return fail(rule.type + " value is empty");
    } else {
      return fail("unknown rule " + rule.type);
    }
    if (!file_.proxy(rule.target)) return fail("rule target " + rule.target + " is not a proxy");
    file_.rules.push_back(std::move(rule));
    return true;
  }

  TunnelFile file_;
  Section section_ = Section::none;
  bool finalSeen_ = false;
  int lineNo_ = 0;
  std::string error_;
};

}  // namespace

// The pointer leads into the proxies vector, so adding a proxy may invalidate it.
const ProxyEntry* TunnelFile::proxy(std::string_view name) const {
  const auto it = std::find_if(proxies.begin(), proxies.end(), [name](const ProxyEntry& p) { return p.name == name; });
  return it == proxies.end() ? nullptr : &*it;
}

// Needs a non-empty rule list whose last target is a known proxy, as parseTunnelFile ensures.
const ProxyEntry& TunnelFile::finalProxy() const { return *proxy(rules.back().target); }

ParsedTunnelFile parseTunnelFile(std::string_view text) { return Reader().read(text); }

}  // namespace orvo_plugin
