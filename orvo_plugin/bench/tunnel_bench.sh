#!/usr/bin/env bash
# Measures the tunnel (figures, not a test) in network namespaces it creates and removes:
# client (the component, its helper and device), line (dante-server and microsocks), web
# (an HTTP server with a 100 MB file, and a server that holds many connections) behind the line.
# Side by side, in one run:
#   - a 100 MB download through the tunnel at MTU 1400 against an explicit SOCKS5 download from
#     the same server (dante without authentication: its user name/password method needs a
#     system account; microsocks with a user name and password);
#   - connection set-up (connect + first byte), median of 200, tunnel against explicit SOCKS5;
#   - bursts of 1,000 and 5,000 connections at once, through the tunnel and explicitly: the
#     burst's time, the client's SYN retransmits and the device's drops; then 1,000 held open
#     through the tunnel with the helper's memory meanwhile;
#   - the helper's CPU time while idle; start to "OK" and stop.
# Usage (as root): tunnel_bench.sh <folder with orvo_tunnel_drive, the component and its helper>
# Build with the release preset for figures that mean something.
set -uo pipefail
bin="$(cd "$1" && pwd)"
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
e2e="$here/../tests/e2e"
[ "$(id -u)" -eq 0 ] || { echo "needs root for network namespaces"; exit 1; }
for tool in ip danted microsocks curl setpriv /usr/bin/python3; do
  command -v "$tool" >/dev/null || { echo "$tool is missing"; exit 1; }
done

id=$$
C="orvo-bench-$id-c" L="orvo-bench-$id-l" W="orvo-bench-$id-w"
work="$(mktemp -d)"
drv_pid=""
cleanup() {
  [ -n "$drv_pid" ] && kill "$drv_pid" 2>/dev/null
  for ns in "$C" "$L" "$W"; do
    for p in $(ip netns pids "$ns" 2>/dev/null); do kill -9 "$p" 2>/dev/null; done
  done
  wait 2>/dev/null
  for ns in "$C" "$L" "$W"; do ip netns del "$ns" 2>/dev/null; done
  rm -rf "$work"
}
trap cleanup EXIT
inC() { ip netns exec "$C" "$@"; }
inL() { ip netns exec "$L" "$@"; }
inW() { ip netns exec "$W" "$@"; }

ip netns add "$C" && ip netns add "$L" && ip netns add "$W" || exit 1
ip link add "bc$id" netns "$C" type veth peer name "bl$id" netns "$L"
ip link add "bw$id" netns "$W" type veth peer name "lb$id" netns "$L"
for ns in "$C" "$L" "$W"; do ip netns exec "$ns" ip link set lo up; done
inC ip addr add 10.201.0.1/24 dev "bc$id"; inC ip link set "bc$id" up; inC ip route add default via 10.201.0.2
inL ip addr add 10.201.0.2/24 dev "bl$id"; inL ip link set "bl$id" up
inL ip addr add 10.202.0.1/24 dev "lb$id"; inL ip link set "lb$id" up
inW ip addr add 10.202.0.2/24 dev "bw$id"; inW ip link set "bw$id" up

mkdir -p "$work/www"
head -c 100000000 /dev/zero > "$work/www/big"
echo "small file" > "$work/www/small"
{ echo "logoutput: $work/danted.log"; cat "$e2e/danted_line.conf"; } > "$work/danted.conf"
inL sh -c "ulimit -n \$(ulimit -Hn); exec danted -f '$work/danted.conf' -N 4" >/dev/null 2>&1 &
inL sh -c "ulimit -n \$(ulimit -Hn); exec microsocks -i 10.201.0.2 -p 1080 -u bench -P bench-Pa55" >/dev/null 2>&1 &
inW /usr/bin/python3 "$e2e/web_server.py" 10.202.0.2 8000 "$work/www" /dev/null &
inW sh -c "ulimit -n \$(ulimit -Hn); exec /usr/bin/python3 '$here/hold_server.py' 10.202.0.2 9000" &
sleep 1.5

config() {  # config <file> <socks line>
  printf '[General]\nalways-fake-ip = *\ndns-server=10.201.0.2\ntun = Mirel Manager,10.0.0.1,255.255.255.252,10.0.0.2,1400\n[Proxy]\nDirect = direct\nSocks = %s\n[Rule]\nFINAL, Socks\n' "$2" > "$1"
}
config "$work/dante.conf" "socks,10.201.0.2,1090"
config "$work/microsocks.conf" "socks,10.201.0.2,1080,username = bench,password = bench-Pa55,udp-over-tcp = false"

coproc DRV { exec ip netns exec "$C" "$bin/orvo_tunnel_drive" 2>"$work/drive.err"; }
drv_pid=$DRV_PID
say() { echo "$1" >&"${DRV[1]}"; local reply=""; read -r -t 60 reply <&"${DRV[0]}"; echo "$reply"; }
ms() { echo $((($2 - $1) / 1000000)); }
download() {  # download [curl options]: MB/s of the 100 MB file
  inC curl -s -m 120 -o /dev/null -w '%{speed_download}' "$@" http://10.202.0.2:8000/big |
    awk '{printf "%.0f MB/s", $1 / 1e6}'
}
upload() {  # upload [curl options]: MB/s of 100 MB sent to the web server
  inC curl -s -m 120 -o /dev/null -w '%{speed_upload}' -T "$work/www/big" "$@" http://10.202.0.2:8000/upload |
    awk '{printf "%.0f MB/s", $1 / 1e6}'
}

echo "== 100 MB download and upload (MTU 1400)"
for round in ${ROUNDS:-1 2 3}; do
  echo "round $round: explicit dante $(download --socks5 10.201.0.2:1090) (up $(upload --socks5 10.201.0.2:1090)), explicit microsocks $(download --socks5 bench:bench-Pa55@10.201.0.2:1080)"
done
for server in dante microsocks; do
  reply="$(say "start $work/$server.conf")"
  [ "$reply" = OK ] || { echo "start failed: $reply"; exit 1; }
  pid="$(say pid)"
  ticks0=$(awk '{print $14 + $15}' "/proc/$pid/stat")
  rounds=0
  for round in ${ROUNDS:-1 2 3}; do echo "round $round: tunnel to $server $(download)"; rounds=$((rounds + 1)); done
  ticks1=$(awk '{print $14 + $15}' "/proc/$pid/stat")
  # The helper's user and system time over the rounds, per GB carried (100 MB a round).
  echo "tunnel to $server: helper CPU $(awk -v t=$((ticks1 - ticks0)) -v hz="$(getconf CLK_TCK)" -v r=$rounds \
    'BEGIN {printf "%.2f", t / hz / (r * 0.1)}') s per GB down"
  if [ "$server" = dante ]; then
    for round in ${ROUNDS:-1 2 3}; do echo "round $round: tunnel to dante up $(upload)"; done
    ticks2=$(awk '{print $14 + $15}' "/proc/$pid/stat")
    echo "tunnel to dante: helper CPU $(awk -v t=$((ticks2 - ticks1)) -v hz="$(getconf CLK_TCK)" -v r=$rounds \
      'BEGIN {printf "%.2f", t / hz / (r * 0.1)}') s per GB up"
  fi
  say stop >/dev/null
done

echo "== connection set-up: connect + first byte, 200 one after the other"
echo "explicit dante:   $(inC /usr/bin/python3 "$here/measure_client.py" setup 10.202.0.2 8000 200 10.201.0.2 1090)"
[ "$(say "start $work/dante.conf")" = OK ] || exit 1
echo "tunnel to dante:  $(inC /usr/bin/python3 "$here/measure_client.py" setup 10.202.0.2 8000 200)"

helper="$(say pid)"
rss() { awk '/^VmRSS/ {print $2 " kB"}' "/proc/$helper/status"; }
cpu() { awk '{print $14 + $15}' "/proc/$helper/stat"; }
sleep 1
echo "== idle"
echo "helper memory (idle): $(rss)"
before=$(cpu); sleep 5; after=$(cpu)
echo "helper CPU while idle: $((after - before)) ticks of 1/$(getconf CLK_TCK) s in 5 s"

# A burst is served only when the device's queue holds it: a dropped SYN costs a retransmit
# (1 s), so the burst's time, the device's drops and the client's SYN retransmits are printed,
# not only the count served.
syn_retransmits() {
  inC awk '/^TcpExt:/ { if (!seen) { split($0, names); seen = 1 } else { split($0, values)
    for (i in names) if (names[i] == "TCPSynRetrans") print values[i] } }' /proc/net/netstat
}
device_drops() { inC cat /sys/class/net/MirelManager/statistics/tx_dropped 2>/dev/null || echo "?"; }
# The helper lets one local user hold at most a quarter of its descriptors (two per
# connection); under a container's hard limit (20,000 here) that is fewer than 5,000
# connections, so a burst comes from as many users (ids that belong to no account) as it needs.
share=$(( ($(ulimit -Hn) - 64) / 8 ))
burst() {  # burst <label> <count> <hold seconds> [socks host port]: one line of figures
  local label="$1" count="$2" hold="$3"; shift 3
  local r0 d0 users part i n t served=0 slowest=0
  users=$(( (count + share - 1) / share ))
  r0=$(syn_retransmits); d0=$(device_drops)
  many=()
  for ((i = 0; i < users; i++)); do
    part=$(( count / users + (i < count % users ? 1 : 0) ))
    inC setpriv --reuid=$((61990 + i)) --regid=$((61990 + i)) --clear-groups sh -c \
      "ulimit -n \$(ulimit -Hn); exec /usr/bin/python3 '$here/measure_client.py' many 10.202.0.2 9000 $part $hold $*" \
      > "$work/many.$i.out" &
    many+=($!)
  done
  for ((i = 0; i < users; i++)); do
    for _ in $(seq 120); do grep -q served "$work/many.$i.out" 2>/dev/null && break; sleep 0.25; done
    read -r _ n _ _ _ t _ < "$work/many.$i.out"
    served=$((served + n)); slowest=$(awk -v a="$slowest" -v b="$t" 'BEGIN {print (b > a) ? b : a}')
  done
  echo "$label: served $served of $count in $slowest s (from $users user(s)), SYN retransmits $(( $(syn_retransmits) - r0 ))$( [ -n "$*" ] || echo ", device drops $(( $(device_drops) - d0 ))" )"
  [ "$hold" != 0 ] || wait "${many[@]}"
}

echo "== connections at once (a burst), each echoing one byte"
for count in 1000 5000; do
  burst "$count explicit dante" "$count" 0 10.201.0.2 1090
  burst "$count tunnel        " "$count" 0
done
echo "== 1,000 connections held open through the tunnel"
burst "1000 tunnel, held" 1000 4
echo "helper memory with them open: $(rss); descriptors: $(ls "/proc/$helper/fd" | wc -l)"
wait "${many[@]}"
say stop >/dev/null

echo "== start and stop against a local line (5 times)"
for round in 1 2 3 4 5; do
  t0=$(date +%s%N); reply="$(say "start $work/dante.conf")"; t1=$(date +%s%N)
  say stop >/dev/null; t2=$(date +%s%N)
  echo "start to $reply: $(ms "$t0" "$t1") ms, stop: $(ms "$t1" "$t2") ms"
done
