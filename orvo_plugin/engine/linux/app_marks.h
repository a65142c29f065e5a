#pragma once
// Per-application mode's marks: an nftables table of the engine's own ("inet mirel_apps")
// marks the packets of every socket made in one cgroup v2 (and its descendants) with
// kAppMark, and the engine's rules send only that mark into the device. Done through
// libnftables in this process: a file capability does not pass to an `nft` child. nftables
// finds the cgroup by its path under the cgroup2 mount at /sys/fs/cgroup.
#include <cstdint>
#include <string>

namespace orvo_engine {

// The listed programs' mark. Fixed, never taken from a request: the engine's rules and the
// leftover removal know it.
inline constexpr std::uint32_t kAppMark = 0x5201;
inline constexpr const char* kAppTable = "mirel_apps";

// Installs the table for `cgroupPath` (relative to the cgroup2 root, "/a/b"; only the
// characters a checked path may hold). Their DNS to a loopback address goes to 127.0.0.1's
// `loopbackDnsPort` instead (0: none), over IPv6 loopback it is refused. "" when in place,
// otherwise why not (nothing is left).
[[nodiscard]] std::string installAppMarks(const std::string& cgroupPath, std::uint16_t loopbackDnsPort = 0);
// UDP of the listed programs other than DNS: through the line (on) or refused at once with
// ICMP port unreachable (off). "" or why not.
[[nodiscard]] std::string setAppUdp(const std::string& cgroupPath, bool on);
// Removes the table; "" also when there was none.
[[nodiscard]] std::string removeAppMarks();
// Whether this kernel and process can do it: checks the rules for `cgroupPath` without
// committing them (nothing changes). "" or why not.
[[nodiscard]] std::string checkAppMarks(const std::string& cgroupPath);

}  // namespace orvo_engine
