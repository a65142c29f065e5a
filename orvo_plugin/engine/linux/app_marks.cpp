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

std::string tableCommands(const std::string& path) {
  const std::string table = std::string("inet ") + kAppTable;
  // A route chain: a mark set there sends the packet through routing again, now by the mark.
  // The UDP gate is a chain of its own so the switch replaces only its rule.
  return "add table " + table + "\n" +
         "add chain " + table + " programs { type route hook output priority mangle; policy accept; }\n" +
         "add chain " + table + " udpgate { type filter hook output priority filter; policy accept; }\n" +
         "add rule " + table + " programs " + matchCgroup(path) + " meta mark set " + std::to_string(kAppMark) + "\n";
}

}  // namespace

std::string installAppMarks(const std::string& cgroupPath) {
  // A table left by a killed run goes first, in the same batch.
  const std::string table = std::string("inet ") + kAppTable;
  std::string why = run("add table " + table + "\ndelete table " + table + "\n" + tableCommands(cgroupPath));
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
