#pragma once
// A loopback resolver (127.0.0.53 and the like) is reached over the loopback device, which no
// routing rule can send elsewhere. The listed programs' DNS to loopback is redirected by
// nftables to this relay on 127.0.0.1, which asks the engine's DNS in the device (from a
// socket with the listed programs' mark) and answers with that: fake addresses, nothing to the
// loopback resolver.
#include <cstdint>
#include <string>

namespace orvo_helper {

// Opens the relay's UDP socket and TCP listener on 127.0.0.1 (one port for both) and starts
// its thread. "" and the port, or why not.
[[nodiscard]] std::string startLoopbackDns(std::uint32_t mark, std::uint16_t& port);

}  // namespace orvo_helper
