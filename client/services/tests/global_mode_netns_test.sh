#!/usr/bin/env bash
# The client's global mode end to end with the real tunnel, in three network namespaces this
# script creates and removes (it never touches the machine's own network):
#   client  the acceleration test program (the service, the native host, the tunnel component
#           and its helper, the stand-in service on the namespace's own loopback);
#   line    microsocks with a user name and password;
#   web     a web server behind the line: the line does not forward, so only the SOCKS server
#           reaches it.
# Usage: global_mode_netns_test.sh <accelerate_global_netns_test> <web_server.py>
# Exits 77 (skipped) without root or the tools it needs.
set -uo pipefail
program="$1" webServer="$2"

[ "$(id -u)" -eq 0 ] || { echo "SKIP: needs root for network namespaces"; exit 77; }
for tool in ip microsocks curl /usr/bin/python3; do
  command -v "$tool" >/dev/null || { echo "SKIP: $tool is missing"; exit 77; }
done
[ -c /dev/net/tun ] || { echo "SKIP: no /dev/net/tun"; exit 77; }

id=$$
C="mirel-gm-$id-c" L="mirel-gm-$id-l" W="mirel-gm-$id-w"
work="$(mktemp -d)"
rootRules="$(ip rule)"
rootTuns="$(ip -o link show type tun)"
cleanup() {
  for ns in "$C" "$L" "$W"; do
    for p in $(ip netns pids "$ns" 2>/dev/null); do kill -9 "$p" 2>/dev/null; done
  done
  wait 2>/dev/null
  for ns in "$C" "$L" "$W"; do ip netns del "$ns" 2>/dev/null; done
  rm -rf "$work"
}
trap cleanup EXIT

ip netns add "$C" && ip netns add "$L" && ip netns add "$W" || { echo "cannot create namespaces"; exit 1; }
ip link add "gc$id" netns "$C" type veth peer name "gl$id" netns "$L"
ip link add "gw$id" netns "$W" type veth peer name "lg$id" netns "$L"
for ns in "$C" "$L" "$W"; do ip -n "$ns" link set lo up; done
ip -n "$C" addr add 10.201.0.1/24 dev "gc$id" && ip -n "$C" link set "gc$id" up
ip -n "$C" route add default via 10.201.0.2
ip -n "$L" addr add 10.201.0.2/24 dev "gl$id" && ip -n "$L" link set "gl$id" up
ip -n "$L" addr add 10.202.0.1/24 dev "lg$id" && ip -n "$L" link set "lg$id" up
ip netns exec "$L" sysctl -qw net.ipv4.ip_forward=0
ip -n "$W" addr add 10.202.0.2/24 dev "gw$id" && ip -n "$W" link set "gw$id" up

mkdir -p "$work/www" && echo "small file" > "$work/www/small"
user=gm_user password='gm-Pa55word'
ip netns exec "$L" microsocks -i 10.201.0.2 -p 1080 -u "$user" -P "$password" >"$work/socks.log" 2>&1 &
ip netns exec "$W" /usr/bin/python3 "$webServer" 10.202.0.2 8000 "$work/www" "$work/web.log" &
for _ in $(seq 100); do
  ip netns exec "$L" bash -c 'exec 3<>/dev/tcp/10.201.0.2/1080' 2>/dev/null &&
    ip netns exec "$W" bash -c 'exec 3<>/dev/tcp/10.202.0.2/8000' 2>/dev/null && break
  sleep 0.1
done

MIREL_NETNS_LINE="10.201.0.2 1080 $user $password" MIREL_NETNS_WEB="http://10.202.0.2:8000/small" \
  ip netns exec "$C" "$program"
result=$?

failures=0
check() { local what="$1"; shift; if "$@"; then echo "ok: $what"; else echo "FAIL: $what"; failures=$((failures + 1)); fi; }
check "the web server saw the line's address" grep -q "^10.202.0.1 GET /small" "$work/web.log"
check "the client namespace is left without device or rule of the tunnel" \
  bash -c "[ -z \"\$(ip -n $C -o link show type tun)\" ] && [ \$(ip netns exec $C ip rule | wc -l) -eq 3 ] && [ -z \"\$(ip -n $C route show table 5200)\" ]"
check "the machine's own rules are untouched" test "$(ip rule)" = "$rootRules"
check "the machine has no new tun device" test "$(ip -o link show type tun)" = "$rootTuns"
[ "$result" -eq 0 ] && [ "$failures" -eq 0 ]
