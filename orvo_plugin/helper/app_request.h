#pragma once
// The helper's per-application request: `orvo_tunnel_helper --apps <cgroup path>` runs the
// tunnel for the sockets of that one cgroup v2 only. The helper serves every member of its
// group, so the cgroup must be the caller's own: see checkCallersCgroup.
#include <sys/types.h>

#include <string>

namespace orvo_helper {

struct CheckedCgroup {
  std::string path;  // relative to the cgroup2 root, "/a/b"
  dev_t device = 0;
  ino_t inode = 0;   // the cgroup's id, as nftables resolves it
};

// "" when `path` names a cgroup under the cgroup2 mount at /sys/fs/cgroup that belongs to
// the calling user (the directory and its cgroup.procs are the user's: a cgroup made by the
// user in a subtree delegated to it); otherwise why not. The path must be plain: absolute,
// no "." or ".." components, no empty ones, only letters, digits and "._-@:+", reached
// without following a symbolic link; the root cgroup is refused.
[[nodiscard]] std::string checkCallersCgroup(const std::string& path, CheckedCgroup& checked);

// Whether the path still names the very cgroup that was checked (it was not removed and
// made again, by another name or another owner, in between).
[[nodiscard]] bool stillTheSame(const CheckedCgroup& checked);

// Loose reverse-path filtering on the tunnel's own device: the listed programs' packets keep
// the source address the machine's routes gave them, and strict filtering would drop the
// answers the device brings back to it. Only this device's setting changes.
[[nodiscard]] std::string loosenDeviceFilter(const std::string& device);

}  // namespace orvo_helper
