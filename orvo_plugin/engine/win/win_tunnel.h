#pragma once
// The Windows tunnel: a wintun adapter carrying the file's address and MTU, the two halves of
// the address space routed into it (IP Helper), the line's server reached around it, DNS set
// on it, and the shared tunnel core (core/tunnel_core.h) behind it, in this process. Needs the
// wintun driver and administrator rights; without them start() says which is missing.
#include <memory>
#include <string>

#include "core/log.h"
#include "engine_config.h"

namespace orvo_engine::win {

class Tunnel {
 public:
  // `adapterName`: the file's device name as it stands ("Mirel Manager"). `log` hears what the
  // engine does (may be empty).
  Tunnel(EngineConfig config, std::string adapterName, LogSink log = {});
  ~Tunnel();
  Tunnel(const Tunnel&) = delete;
  Tunnel& operator=(const Tunnel&) = delete;

  // "" once the adapter is up, its address, routes and DNS are in place and the engine runs;
  // otherwise why not, with everything it had set up removed again. `library` is the wintun
  // library's file name (tests give another).
  [[nodiscard]] std::string start(const std::wstring& library = L"wintun.dll");
  // Removes routes, DNS and the adapter and ends the engine; returns when all is gone.
  void stop();

 private:
  class Impl;
  std::unique_ptr<Impl> impl_;
};

// Loopback, or an address (IPv4, host order) of one of this machine's interfaces.
[[nodiscard]] bool isLocalAddress(Ipv4 address);

// Resolves the SOCKS servers' names now, while the machine's routes are still its own; "" or
// why not. A server on this machine is refused: its own traffic would loop through the tunnel.
[[nodiscard]] std::string resolveOutbounds(EngineConfig& config);

// What the tunnel service does with the configuration's text it is sent: reads it, resolves
// the line and starts the tunnel. "" with `tunnel` running, or why not ("bad configuration:
// …", the line's server on this machine, the engine's refusal) with nothing left running.
[[nodiscard]] std::string startFromText(const std::string& text, std::unique_ptr<Tunnel>& tunnel,
                                        const std::wstring& library = L"wintun.dll", LogSink log = {});

// The adapter's name as the file gives it: the first field of its tun setting, or "" when
// the file has none.
[[nodiscard]] std::string adapterNameFrom(const orvo_plugin::TunnelFile& file);

}  // namespace orvo_engine::win
