# Set-up shared by the per-application tests in network namespaces (sourced, as root).
# Callers set: namespaces (array), cg2 (the cgroup2 mount), cgname, users (array), group, work.

# Checks as the tests print them; failures counts what failed.
failures=0
ok() { echo "ok: $1"; }
fail() { echo "FAIL: $1"; failures=$((failures + 1)); }
check() { local what="$1"; shift; if "$@"; then ok "$what"; else fail "$what"; fi; }

# Removes all the test made: the namespaces' processes and the namespaces, the test's cgroups
# (and what still runs in them), its users and group, its work folder.
cleanup() {
  trap - EXIT INT TERM
  local ns p
  for ns in "${namespaces[@]}"; do
    for p in $(ip netns pids "$ns" 2>/dev/null); do kill -9 "$p" 2>/dev/null; done
  done
  wait 2>/dev/null
  for ns in "${namespaces[@]}"; do ip netns del "$ns" 2>/dev/null; rm -rf "/etc/netns/$ns"; done
  if [ -d "$cg2/$cgname" ]; then
    for p in $(find "$cg2/$cgname" -name cgroup.procs -exec cat {} + 2>/dev/null); do kill -9 "$p" 2>/dev/null; done
    sleep 0.2
    find "$cg2/$cgname" -depth -type d -exec rmdir {} + 2>/dev/null
  fi
  for p in "${users[@]}"; do userdel "$p" 2>/dev/null; done
  groupdel "$group" 2>/dev/null
  rm -rf "$work"
}

# installHelperCopy <library folder> <cap folder>: the library and the helper's own copy in the
# test's folder, the helper for the group only and with its capability; a tun device node the
# client namespace binds over /dev/net/tun.
installHelperCopy() {
  cp "$1/libJSBProxy64.so" "$1/orvo_tunnel_helper" "$2/" || return 1
  chgrp "$group" "$2/orvo_tunnel_helper" && chmod 0750 "$2/orvo_tunnel_helper" || return 1
  setcap cap_net_admin+ep "$2/orvo_tunnel_helper" || { echo "cannot set the capability"; return 1; }
  mknod "$2/tun" c 10 200 && chmod 666 "$2/tun"
}

# delegateCgroup <user>: <cgname>/user/session, delegated to the user as systemd delegates a
# subtree to the user's session manager: the directory and its cgroup.procs, cgroup.threads
# and cgroup.subtree_control are the user's.
delegateCgroup() {
  local d
  mkdir -p "$cg2/$cgname/user/session" || { echo "cannot make the test's cgroup"; return 1; }
  for d in "$cg2/$cgname/user" "$cg2/$cgname/user/session"; do
    chown "$1" "$d" "$d/cgroup.procs" "$d/cgroup.threads" "$d/cgroup.subtree_control" || return 1
  done
}

# In the client namespace: cgroup2 at /sys/fs/cgroup (this mount namespace only), where
# nftables resolves the cgroup's path, and the tun device node.
clientMounts() {
  mount -t cgroup2 none /sys/fs/cgroup || { echo "FAIL: cannot mount cgroup2"; return 1; }
  mount --bind "$cap/tun" /dev/net/tun
}
