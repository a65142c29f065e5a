#!/usr/bin/env bash
# Measures per-application mode (figures, not a test), as root, in network namespaces and a
# cgroup it makes and removes: client (libJSBProxy64 through jsbproxy_drive, the helper), line
# (dante without authentication), web (a 100 MB file) behind the line. Side by side, in one run:
#   - a 100 MB download by a listed curl, through global mode (the helper without --apps), and
#     with explicit SOCKS5 (curl --socks5-hostname) from the same server through the same dante;
#   - the time from SetProxyInfo to a program started after it being in the programs' cgroup
#     (10 instances), beside the scan's interval;
#   - the scan's CPU time (the library's process, 10 s) with 1, 100 and 2,000 other processes
#     of the user running, beside the same process idle with nothing listed.
# Usage: app_mode_bench.sh <folder with libJSBProxy64.so, orvo_tunnel_helper, jsbproxy_drive>
#        <orvo_plugin/tests/e2e>. Build with the release preset for figures that mean something.
set -uo pipefail

if [ "${1:-}" = --inner ]; then
  mount -t cgroup2 none /sys/fs/cgroup || exit 1
  cg=/sys/fs/cgroup/$cgname
  echo $$ > "$cg/session/cgroup.procs"
  coproc DRV { exec "$lib/jsbproxy_drive" "$lib/libJSBProxy64.so" 2>"$work/drive.err"; }
  drive() { echo "$*" >&"${DRV[1]}"; local a=""; read -r -t 60 a <&"${DRV[0]}"; echo "$a"; }
  cpuOf() { awk '{print $14 + $15}' "/proc/$1/stat"; }  # user + system, in clock ticks
  hz=$(getconf CLK_TCK)
  mbps() { awk -v b="$1" -v t="$2" 'BEGIN { printf "%.0f", b / t / 1e6 }'; }
  download() {  # download <curl arguments...>: MB/s of one 100 MB download
    local out
    out=$("$@" -s -o /dev/null -w '%{size_download} %{time_total}' http://10.202.0.2:8000/big)
    mbps ${out% *} ${out#* }
  }

  # Scan CPU first, before any tunnel: the library's process over 10 s.
  [ "$(drive init)" = 1 ] || { echo "InitData refused"; exit 1; }
  idle0=$(cpuOf "$DRV_PID"); sleep 10; idle=$(( $(cpuOf "$DRV_PID") - idle0 ))
  echo "scan CPU, 10 s: idle with nothing listed (reference) $((idle * 1000 / hz)) ms"
  # A running tunnel is needed for SetProxyInfo; the name listed matches nothing running.
  [ "$(drive set 10.201.0.2 1090 u p no-such-program)" = 1 ] || { echo "SetProxyInfo refused"; exit 1; }
  running=0
  for n in 1 100 2000; do
    while [ "$running" -lt "$n" ]; do sleep 600 & running=$((running + 1)); done
    sleep 1
    c0=$(cpuOf "$DRV_PID"); sleep 10; c=$(( $(cpuOf "$DRV_PID") - c0 ))
    echo "scan CPU, 10 s: $(find /proc -maxdepth 1 -name "[0-9]*" | wc -l) processes running (about $n of the test's) $((c * 1000 / hz)) ms"
  done
  pkill -P $$ -x sleep; sleep 0.5

  # From SetProxyInfo to a new instance in the cgroup.
  drive stop 0 >/dev/null
  times=()
  for i in $(seq 10); do
    [ "$(drive set 10.201.0.2 1090 u p late-sleeper)" = 1 ] || { echo "SetProxyInfo refused"; exit 1; }
    t0=$(date +%s%N)
    "$work/late-sleeper" 5 &
    p=$!
    for _ in $(seq 500); do grep -qx "$p" "$cg/mirel-apps/cgroup.procs" 2>/dev/null && break; sleep 0.005; done
    times+=($(( ($(date +%s%N) - t0) / 1000000 )))
    kill "$p"; wait "$p" 2>/dev/null
    drive stop late-sleeper >/dev/null
  done
  sorted=$(printf '%s\n' "${times[@]}" | sort -n | tr '\n' ' ')
  echo "new instance in the cgroup after (ms, 10 instances, sorted): $sorted (the scan runs every 1000 ms)"
  drive stop 0 >/dev/null

  # Throughput, three ways from the same server through the same dante.
  [ "$(drive set 10.201.0.2 1090 u p curl)" = 1 ] || { echo "SetProxyInfo refused"; exit 1; }
  listed=(); explicit=(); global=()
  for i in 1 2 3; do
    listed+=($( (sleep 1.2; echo 'url = "http://10.202.0.2:8000/big"') | curl -s -o /dev/null -w '%{size_download} %{time_total}\n' -K - |
               awk '{ printf "%.0f", $1 / $2 / 1e6 }'))
    explicit+=($(download curl --socks5-hostname 10.201.0.2:1090))
  done
  drive stop 0 >/dev/null
  python3 "$work/hold-helper.py" "$lib/orvo_tunnel_helper" "$work/global.conf" > "$work/global.out" &
  holder=$!
  for _ in $(seq 100); do grep -q OK "$work/global.out" && break; sleep 0.1; done
  for i in 1 2 3; do global+=($(download curl)); done
  kill "$holder"; wait "$holder" 2>/dev/null
  echo "100 MB download, MB/s (3 runs each): listed curl ${listed[*]}; global mode ${global[*]}; explicit SOCKS5 ${explicit[*]}"
  exec {DRV[1]}>&-
  wait "$DRV_PID"
  exit 0
fi

export lib="$(cd "$1" && pwd)"
[ "$(id -u)" -eq 0 ] || { echo "needs root for network namespaces"; exit 1; }
for tool in ip danted curl python3 findmnt; do command -v "$tool" >/dev/null || { echo "$tool is missing"; exit 1; }; done
cg2=$(findmnt -t cgroup2 -n -o TARGET | head -n 1)
id=$$
C="jsb-bench-$id-c" L="jsb-bench-$id-l" W="jsb-bench-$id-w"
export cgname="jsb-bench-$id" work="$(mktemp -d)"
cleanup() {
  trap - EXIT INT TERM
  for ns in "$C" "$L" "$W"; do for p in $(ip netns pids "$ns" 2>/dev/null); do kill -9 "$p" 2>/dev/null; done; done
  wait 2>/dev/null
  for ns in "$C" "$L" "$W"; do ip netns del "$ns" 2>/dev/null; done
  if [ -d "$cg2/$cgname" ]; then
    for p in $(find "$cg2/$cgname" -name cgroup.procs -exec cat {} + 2>/dev/null); do kill -9 "$p" 2>/dev/null; done
    sleep 0.2; find "$cg2/$cgname" -depth -type d -exec rmdir {} + 2>/dev/null
  fi
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 1' INT TERM
mkdir -p "$cg2/$cgname/session"
cat > "$work/late-sleeper" <<'PY'
#!/usr/bin/python3
import sys, time
time.sleep(float(sys.argv[1]))
PY
chmod 755 "$work/late-sleeper"
cat > "$work/hold-helper.py" <<'PY'
# hold-helper.py <helper> <config>: runs the helper in global mode until stopped; prints its answer.
import os, signal, socket, subprocess, sys
os.open("/dev/null", os.O_RDONLY)
mine, theirs = socket.socketpair()
text = open(sys.argv[2], "rb").read()
os.dup2(theirs.fileno(), 3)
p = subprocess.Popen([sys.argv[1]], pass_fds=(3,))
os.close(3); theirs.close()
mine.sendall(str(len(text)).encode() + b"\n" + text)
print(mine.makefile().readline().strip(), flush=True)
signal.signal(signal.SIGTERM, lambda *a: (mine.sendall(b"stop\n"), p.wait(), sys.exit(0)))
while True:
    signal.pause()
PY
cat > "$work/global.conf" <<CONF
[General]
loglevel = error
always-fake-ip = *
dns-server=10.201.0.2
tun = Mirel Manager,10.0.0.1,255.255.255.252,10.0.0.2,1400
[Proxy]
Line = socks,10.201.0.2,1090,username = u,password = p,udp-over-tcp = false
[Rule]
FINAL, Line
CONF
ip netns add "$C" && ip netns add "$L" && ip netns add "$W" || exit 1
ip link add "bc$id" netns "$C" type veth peer name "bl$id" netns "$L"
ip link add "bw$id" netns "$W" type veth peer name "bk$id" netns "$L"
ip netns exec "$C" ip link set lo up; ip netns exec "$L" ip link set lo up; ip netns exec "$W" ip link set lo up
ip netns exec "$C" ip addr add 10.201.0.1/24 dev "bc$id"; ip netns exec "$C" ip link set "bc$id" up
ip netns exec "$C" ip route add default via 10.201.0.2
ip netns exec "$L" ip addr add 10.201.0.2/24 dev "bl$id"; ip netns exec "$L" ip link set "bl$id" up
ip netns exec "$L" ip addr add 10.202.0.1/24 dev "bk$id"; ip netns exec "$L" ip link set "bk$id" up
ip netns exec "$L" sysctl -qw net.ipv4.ip_forward=0
ip netns exec "$W" ip addr add 10.202.0.2/24 dev "bw$id"; ip netns exec "$W" ip link set "bw$id" up
mkdir -p "$work/www"; head -c 100000000 /dev/urandom > "$work/www/big"
{ echo "logoutput: /dev/null"; cat "$2/danted_line.conf"; } > "$work/danted.conf"
ip netns exec "$L" danted -f "$work/danted.conf" -N 1 >/dev/null 2>&1 &
ip netns exec "$W" python3 "$2/web_server.py" 10.202.0.2 8000 "$work/www" /dev/null &
for _ in $(seq 100); do
  ip netns exec "$L" bash -c 'exec 3<>/dev/tcp/10.201.0.2/1090' 2>/dev/null &&
    ip netns exec "$W" bash -c 'exec 3<>/dev/tcp/10.202.0.2/8000' 2>/dev/null && break
  sleep 0.1
done
ip netns exec "$C" bash "$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)/app_mode_bench.sh" --inner &
wait $!
