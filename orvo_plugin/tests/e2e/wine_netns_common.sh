# Sourced by the tests that run the Windows tunnel under Wine in three network namespaces they
# create and remove (client, line, web; see tunnel_wine_test.sh). Before sourcing: id (the
# test's process id), work (its temporary folder) and WINEPREFIX. Sets C, L, W and dev.
#   client  10.201.0.1, default route via the line; Wine runs here
#   line    10.201.0.2 towards the client, 10.202.0.1 towards the web, 10.203.0.1 on loopback;
#           it forwards nothing, so only its SOCKS servers reach the web
#   web     10.202.0.2
# shellcheck shell=bash

wine_netns_names() {  # wine_netns_names <prefix of the namespaces' names>
  C="$1-$id-c" L="$1-$id-l" W="$1-$id-w"
  dev="mirelw$id"
  dev="${dev:0:15}"
}

failures=0
ok() { echo "ok: $1"; }
fail() { echo "FAIL: $1"; failures=$((failures + 1)); }
check() { local what="$1"; shift; if "$@"; then ok "$what"; else fail "$what"; fi; }
inC() { ip netns exec "$C" "$@"; }
inL() { ip netns exec "$L" "$@"; }
inW() { ip netns exec "$W" "$@"; }
# The applications in the client namespace run as nobody, Wine (the engine) as root: see
# route_root_off_adapter.
app() { ip netns exec "$C" setpriv --reuid=65534 --regid=65534 --clear-groups "$@"; }
noDevice() { ! inC ip link show "$dev" >/dev/null 2>&1; }

# Ends every process of the namespaces (Wine's first) and removes them.
wine_netns_cleanup() {
  ip netns exec "$C" wineserver -k 2>/dev/null
  for ns in "$C" "$L" "$W"; do
    for p in $(ip netns pids "$ns" 2>/dev/null); do kill -9 "$p" 2>/dev/null; done
  done
  wait 2>/dev/null
  for ns in "$C" "$L" "$W"; do ip netns del "$ns" 2>/dev/null; rm -rf "/etc/netns/$ns"; done
}

# A Wine prefix of the test's own from the build's prefix: its registry copied and its files
# linked where one file system holds both (nothing writes them), so a wineserver of this prefix
# can only be the one started in the client namespace. Without the build's prefix Wine makes
# one (slower).
wine_prefix_copy() {  # wine_prefix_copy <the build's prefix>
  mkdir -p "$WINEPREFIX"
  [ -d "$1/drive_c" ] || return 0
  cp -a "$1"/*.reg "$1/dosdevices" "$WINEPREFIX/" 2>/dev/null
  cp -a "$1/.update-timestamp" "$WINEPREFIX/" 2>/dev/null
  cp -al "$1/drive_c" "$WINEPREFIX/drive_c" 2>/dev/null || {
    rm -rf "$WINEPREFIX/drive_c"
    cp -a "$1/drive_c" "$WINEPREFIX/drive_c"
  }
}

# The three namespaces and their IPv4 addresses; the client and the line ask the line's DNS.
wine_netns_make() {
  ip netns add "$C" && ip netns add "$L" && ip netns add "$W" || return 1
  ip link add "oc$id" netns "$C" type veth peer name "ol$id" netns "$L"
  ip link add "ow$id" netns "$W" type veth peer name "lw$id" netns "$L"
  inC ip link set lo up; inL ip link set lo up; inW ip link set lo up
  inC ip addr add 10.201.0.1/24 dev "oc$id"; inC ip link set "oc$id" up
  inC ip route add default via 10.201.0.2
  inL ip addr add 10.201.0.2/24 dev "ol$id"; inL ip link set "ol$id" up
  inL ip addr add 10.202.0.1/24 dev "lw$id"; inL ip link set "lw$id" up
  inL ip addr add 10.203.0.1/32 dev lo
  inL sysctl -qw net.ipv4.ip_forward=0
  inW ip addr add 10.202.0.2/24 dev "ow$id"; inW ip link set "ow$id" up
  mkdir -p "/etc/netns/$C" "/etc/netns/$L"
  echo "nameserver 10.201.0.2" > "/etc/netns/$C/resolv.conf"
  echo "nameserver 10.201.0.2" > "/etc/netns/$L/resolv.conf"
}

route_root_off_adapter() {
  # DNS into the device, standing in for Windows asking the adapter's DNS server through it.
  inC ip rule add ipproto udp dport 53 lookup 5353 pref 100
  # The engine's own sockets leave through the physical interface (IP_UNICAST_IF). Wine hands
  # that option to Linux, whose IP_UNICAST_IF steers datagrams but not TCP connections, so here
  # root's traffic (Wine's: the applications run as nobody) takes a table without the adapter's
  # routes, but for its own subnet, where the relay answers the adapter's peer.
  inC ip rule add uidrange 0-0 lookup 201 pref 90
  inC ip route add 10.201.0.0/24 dev "oc$id" table 201
  inC ip route add default via 10.201.0.2 table 201
}

# What Windows would do with the route requests the recording service logged in
# $work/iphelper.log, done in the namespace (the routes into the device go with it).
applyRoutes() {
  local what verb prefix how hop family
  inC ip route add default dev "$dev" table 5353
  inC ip route add 10.0.0.0/30 dev "$dev" table 201
  while read -r what verb prefix how hop _; do
    [ "$what $verb" = "route add" ] || continue
    family=-4
    [[ "$prefix" == *:* ]] && family=-6
    if [ "$how" = adapter ]; then
      inC ip "$family" route add "$prefix" dev "$dev"
    else
      inC ip route add "$prefix" via "$hop"
    fi
  done < "$work/iphelper.log"
}
# Every route added around the adapter has been deleted again.
leftoverRoutes() {
  local what verb prefix how rest left=""
  while read -r what verb prefix how rest; do
    [ "$what $verb" = "route add" ] && [ "$how" != adapter ] || continue
    grep -qxF "route delete $prefix $how $rest" "$work/iphelper.log" || left="$left $prefix"
  done < "$work/iphelper.log"
  echo "${left:- none}"
}
# The host routes the engine deleted, the script deletes here.
flushRoutes() {
  for host in $(sed -n 's/^route add \([0-9./]*\) via .*/\1/p' "$work/iphelper.log"); do inC ip route del "$host" 2>/dev/null; done
}
