#!/usr/bin/env bash
# Measures the client with its main page showing many lines, with the release build that trusts the development CA (preset demo), under
# Xvfb: peak resident memory once the page lists all lines, then the CPU share of the
# connected client with the window shown and minimised (and how often the status ball
# painted). Beside it, started the same way, the empty-window reference's peak memory.
# The client runs against the stand-in service on 127.0.0.1:8443 (the build's default
# address) with an account of N generated lines, every one a real local SOCKS5 server
# (microsocks), so the connection is a real one. Targets: peak <= 50 MB with 1,000 lines;
# CPU <= 2 % shown, about 0 minimised.
# Usage: scripts/measure-main.sh [lines] [seconds per CPU sample]   (default 1000, 10)
# MIREL_MEASURE_WRAPPER, when set, is put before the client's command (a profiler: "heaptrack -o /tmp/h").
# MIREL_MEASURE_SMAPS, when set to a folder, receives both programs' /proc/self/smaps as they
# are measured (measure_main.smaps, measure_empty_window.smaps), to compare mapping by mapping.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$here"
lines="${1:-1000}"
seconds="${2:-10}"

log="$(mktemp)"
if ! { cmake --preset demo -DMIREL_BUILD_BENCHMARKS=ON -DBUILD_TESTING=ON &&
       cmake --build --preset demo --target measure_main measure_empty_window mirel_service; } >"$log" 2>&1; then
  tail -n 30 "$log" >&2
  echo "measure-main: the release build failed (full log: $log)" >&2
  exit 1
fi
rm -f "$log"
[ -f build/demo/dev-certs/server.pem ] || scripts/make-dev-certs.sh build/demo/dev-certs >/dev/null

if ss -ltn 2>/dev/null | awk '{print $4}' | grep -q ':8443$'; then
  echo "measure-main: port 8443 is taken (is scripts/run-client.sh running?)" >&2
  exit 1
fi

work="$(mktemp -d)"
pids=()
cleanup() {
  for ((i=${#pids[@]}-1; i>=0; i--)); do kill "${pids[$i]}" 2>/dev/null || true; wait "${pids[$i]}" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

# One SOCKS5 server with a user name and password that every generated line points at.
socks_port=$(( 20000 + RANDOM % 20000 ))
microsocks -i 127.0.0.1 -p "$socks_port" -u measure -P measure-pass >/dev/null 2>&1 &
pids+=($!)

token="measure-session-token"
phone="13800009999"
# One line on the local SOCKS5 server; the service adds the other N-1 with the same server.
cat >"$work/data.json" <<JSON
{"accounts":[{"phone":"$phone","password":"x","smsCode":"1","username":"$phone","customerId":1,"realName":true,
  "lines":[{"cbiId":1,"ip":"127.0.0.1","port":$socks_port,"account":"measure","password":"measure-pass",
            "addressStr":"日本 东京","type":5,"expiresInDays":30,"feature":"measure-1","status":1,"enabled":true}]}],
 "sessions":{"$token":"$phone"},"publicIp":"203.0.113.45","regions":{"203.0.113.45":"日本 东京"},"overseas":true,
 "version":{"version":"0.0.1","forceUpdate":false,"updateContent":"","updateUrl":""}}
JSON

build/demo/standins/mirel_service/mirel_service --port 8443 --cert build/demo/dev-certs/server.pem \
  --key build/demo/dev-certs/server.key --data "$work/data.json" --generate-lines "$((lines - 1))" >/dev/null 2>&1 &
pids+=($!)
# Generating many lines takes a while on a busy machine: a client that asks before the service
# listens is told its session is unknown and lands on the login page.
for _ in $(seq 600); do
  ss -ltn 2>/dev/null | awk '{print $4}' | grep -q '^127.0.0.1:8443$' && break
  kill -0 "${pids[-1]}" 2>/dev/null || { echo "measure-main: the stand-in service ended" >&2; exit 1; }
  sleep 0.1
done

display=90
while [ -e "/tmp/.X${display}-lock" ] || [ -e "/tmp/.X11-unix/X${display}" ]; do display=$((display + 1)); done
Xvfb ":${display}" -screen 0 1600x1000x24 -nolisten tcp >/dev/null 2>&1 &
pids+=($!)
for _ in $(seq 50); do [ -e "/tmp/.X11-unix/X${display}" ] && break; sleep 0.1; done
export DISPLAY=":${display}" QT_QPA_PLATFORM=xcb
export XDG_RUNTIME_DIR="$work/runtime"
mkdir -p "$XDG_RUNTIME_DIR" && chmod 700 "$XDG_RUNTIME_DIR"
sleep 0.5

# The connected sample runs in per-application mode, with the stand-in redirection library.
export LD_LIBRARY_PATH="$here/build/demo/standin_lib${LD_LIBRARY_PATH:+:$LD_LIBRARY_PATH}"

# A fresh home: a fresh store, no stored line.
ref="$(HOME="$work/home-ref" build/demo/bin/measure_empty_window 2>/dev/null)"
out="$(HOME="$work/home" ${MIREL_MEASURE_WRAPPER:-} build/demo/bin/measure_main "$token" "$lines" "$seconds" 2>"$work/client.err")" || {
  cat "$work/client.err" >&2
  echo "measure-main: no figures (output: $out)" >&2
  exit 1
}
figure() { awk -v k="$1" '$1 == k {print $2}' <<<"$2"; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN {printf "%.2f", a / b}'; }
main_peak="$(figure main_peak_mb "$out")"
ref_peak="$(figure peak_mb "$ref")"
echo "platform: Xvfb (xcb), lines: $lines, load average: $(cut -d" " -f1-3 /proc/loadavg)"
echo "main page listing $lines lines after $(figure main_page_ms "$out") ms"
echo "  UI thread while the list was fetched, decoded and shown: longest stall $(figure ui_longest_stall_ms "$out") ms," \
  "stalls over 50 ms: $(figure ui_stalls_over_50ms "$out")"
grep "^ui_stall_at" <<<"$out" | awk '{printf "    a stall of %s ms (the UI thread ran %s ms of it) ended %s ms after the start\n", $3, $4, $2}' || true
echo "peak resident memory: $main_peak MB (resident $(figure main_rss_mb "$out") MB)   target <= 50"
echo "  empty window peak: $ref_peak MB; client / empty window: $(ratio "$main_peak" "$ref_peak")x"
echo "  heap (malloc) in use: $(figure main_heap_used_mb "$out") MB; free but resident: $(figure main_heap_free_mb "$out") MB"
echo "connected, window shown: CPU $(figure cpu_shown_pct "$out") % of one core   target <= 2;" \
  "status ball paints per second: $(figure ball_paints_per_s_shown "$out")"
echo "connected, minimised: CPU $(figure cpu_minimised_pct "$out") % of one core   target ~0;" \
  "status ball paints: $(figure ball_paints_minimised "$out")"
echo "peak resident memory at the end: $(figure final_peak_mb "$out") MB"
grep "^paints_per_s" <<<"$out" | sed "s/^paints_per_s/  paints per second (class, events, pixels):/" || true
grep "^thread_cpu_pct" <<<"$out" | sed "s/^thread_cpu_pct/  CPU % per thread (shown sample, then minimised):/" || true
