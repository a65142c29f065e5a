#!/usr/bin/env bash
# Per-application mode for real: libJSBProxy64, driven as the plugin drives it, with the
# helper's own copy (capability set on the copy), as a user the test makes, in network
# namespaces and cgroups the test makes and removes:
#   client  the library, the helper, the programs; cgroup2 mounted at /sys/fs/cgroup in its
#           own mount namespace, a cgroup delegated to the test user as systemd would;
#   line    microsocks (user name and password), dante (UDP ASSOCIATE), the on-link
#           resolver dnsmasq (web.test is the direct server for it), the line's own resolver
#           (web.test is the web server behind the line), a direct web server 10.203.0.1;
#   web     the web server and a UDP echo behind the line, 10.202.0.2 (the line does not
#           forward: only the SOCKS servers reach it).
# Usage: app_mode_netns_test.sh <folder with libJSBProxy64.so, orvo_tunnel_helper, jsbproxy_drive>
#        <orvo_plugin/tests/e2e>. Exits 77 (skipped) without root or the tools it needs.
set -uo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/app_mode_common.sh"

if [ "${1:-}" = --inner ]; then
  # ---- the client side, in the client namespace (as root, then as the test user) ----
  clientMounts || exit 1
  # A loopback resolver in the client, as systemd-resolved would be.
  ip addr add 127.0.0.53/8 dev lo 2>/dev/null
  dnsmasq --no-daemon --no-resolv --no-hosts --user=root --listen-address=127.0.0.53 --bind-interfaces \
    --address=/web.test/10.203.0.9 --log-queries --log-facility="$work/loopdns.log" >/dev/null 2>&1 &
  cg=/sys/fs/cgroup/$cgname
  asUserCmd=(setpriv --reuid="$user" --regid=nogroup --init-groups --inh-caps=-all /usr/bin/env HOME="$work/home")
  asUser() { setpriv --reuid="$user" --regid=nogroup --init-groups --inh-caps=-all /usr/bin/env HOME="$work/home" "$@"; }
  asOther() { setpriv --reuid="$other" --regid=nogroup --init-groups --inh-caps=-all /usr/bin/env HOME="$work/home" "$@"; }
  inCgroup() { grep -qx "$2" "$cg/user/$1/cgroup.procs" 2>/dev/null; }

  # Refusals of InitData, before the user has a cgroup of its own (a root-owned one).
  echo $$ > "$cg/cgroup.procs"
  r=$(echo init | asUser "$cap/jsbproxy_drive" "$cap/libJSBProxy64.so" 2>/dev/null)
  check "InitData refuses without a cgroup subtree of the user's ($r)" grep -q "^0 no cgroup v2 subtree of this user's own" <<<"$r"
  echo $$ > "$cg/user/session/cgroup.procs"

  coproc DRV { asUser "$cap/jsbproxy_drive" "$cap/libJSBProxy64.so" 2>"$work/drive.err"; }
  drive() { echo "$*" >&"${DRV[1]}"; local a=""; read -r -t 40 a <&"${DRV[0]}"; echo "$a"; }

  r=$(drive init)
  check "InitData prepares ($r)" test "$r" = 1
  check "  and makes the programs' cgroup in the user's subtree" test -d "$cg/user/mirel-apps"
  check "the line check passes" grep -q "^1 ok" <<<"$(drive check 10.201.0.2 1080 "$suser" "$spass")"
  check "a wrong password fails the line check" grep -q "^0" <<<"$(drive check 10.201.0.2 1080 "$suser" wrong)"

  # An unlisted Chromium profile, before the mode: the direct page, by name.
  chromeTitle() {  # chromeTitle <profile> <port>: the title of http://web.test:8000/page in Chromium, headless
    "${asUserCmd[@]}" chromium --headless=new --no-sandbox --disable-gpu --no-first-run --user-data-dir="$work/$1" \
      --remote-debugging-port="$2" about:blank >/dev/null 2>&1 &
    local pid=$! t=""
    for _ in $(seq 100); do curl -s -m 1 "http://127.0.0.1:$2/json/version" >/dev/null && break; sleep 0.1; done
    # A listed Chromium is in the cgroup within about a second: its connections after that go through the line.
    sleep "${3:-0}"
    curl -s -m 3 -X PUT "http://127.0.0.1:$2/json/new?http://web.test:8000/page" >/dev/null
    for _ in $(seq 60); do
      t=$(curl -s -m 1 "http://127.0.0.1:$2/json/list" | python3 -c 'import json,sys; print(" ".join(p["title"] for p in json.load(sys.stdin)))' 2>/dev/null)
      grep -Eq "(line|direct) page" <<<"$t" && break
      sleep 0.25
    done
    grep -Eq "(line|direct) page" <<<"$t" || { echo "Chromium's pages: $(curl -s -m 1 "http://127.0.0.1:$2/json/list")"; echo "in the programs' cgroup: $(cat "$cg/user/mirel-apps/cgroup.procs" 2>/dev/null | wc -l) (Chromium $pid)"; } >&2
    kill "$pid" 2>/dev/null; wait "$pid" 2>/dev/null
    echo "$t"
  }
  if command -v chromium >/dev/null; then
    t=$(chromeTitle unlisted 9301)
    check "an unlisted Chromium profile gets the direct page ($t)" grep -q "direct page" <<<"$t"
  fi

  start=$(date +%s%N)
  r=$(drive set 10.201.0.2 1080 "$suser" "$spass" curl,dns-probe,dns-ask,udp-probe,late-probe,chromium)
  echo "figure: SetProxyInfo (tunnel start included) took $(( ($(date +%s%N) - start) / 1000000 )) ms"
  check "SetProxyInfo takes curl and the probes ($r)" test "$r" = 1

  # curl, listed: it waits for its address on standard input, so it is in the cgroup before its request.
  listedCurl() { (sleep 1.5; echo 'url = "http://web.test:8000/page"') | asUser curl -s -m 8 -K -; }
  check "listed curl gets the page behind the line, by name" test "$(listedCurl)" = "line page"
  check "  the web server saw the line's address" grep -q "^10.202.0.1 GET /page" "$work/web.log"
  check "  the line's log names it" grep -q "web.test" "$work/socks.log"
  check "wget, not listed, gets the direct page" test "$(asUser wget -q -T 5 -O- http://web.test:8000/page)" = "direct page"
  check "  from the client's own address" grep -q "^10.201.0.1 GET /page" "$work/direct.log"

  if command -v chromium >/dev/null; then
    t=$(chromeTitle listed 9302 1.5)
    check "listed Chromium gets the page behind the line, by name ($t)" grep -q "line page" <<<"$t"
  fi

  # A new instance started after the mode began: how long until it is in the cgroup.
  "${asUserCmd[@]}" "$work/late-probe" 3 >"$work/late.out" &
  probe=$!; t0=$(date +%s%N); picked=""
  for _ in $(seq 300); do
    if inCgroup mirel-apps "$probe"; then picked=$(( ($(date +%s%N) - t0) / 1000000 )); break; fi
    sleep 0.01
  done
  wait "$probe"
  echo "figure: a new instance was in the programs' cgroup after ${picked:-never} ms"
  check "a listed program started later is picked up within about a second (${picked:-never} ms)" test -n "$picked" -a "${picked:-9999}" -lt 1500
  check "  and its request goes through the line" test "$(cat "$work/late.out")" = "line page"

  # DNS of a listed program: a fake address, and nothing of it at the on-link resolver.
  a=$(asUser "$work/dns-probe" only-listed.web.test 1.5)
  check "a listed program's name resolves to a fake address ($a)" grep -Eq '^198\.1[89]\.' <<<"$a"
  check "  and its query never reaches the on-link resolver" bash -c "! grep -q only-listed '$work/dns.log'"
  a=$(asUser python3 -c 'import socket; print(socket.gethostbyname("unlisted.web.test"))')
  check "an unlisted program's name resolves for real ($a)" test "$a" = 10.203.0.1
  # A loopback resolver: over UDP and TCP, the listed program's names never reach it.
  for transport in udp tcp; do
    for server in 127.0.0.53 10.201.0.2; do
      a=$(asUser "$work/dns-ask" 1.5 "$server" "asked-$transport.web.test" "$transport")
      check "a listed program's DNS to $server over $transport gets a fake address ($a)" grep -Eq '^198\.1[89]\.' <<<"$a"
    done
  done
  check "  and nothing of it reaches those resolvers" bash -c "! grep -q 'asked-' '$work/loopdns.log' '$work/dns.log'"
  relay=$(ss -Hlun 'src 127.0.0.1' | awk '{print $4}' | sed 's/.*://' | head -n 1)
  a=$(asOther python3 "$work/dns-ask" 0 127.0.0.1 other-user.web.test udp "$relay")
  check "another user's query sent to the relay itself is not answered ($a)" grep -q "^failed" <<<"$a"
  a=$(asUser python3 "$work/dns-ask" 0 127.0.0.53 unlisted-loop.web.test udp)
  check "an unlisted program's DNS to the loopback resolver is answered by it ($a)" test "$a" = 10.203.0.9

  # IPv6 of a listed program is refused in the device.
  r=$(asUser "$work/late-probe" 1.5 "http://[2001:db8:2::1]:8000/page")
  check "a listed program's IPv6 is refused ($r)" test "$r" = "failed"
  r=$(asUser python3 -c 'import urllib.request; print(urllib.request.urlopen("http://[2001:db8:2::1]:8000/page", timeout=5).read().decode().strip())' 2>&1 | tail -n 1)
  check "  while an unlisted program's IPv6 goes ($r)" test "$r" = "direct page"

  # UDP through dante: another line restarts the tunnel for it; the programs stay listed.
  check "SetProxyInfo with another line" test "$(drive set 10.201.0.2 1090 "$suser" "$spass" udp-probe)" = 1
  r=$(asUser "$work/udp-probe" 1.5 hello-udp)
  check "a listed program's UDP goes through dante ($r)" test "$r" = hello-udp
  check "  the echo saw the line's address" grep -q "^10.202.0.1 hello-udp" "$work/udpecho.log"
  drive udp off >/dev/null; sleep 0.3
  r=$(asUser "$work/udp-probe" 1.5 udp-while-off)
  check "UDPProxyDataSwitch off refuses their UDP at once ($r)" test "$r" = refused
  check "  and nothing of it left" bash -c "! grep -q udp-while-off '$work/udpecho.log'"
  drive udp on >/dev/null; sleep 0.3
  check "UDPProxyDataSwitch on carries it again" test "$(asUser "$work/udp-probe" 1.5 again)" = again


  # StopProxy with one name: that program is back on the machine's network, the others stay.
  (sleep 2.5; echo 'url = "http://web.test:8000/page"') | asUser curl -s -m 8 -K - >"$work/stopped.out" &
  waiting=$!
  "${asUserCmd[@]}" "$work/dns-probe" still-listed.web.test 2.5 >"$work/still.out" &
  still=$!
  sleep 1.3
  check "StopProxy with curl" test "$(drive stop curl)" = 1
  wait "$waiting" "$still"
  check "  a running curl is back on the machine's network (direct page)" test "$(cat "$work/stopped.out")" = "direct page"
  check "  the other listed programs stay redirected" grep -Eq '^198\.1[89]\.' "$work/still.out"
  check "  curl is no longer listed" test "$(listedCurl)" = "direct page"

  # Another user of the helper's group: the user's cgroup, paths outside its own, odd paths.
  for path in "/$cgname/user/mirel-apps" "/$cgname/user" "/$cgname" "/" "/$cgname/user/../user/mirel-apps" \
              "/$cgname/user/mirel-apps/" "/$cgname//user" "/$cgname/user/mirel-apps\" meta mark set 1" "/no-such-cgroup"; do
    r=$(asOther "$cap/orvo_tunnel_helper" --check-apps "$path" 2>&1); s=$?
    check "another user's request for '$path' is refused ($r)" test "$s" -ne 0 -a -n "$r"
  done
  r=$(asOther python3 "$work/start-helper.py" "$cap/orvo_tunnel_helper" "/$cgname/user/mirel-apps" "$work/other.conf")
  check "another user cannot start the tunnel for the user's cgroup ($r)" grep -q "not the caller's own" <<<"$r"
  r=$(asUser "$cap/orvo_tunnel_helper" --check-apps "/$cgname/user/mirel-apps" 2>&1); s=$?
  check "the owner's own cgroup passes the helper's check" test "$s" -eq 0 -a -z "$r"

  # "0": everything down, nothing left.
  "${asUserCmd[@]}" "$work/dns-probe" x.web.test 30 >/dev/null &
  held=$!; sleep 1.3
  check "  (a listed program is in the cgroup)" inCgroup mirel-apps "$held"
  check "StopProxy 0" test "$(drive stop 0)" = 1
  check "  no programs' cgroup" test ! -e "$cg/user/mirel-apps"
  check "  its member is back where it came from" inCgroup session "$held"
  kill "$held" 2>/dev/null
  check "  no device" test -z "$(ip -o link show type tun)"
  check "  no rule" test "$(ip rule | wc -l)" -eq 3 -a "$(ip -6 rule | wc -l)" -eq 2
  check "  no route in the tunnel's table" test -z "$(ip route show table 5200 2>/dev/null)$(ip -6 route show table 5200 2>/dev/null)"
  check "  no nftables table, no mark" test -z "$(nft list ruleset 2>&1)"
  check "  curl again direct" test "$(listedCurl)" = "direct page"
  check "CleanData" test "$(drive clean)" = 1
  drvPid=$DRV_PID
  exec {DRV[1]}>&-
  wait "$drvPid"
  [ -s "$work/drive.err" ] && sed 's/^/library: /' "$work/drive.err"
  exit $((failures > 0))
fi

lib="$(cd "$1" && pwd)"
e2e="$(cd "$2" && pwd)"
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
[ "$(id -u)" -eq 0 ] || { echo "SKIP: needs root for network namespaces"; exit 77; }
for tool in ip microsocks danted dnsmasq curl wget nft setcap setpriv useradd groupadd python3 findmnt; do
  command -v "$tool" >/dev/null || { echo "SKIP: $tool is missing"; exit 77; }
done
cg2=$(findmnt -t cgroup2 -n -o TARGET | head -n 1)
[ -n "$cg2" ] || { echo "SKIP: no cgroup2 on this machine"; exit 77; }

id=$$
C="jsb-e2e-$id-c" L="jsb-e2e-$id-l" W="jsb-e2e-$id-w"
user="jsbu$id" other="jsbo$id" group="jsbg$id"
export cgname="jsb-e2e-$id" user other
export work="$(mktemp -d)"
export cap="$work/cap"
namespaces=("$C" "$L" "$W") users=("$user" "$other")
trap cleanup EXIT
trap 'exit 1' INT TERM
inL() { ip netns exec "$L" "$@"; }
inW() { ip netns exec "$W" "$@"; }

# ---- users, the helper's copy, the delegated cgroup ----
groupadd "$group" && useradd -M -N -s /usr/sbin/nologin -g nogroup -G "$group" "$user" &&
  useradd -M -N -s /usr/sbin/nologin -g nogroup -G "$group" "$other" || { echo "cannot create the users"; exit 1; }
mkdir -p "$cap" "$work/home" && chmod 755 "$work" "$cap" && chmod 777 "$work/home"
installHelperCopy "$lib" "$cap" && cp "$lib/jsbproxy_drive" "$cap/" || exit 1
delegateCgroup "$user" || exit 1

# ---- the probes (listed by their file names) ----
cat > "$work/late-probe" <<'PY'
#!/usr/bin/python3
# late-probe <seconds> [url]: waits, then fetches the url; prints the body or "failed".
import sys, time, urllib.request
time.sleep(float(sys.argv[1]))
try:
    print(urllib.request.urlopen(sys.argv[2] if len(sys.argv) > 2 else "http://web.test:8000/page", timeout=5).read().decode().strip())
except Exception:
    print("failed")
PY
cat > "$work/dns-probe" <<'PY'
#!/usr/bin/python3
# dns-probe <name> <seconds>: waits, then resolves the name (IPv4).
import socket, sys, time
time.sleep(float(sys.argv[2]))
try:
    print(socket.gethostbyname(sys.argv[1]))
except Exception as e:
    print("failed", e)
PY
cat > "$work/dns-ask" <<'PY'
#!/usr/bin/python3
# dns-ask <seconds> <server> <name> udp|tcp: waits, asks the server for the name's A record; prints the first address or "failed".
import random, socket, struct, sys, time
time.sleep(float(sys.argv[1]))
server, name, transport = sys.argv[2], sys.argv[3], sys.argv[4]
port = int(sys.argv[5]) if len(sys.argv) > 5 else 53
query = struct.pack(">HHHHHH", random.randrange(65536), 0x0100, 1, 0, 0, 0)
query += b"".join(bytes([len(p)]) + p.encode() for p in name.split(".")) + b"\0" + struct.pack(">HH", 1, 1)
try:
    if transport == "udp":
        s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM); s.settimeout(3)
        s.sendto(query, (server, port)); answer = s.recv(4096)
    else:
        s = socket.create_connection((server, port), timeout=3)
        s.sendall(struct.pack(">H", len(query)) + query)
        size = struct.unpack(">H", s.recv(2))[0]; answer = b""
        while len(answer) < size: answer += s.recv(size - len(answer))
    print(socket.inet_ntoa(answer[-4:]) if struct.unpack(">H", answer[6:8])[0] else "failed")
except Exception as e:
    print("failed", e)
PY
cat > "$work/udp-probe" <<'PY'
#!/usr/bin/python3
# udp-probe <seconds> <text>: waits, sends the text to the echo behind the line; prints the echo, "refused" or "silent".
import socket, sys, time
time.sleep(float(sys.argv[1]))
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.settimeout(3)
s.connect(("10.202.0.2", 9998))
try:
    s.send(sys.argv[2].encode())
    print(s.recv(100).decode())
except (ConnectionRefusedError, PermissionError):
    print("refused")
except socket.timeout:
    print("silent")
PY
cat > "$work/start-helper.py" <<'PY'
# start-helper.py <helper> <cgroup> <config>: starts the helper in per-application mode as the
# library does (socket on descriptor 3, "<size>\n<text>") and prints its answer.
import os, socket, subprocess, sys
os.open("/dev/null", os.O_RDONLY)  # holds descriptor 3 so neither end of the pair gets it
mine, theirs = socket.socketpair()
text = open(sys.argv[3], "rb").read()
os.dup2(theirs.fileno(), 3)
p = subprocess.Popen([sys.argv[1], "--apps", sys.argv[2]], pass_fds=(3,))
os.close(3)
theirs.close()
mine.sendall(str(len(text)).encode() + b"\n" + text)
mine.settimeout(15)
print(mine.makefile().readline().strip())
mine.close()
p.wait()
PY
chmod 755 "$work/late-probe" "$work/dns-probe" "$work/udp-probe" "$work/dns-ask"
export suser=line_user spass='line-Pa55'
cat > "$work/other.conf" <<CONF
[General]
loglevel = error
always-fake-ip = *
dns-server=10.201.0.2
tun = Mirel Manager,10.0.0.1,255.255.255.252,10.0.0.2,1400
[Proxy]
Line = socks,10.201.0.2,1080,username = $suser,password = $spass,udp-over-tcp = false
[Rule]
FINAL, Line
CONF

# ---- the namespaces ----
ip netns add "$C" && ip netns add "$L" && ip netns add "$W" || { echo "cannot create namespaces"; exit 1; }
ip link add "jc$id" netns "$C" type veth peer name "jl$id" netns "$L"
ip link add "jw$id" netns "$W" type veth peer name "jk$id" netns "$L"
ip netns exec "$C" ip link set lo up; inL ip link set lo up; inW ip link set lo up
ip netns exec "$C" ip addr add 10.201.0.1/24 dev "jc$id"; ip netns exec "$C" ip link set "jc$id" up
ip netns exec "$C" ip route add default via 10.201.0.2
ip netns exec "$C" ip -6 addr add 2001:db8:1::1/64 dev "jc$id" nodad
inL ip -6 addr add 2001:db8:1::2/64 dev "jl$id" nodad
inL ip -6 addr add 2001:db8:2::1/128 dev lo
ip netns exec "$C" ip -6 route add default via 2001:db8:1::2
# Strict reverse-path filtering in the client: the tunnel's device must still get its answers.
ip netns exec "$C" sysctl -qw net.ipv4.conf.all.rp_filter=1
inL ip addr add 10.201.0.2/24 dev "jl$id"; inL ip link set "jl$id" up
inL ip addr add 10.202.0.1/24 dev "jk$id"; inL ip link set "jk$id" up
inL ip addr add 10.203.0.1/32 dev lo
inL sysctl -qw net.ipv4.ip_forward=0
inW ip addr add 10.202.0.2/24 dev "jw$id"; inW ip link set "jw$id" up
mkdir -p "/etc/netns/$C" "/etc/netns/$L"
echo "nameserver 10.201.0.2" > "/etc/netns/$C/resolv.conf"
echo "nameserver 127.0.0.1" > "/etc/netns/$L/resolv.conf"

mkdir -p "$work/www-direct" "$work/www-line"
echo '<html><head><title>direct page</title></head><body>direct</body></html>' > "$work/www-direct/index"
echo '<html><head><title>line page</title></head><body>line</body></html>' > "$work/www-line/index"
echo 'direct page' > "$work/www-direct/page.txt"; echo 'line page' > "$work/www-line/page.txt"
# /page: plain text for curl and the probes, HTML for Chromium (by its Accept header).
cat > "$work/pages.py" <<'PY'
import http.server, sys
address, port, folder, log = sys.argv[1], int(sys.argv[2]), sys.argv[3], sys.argv[4]
class H(http.server.BaseHTTPRequestHandler):
    def log_message(self, *a): pass
    def do_GET(self):
        open(log, "a").write(f"{self.client_address[0]} GET {self.path}\n")
        html = "text/html" in self.headers.get("Accept", "")
        body = open(f"{folder}/{'index' if html else 'page.txt'}", "rb").read()
        self.send_response(200)
        self.send_header("Content-Type", "text/html" if html else "text/plain")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)
import socket
class S(http.server.ThreadingHTTPServer):
    address_family = socket.AF_INET6 if ":" in address else socket.AF_INET
S((address, port), H).serve_forever()
PY
inL dnsmasq --no-daemon --no-resolv --no-hosts --user=root --listen-address=10.201.0.2 --bind-interfaces \
  --address=/web.test/10.203.0.1 --log-queries --log-facility="$work/dns.log" >/dev/null 2>&1 &
inL dnsmasq --no-daemon --no-resolv --no-hosts --user=root --listen-address=127.0.0.1 --bind-interfaces \
  --address=/web.test/10.202.0.2 >/dev/null 2>&1 &
inL microsocks -i 10.201.0.2 -p 1080 -u "$suser" -P "$spass" >"$work/socks.log" 2>&1 &
{ echo "logoutput: $work/danted.log"; cat "$e2e/danted_line.conf"; } > "$work/danted.conf"
inL danted -f "$work/danted.conf" -N 1 >/dev/null 2>&1 &
inL python3 "$work/pages.py" 10.203.0.1 8000 "$work/www-direct" "$work/direct.log" &
inL python3 "$work/pages.py" 2001:db8:2::1 8000 "$work/www-direct" "$work/direct6.log" 2>/dev/null &
inW python3 "$work/pages.py" 10.202.0.2 8000 "$work/www-line" "$work/web.log" &
inW python3 -c '
import socket, sys
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.bind(("10.202.0.2", 9998))
log = open(sys.argv[1], "a", buffering=1)
while True:
    data, peer = s.recvfrom(65535)
    log.write("%s %s\n" % (peer[0], data.decode(errors="replace")))
    s.sendto(data, peer)
' "$work/udpecho.log" &
for _ in $(seq 100); do
  ip netns exec "$C" curl -s -m 1 -o /dev/null http://10.203.0.1:8000/page && inL bash -c 'exec 3<>/dev/tcp/10.201.0.2/1080' 2>/dev/null &&
    inL bash -c 'exec 3<>/dev/tcp/10.201.0.2/1090' 2>/dev/null && break
  sleep 0.1
done
: > "$work/direct.log"
chmod 666 "$work"/*.log 2>/dev/null

# In the background, so a stop signal (a test time-out) ends the test at once and cleans up.
ip netns exec "$C" bash "$here/app_mode_netns_test.sh" --inner &
wait $!
status=$?
[ "$status" -eq 0 ] && echo "all passed" || echo "FAILED"
exit "$status"
