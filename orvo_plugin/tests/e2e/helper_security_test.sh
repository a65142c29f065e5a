#!/usr/bin/env bash
# What other local users can do with the tunnel's privileged helper, and what happens when a
# running tunnel is disturbed, in network namespaces this test creates and removes (it never
# touches the machine's own network), with a group and users it creates and removes:
#   member A   runs the tunnel (in the helper's group);
#   member B   another user of that group, the attacker;
#   outsider   a user outside the group, owner of a persistent TUN device.
# The helper carries cap_net_admin on this test's own copy of it, run by the group only.
# Namespaces: client (the component, its helper and device), line (microsocks with a user name
# and password, no forwarding), web (a web server only the line reaches).
# Usage: helper_security_test.sh <folder with orvo_tunnel_drive, the component and its helper>
# Exits 77 (skipped) without root or the tools it needs.
set -uo pipefail
bin="$(cd "$1" && pwd)"
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"

[ "$(id -u)" -eq 0 ] || { echo "SKIP: needs root for network namespaces and test users"; exit 77; }
for tool in ip microsocks curl setcap setpriv unshare useradd userdel groupadd groupdel pgrep /usr/bin/python3; do
  command -v "$tool" >/dev/null || { echo "SKIP: $tool is missing"; exit 77; }
done
[ -c /dev/net/tun ] || { echo "SKIP: no /dev/net/tun"; exit 77; }

id=$$
C="orvo-sec-$id-c" L="orvo-sec-$id-l" W="orvo-sec-$id-w"
group="orvosec$id" memberA="orvosa$id" memberB="orvosb$id" outsider="orvosn$id"
work="$(mktemp -d)"
rootRules="$(ip rule)"
rootTuns="$(ip -o link show type tun)"
failures=0
drv_pid=""

cleanup() {
  [ -n "$drv_pid" ] && kill -CONT "$drv_pid" 2>/dev/null && kill "$drv_pid" 2>/dev/null
  for ns in "$C" "$L" "$W"; do
    for p in $(ip netns pids "$ns" 2>/dev/null); do kill -CONT "$p" 2>/dev/null; kill -9 "$p" 2>/dev/null; done
  done
  wait 2>/dev/null
  for ns in "$C" "$L" "$W"; do ip netns del "$ns" 2>/dev/null; done
  for u in "$memberA" "$memberB" "$outsider"; do userdel "$u" 2>/dev/null; done
  groupdel "$group" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

ok() { echo "ok: $1"; }
fail() { echo "FAIL: $1"; failures=$((failures + 1)); }
check() { local what="$1"; shift; if "$@"; then ok "$what"; else fail "$what"; fi; }
startsWith() { [[ "$1" == "$2"* ]]; }
refusedWithAReason() { [ -n "$1" ] && [ "$1" != OK ]; }
inC() { ip netns exec "$C" "$@"; }
inL() { ip netns exec "$L" "$@"; }
inW() { ip netns exec "$W" "$@"; }

# ---- users, group, and the helper's own copy with its capability ----
groupadd "$group" || { echo "cannot create the group"; exit 1; }
useradd -M -N -s /usr/sbin/nologin -g nogroup -G "$group" "$memberA" &&
  useradd -M -N -s /usr/sbin/nologin -g nogroup -G "$group" "$memberB" &&
  useradd -M -N -s /usr/sbin/nologin -g nogroup "$outsider" || { echo "cannot create the users"; exit 1; }
cap="$work/cap"
mkdir -p "$cap" && chmod 711 "$work" && chmod 755 "$cap"
cp "$bin/orvo_tunnel_drive" "$bin/liborvo_plugin_plugin.so" "$bin/orvo_tunnel_helper" "$cap/"
chgrp "$group" "$cap/orvo_tunnel_helper" && chmod 0750 "$cap/orvo_tunnel_helper"
setcap cap_net_admin+ep "$cap/orvo_tunnel_helper" || { echo "cannot set the capability"; exit 1; }
# The helper opens /dev/net/tun as its user: a 0666 node (Debian's default) in this test's own
# mount namespace stands in for the machine's.
mknod "$cap/tun" c 10 200 && chmod 666 "$cap/tun"

# As that user with its groups and no capabilities, in the client namespace. setpriv keeps
# its capabilities until it has executed its program (which is why that program is env): the
# program the test names is executed with the user's own rights only.
asUser() {  # asUser <user> <command...>
  local user="$1"
  shift
  ip netns exec "$C" unshare --mount bash -c 'mount --bind "$0" /dev/net/tun && exec setpriv --reuid="$1" --regid=nogroup --init-groups --inh-caps=-all /usr/bin/env "${@:2}"' \
    "$cap/tun" "$user" "$@"
}

# ---- the namespaces ----
ip netns add "$C" && ip netns add "$L" && ip netns add "$W" || { echo "cannot create namespaces"; exit 1; }
ip link add "sc$id" netns "$C" type veth peer name "sl$id" netns "$L"
ip link add "sw$id" netns "$W" type veth peer name "sv$id" netns "$L"
inC ip link set lo up; inL ip link set lo up; inW ip link set lo up
inC ip addr add 10.201.0.1/24 dev "sc$id"; inC ip link set "sc$id" up
inC ip route add default via 10.201.0.2
inL ip addr add 10.201.0.2/24 dev "sl$id"; inL ip link set "sl$id" up
inL ip addr add 10.202.0.1/24 dev "sv$id"; inL ip link set "sv$id" up
inL ip addr add 10.203.0.1/32 dev lo
inL sysctl -qw net.ipv4.ip_forward=0
inW ip addr add 10.202.0.2/24 dev "sw$id"; inW ip link set "sw$id" up

mkdir -p "$work/www"
echo "small file" > "$work/www/small"
user=tunnel_user password='tunnel-Pa55'
inL microsocks -i 0.0.0.0 -p 1080 -u "$user" -P "$password" >"$work/socks.log" 2>&1 &
inW /usr/bin/python3 "$here/web_server.py" 10.202.0.2 8000 "$work/www" "$work/web.log" &
for _ in $(seq 100); do
  inL bash -c 'exec 3<>/dev/tcp/10.201.0.2/1080' 2>/dev/null && inW bash -c 'exec 3<>/dev/tcp/10.202.0.2/8000' 2>/dev/null && break
  sleep 0.1
done

config() {  # config <file> <tun line> <line address> [more proxy and rule lines]
  cat > "$1" <<CONF
[General]
always-fake-ip = *
dns-server=10.201.0.2
tun = $2
[Proxy]
Direct = direct
Socks = socks,$3,1080,username = $user,password = $password,udp-over-tcp = false
${4:-}
[Rule]
FINAL, Socks
CONF
  chmod 644 "$1"
}
tun="Mirel Manager,10.0.0.1,255.255.255.252,10.0.0.2,1400"
config "$cap/good.conf" "$tun" 10.201.0.2
config "$cap/far.conf" "$tun" 10.203.0.1  # the line behind the default route
config "$cap/local.conf" "$tun" 10.201.0.9  # an address the test gives the client itself
# A second line on the client's own network that nobody answers: the helper's check of it
# keeps the set-up going for two seconds after the rules are in place.
config "$cap/slow.conf" "$tun" 10.201.0.2 "Slow = socks,10.201.0.77,1080,username = u,password = p"

# Nothing of the tunnel in the client namespace: no device, no rule of ours, no route in its table.
clean() {
  [ -z "$(inC ip -o link show type tun)" ] && [ "$(inC ip rule | wc -l)" -eq 3 ] &&
    [ -z "$(inC ip route show table 5200 2>/dev/null)" ] && [ -z "$(inC ip -6 route show table 5200 2>/dev/null)" ]
}
# The running tunnel's rules and routes are all there and traffic goes through it.
intact() {
  [ "$(inC ip rule | grep -c 'lookup 5200')" -eq 2 ] && inC ip route show table 5200 | grep -q 'dev MirelManager' &&
    [ "$(inC curl -s -m 5 http://10.202.0.2:8000/small)" = "small file" ]
}

# Member A's component, driven as the client drives it (see tunnel_drive.cpp).
startDriver() {
  coproc DRV { exec ip netns exec "$C" unshare --mount bash -c 'mount --bind "$0" /dev/net/tun && exec setpriv --reuid="$1" --regid=nogroup --init-groups --inh-caps=-all /usr/bin/env "$2"' \
    "$cap/tun" "$memberA" "$cap/orvo_tunnel_drive" 2>>"$work/drive.err"; }
  drv_pid=$DRV_PID
}
say() { echo "$1" >&"${DRV[1]}"; local reply=""; read -r -t 60 reply <&"${DRV[0]}"; echo "$reply"; }
once() { printf '%s\n' "$@" | asUser "$memberB" "$cap/orvo_tunnel_drive" 2>>"$work/drive.err"; }  # member B's component
startDriver

# A SOCKS5 server of member B's that asks for the user name and password and keeps them
# (a connection that sends nothing, like the readiness check below, leaves no line).
collector() {  # collector <address> <log>
  asUser "$memberB" /usr/bin/python3 -c '
import socket, sys
s = socket.socket()
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind((sys.argv[1], 1080))
s.listen(8)
while True:
    c, _ = s.accept()
    c.settimeout(3)
    try:
        greeting = c.recv(300)
        if not greeting:
            raise EOFError
        sys.stdout.write("greeting %s\n" % greeting.hex()); sys.stdout.flush()
        c.sendall(b"\x05\x02")
        sys.stdout.write("auth %r\n" % c.recv(600)); sys.stdout.flush()
    except Exception:
        pass
    c.close()
' "$1" >"$2" 2>/dev/null &
  for _ in $(seq 50); do inC bash -c "exec 3<>/dev/tcp/$1/1080" 2>/dev/null && break; sleep 0.1; done
}

# ---- a tunnel runs; what another member and an outsider can do to it ----
reply="$(say "start $cap/good.conf")"
check "member A's start answers OK (got: $reply)" test "$reply" = "OK"
check "and traffic goes through the tunnel" intact

out="$(asUser "$memberB" "$cap/orvo_tunnel_helper" --remove-leftovers 2>&1)"
code=$?
check "member B's --remove-leftovers under a running tunnel is refused (status $code: $out)" \
  bash -c "[ $code -eq 3 ] && [ '$out' = 'a tunnel is running: nothing is left over' ]"
check "and the running tunnel keeps its rules and routes and works" intact
out="$(asUser "$outsider" "$cap/orvo_tunnel_helper" --remove-leftovers 2>&1)"
check "an outsider cannot run the helper at all (got: $out)" bash -c "[[ '$out' == *'Permission denied'* ]]"
check "and the tunnel still works" intact

second="$(once "start $cap/good.conf")"
check "member B's start beside it is refused: one tunnel per machine (got: $second)" test "$second" = "another tunnel is running"
config "$cap/other-name.conf" "Other Tunnel,10.0.0.5,255.255.255.252,10.0.0.6,1400" 10.201.0.2
second="$(once "start $cap/other-name.conf")"
check "so is a start that names another device (got: $second)" refusedWithAReason "$second"
check "member A's tunnel keeps its rules, routes and traffic" intact
check "and there is still one tunnel device" test "$(inC ip -o link show type tun | wc -l)" -eq 1
reply="$(say stop)"
check "member A's stop leaves nothing behind" clean

# ---- what a running tunnel does when its rules or routes are taken away ----
# Its watch says why (the client's connection keeper then starts again or says so); nothing
# of it is left.
for disturbance in "ip rule del priority 5203" "ip route flush table 5200" "ip link set MirelManager down"; do
  reply="$(say "start $cap/good.conf")"
  echo watch >&"${DRV[1]}"
  inC $disturbance
  ended="$(say ended)"
  case "$disturbance" in
    *rule*) expected="the tunnel's routing rules were removed" ;;
    *) expected="the tunnel's routes were removed" ;;
  esac
  check "'$disturbance' under a running tunnel ends its watch with why (got: $ended)" test "$ended" = "$expected"
  reply="$(say stop)"
  check "and after the stop nothing is left" clean
done

# ---- the device is the product's own, made new ----
# Persistent TUN devices of the outsider's: one with the product's name, one with another. A
# start never attaches to either, and leaves them as they were.
inC ip tuntap add MirelManager mode tun user "$outsider"
inC ip tuntap add victimtun mode tun user "$outsider"
inC ip link set MirelManager mtu 1500; inC ip link set victimtun mtu 1500
config "$cap/victim.conf" "victimtun,10.0.0.1,255.255.255.252,10.0.0.2,1400" 10.201.0.2
reply="$(say "start $cap/good.conf")"
check "a start while a persistent device has the product's name is refused (got: $reply)" \
  test "$reply" = "a device named MirelManager exists already"
reply="$(say "start $cap/victim.conf")"
check "a start that names another user's device is refused (got: $reply)" \
  test "$reply" = "bad configuration: tun device name is not Mirel Manager"
for dev in MirelManager victimtun; do
  check "the outsider's $dev keeps its MTU and has no address" \
    bash -c "ip -n $C -o link show dev $dev | grep -q 'mtu 1500' && ! ip -n $C -o addr show dev $dev | grep -q inet"
done
check "and no rule was added" test "$(inC ip rule | wc -l)" -eq 3
inC ip tuntap del MirelManager mode tun; inC ip tuntap del victimtun mode tun

# Addresses from the file only inside 10.0.0.0/24 with a prefix from /24 to /30: not another
# user's line (whose user name and password would then come to a listener of member B's),
# not a netmask that routes everything into the device (and drops it).
for case in "line:10.201.0.2,255.255.255.252,10.201.0.1:tun address and gateway must lie in 10.0.0.0/24" \
            "netmask0:10.0.0.1,0.0.0.0,10.0.0.2:tun netmask is not a prefix from /24 to /30"; do
  name="${case%%:*}" rest="${case#*:}"
  config "$cap/$name.conf" "Mirel Manager,${rest%%:*},1400" 10.201.0.2
  reply="$(say "start $cap/$name.conf")"
  check "a device address of $name (${rest%%:*}) is refused (got: $reply)" test "$reply" = "bad configuration: ${rest#*:}"
  check "and nothing is set up" clean
done

# ---- a line at an address of this machine gets no user name or password ----
inC ip addr add 10.201.0.9/32 dev lo
collector 10.201.0.9 "$work/collected.local"
reply="$(say "start $cap/local.conf")"
check "a line at an address of this machine is refused (got: $reply)" \
  startsWith "$reply" "the line's server is on this machine"
check "before anything was sent to it (got: $(tr '\n' ' ' < "$work/collected.local"))" test ! -s "$work/collected.local"
check "and nothing is set up" clean

# The line's address appears on the client after the start: the engine sends it nothing and
# the tunnel ends with why.
reply="$(say "start $cap/far.conf")"
check "a start with the line behind the default route answers OK (got: $reply)" test "$reply" = "OK"
echo watch >&"${DRV[1]}"
inC ip addr add 10.203.0.1/32 dev lo
collector 10.203.0.1 "$work/collected.later"
inC curl -s -m 5 -o /dev/null http://10.202.0.2:8000/small
ended="$(say ended)"
check "a line whose address became local ends the tunnel with why (got: $ended)" \
  test "$ended" = "the line's server became an address of this machine"
check "and got nothing from it (got: $(tr '\n' ' ' < "$work/collected.later"))" test ! -s "$work/collected.later"
inC ip addr del 10.203.0.1/32 dev lo
reply="$(say stop)"
check "the stop leaves nothing behind" clean

# ---- the helper dies in the middle of its set-up, after its rules are in place ----
echo "start $cap/slow.conf" >&"${DRV[1]}"
helper=""
for _ in $(seq 100); do
  inC ip rule | grep -q '^5203:' && helper="$(pgrep -P "$drv_pid" -x orvo_tunnel_hel)" && [ -n "$helper" ] && break
  sleep 0.05
done
check "the set-up had put its rules in place (helper ${helper:-none})" test -n "$helper"
[ -n "$helper" ] && kill -9 "$helper"
read -r -t 30 reply <&"${DRV[0]}"
check "a helper killed during set-up: the start says so (got: $reply)" \
  test "$reply" = "the tunnel helper was killed during set-up (signal 9)"
check "and nothing is left behind at once" clean
echo watch >&"${DRV[1]}"
ended="$(say ended)"
check "and nothing runs (watch: $ended)" test "$ended" = "not running"

# ---- a stopped helper (SIGSTOP) ----
reply="$(say "start $cap/good.conf")"
check "a start for SIGSTOP answers OK (got: $reply)" test "$reply" = "OK"
helper="$(say pid)"
echo watch >&"${DRV[1]}"
kill -STOP "$helper"
ended="$(say ended)"
check "a stopped helper is noticed: the watch says so (got: $ended)" test "$ended" = "the tunnel helper stopped answering"
check "and it has been ended" bash -c "! kill -0 $helper 2>/dev/null"
t0=$(date +%s%N)
inC curl -s -m 3 -o /dev/null http://10.202.0.2:8000/small
code=$?
t1=$(date +%s%N)
check "until the client's next step traffic is refused, not sent around the line (curl $code)" \
  bash -c "[ $code -ne 0 ] && [ $(((t1 - t0) / 1000000)) -lt 2000 ]"
reply="$(say stop)"
check "and the stop removes what it left" clean

check "the machine's own rules are untouched" test "$(ip rule)" = "$rootRules"
check "the machine has no new tun device" test "$(ip -o link show type tun)" = "$rootTuns"

if [ "$failures" -ne 0 ]; then
  echo "--- drive"; cat "$work/drive.err"
  echo "$failures check(s) failed"
  exit 1
fi
echo "all checks passed"
