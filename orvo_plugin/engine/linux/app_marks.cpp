#include "app_marks.h"

#include <nftables/libnftables.h>

#include <memory>

namespace orvo_engine {
namespace {

struct Context {
  Context() : nft(nft_ctx_new(NFT_CTX_DEFAULT)) {
    if (nft) {
      nft_ctx_buffer_output(nft);
      nft_ctx_buffer_error(nft);
    }
  }
  ~Context() {
    if (nft) nft_ctx_free(nft);
  }
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;
  nft_ctx* nft;
};

// Runs one batch (all of it or nothing, as nftables commits it); "" or nftables' own words.
std::string run(const std::string& commands, bool dryRun = false) {
  Context context;
  if (!context.nft) return "nftables is not available";
  nft_ctx_set_dry_run(context.nft, dryRun);
  if (nft_run_cmd_from_buffer(context.nft, commands.c_str()) == 0) return {};
  std::string why = nft_ctx_get_error_buffer(context.nft);
  // nftables repeats the command under its message: the first line says it.
  if (const auto end = why.find('\n'); end != std::string::npos) why.resize(end);
  return why.empty() ? std::string("nftables refused the rules") : why;
}

int levelOf(const std::string& path) {
  int level = 0;
  for (const char c : path) level += c == '/';
  return level;
}

std::string matchCgroup(const std::string& path) {
  return "socket cgroupv2 level " + std::to_string(levelOf(path)) + " \"" + path + "\"";
}

// The relay on 127.0.0.1 serves the listed programs only: another user's query sent there
// directly (it would be answered through this user's line) is dropped. DNS to the IPv6
// loopback is refused, as all of their IPv6.
std::string loopbackGuard(const std::string& table, const std::string& path, std::uint16_t port) {
  const std::string toRelay = " ip daddr 127.0.0.1 meta l4proto { tcp, udp } th dport " + std::to_string(port);
  return "add chain " + table + " loopguard { type filter hook output priority filter; policy accept; }\n" +
         "add rule " + table + " loopguard" + toRelay + " " + matchCgroup(path) + " accept\n" +
         "add rule " + table + " loopguard" + toRelay + " drop\n" +
         "add rule " + table + " loopguard " + matchCgroup(path) +
         " ip6 daddr ::1 meta l4proto { tcp, udp } th dport 53 reject\n";
}

std::string tableCommands(const std::string& path, std::uint16_t loopbackDnsPort = 0) {
  const std::string table = std::string("inet ") + kAppTable;
  // A route chain: a mark set there sends the packet through routing again, now by the mark.
  // The UDP gate is a chain of its own so the switch replaces only its rule.
  return "add table " + table + "\n" +
         "add chain " + table + " programs { type route hook output priority mangle; policy accept; }\n" +
         "add chain " + table + " udpgate { type filter hook output priority filter; policy accept; }\n" +
         "add rule " + table + " programs " + matchCgroup(path) + " meta mark set " + std::to_string(kAppMark) + "\n" +
         (loopbackDnsPort == 0
              ? std::string()
              : "add chain " + table + " loopdns { type nat hook output priority -100; policy accept; }\n" +
                    "add rule " + table + " loopdns " + matchCgroup(path) +
                    " ip daddr 127.0.0.0/8 meta l4proto { tcp, udp } th dport 53 redirect to :" +
                    std::to_string(loopbackDnsPort) + "\n" + loopbackGuard(table, path, loopbackDnsPort));
}

}  // namespace

std::string installAppMarks(const std::string& cgroupPath, std::uint16_t loopbackDnsPort) {
  // A table left by a killed run goes first, in the same batch.
  const std::string table = std::string("inet ") + kAppTable;
  std::string why = run("add table " + table + "\ndelete table " + table + "\n" + tableCommands(cgroupPath, loopbackDnsPort));
  if (!why.empty()) {
    (void)removeAppMarks();
    return "cannot mark the programs' traffic: " + why;
  }
  return {};
}

std::string setAppUdp(const std::string& cgroupPath, bool on) {
  const std::string chain = std::string("inet ") + kAppTable + " udpgate";
  std::string commands = "flush chain " + chain + "\n";
  if (!on) commands += "add rule " + chain + " " + matchCgroup(cgroupPath) + " meta l4proto udp udp dport != 53 reject\n";
  const std::string why = run(commands);
  return why.empty() ? why : "cannot switch the programs' UDP: " + why;
}

std::string removeAppMarks() {
  const std::string table = std::string("inet ") + kAppTable;
  const std::string why = run("add table " + table + "\ndelete table " + table + "\n");
  return why.empty() ? why : "cannot remove the programs' marks: " + why;
}

std::string checkAppMarks(const std::string& cgroupPath) {
  const std::string why = run(tableCommands(cgroupPath), true);
  return why.empty() ? why : "nftables cannot mark programs here: " + why;
}

}  // namespace orvo_engine
