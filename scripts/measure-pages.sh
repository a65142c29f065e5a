#!/usr/bin/env bash
# Measures the client's baseline with the release build that trusts the development CA (preset
# demo), under Xvfb: private memory once the login page shows (no session stored) against the
# empty-window reference (client/tools/empty_window.cpp) started the same way in the same run:
# the pages mapped by the process alone, and of them the anonymous memory (what the process
# wrote: heap, pictures, relocated data). The first also counts the clean pages of libraries
# and fonts that no other process maps at that moment, so it moves with whatever else runs (the
# Qt libraries count as private when no other Qt program runs); the second does not;
# and, with a stored session against the stand-in service on 127.0.0.1:8443, how long the UI
# thread works to show the main page the first time (its CPU time and the wall time of the same
# span): from the route's opening to the loading view's first frame, and from the answer with
# the account's line to the first frame of the working layout with the status ball.
# Targets: login page private memory <= 2x the empty window's; main page's first showing
# <= 20 ms of the UI thread.
# The three programs run in turn, each on a settled machine; medians and quartiles are printed.
# Usage: scripts/measure-pages.sh [runs]   (default 9)
# MIREL_MEASURE_DISPLAY: the first X display number tried (default 101).
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$here"
runs="${1:-9}"

log="$(mktemp)"
if ! { cmake --preset demo -DMIREL_BUILD_BENCHMARKS=ON -DBUILD_TESTING=ON &&
       cmake --build --preset demo --target measure_pages measure_empty_window mirel_service; } >"$log" 2>&1; then
  tail -n 30 "$log" >&2
  echo "measure-pages: the build failed (full log: $log)" >&2
  exit 1
fi
rm -f "$log"
[ -f build/demo/dev-certs/server.pem ] || scripts/make-dev-certs.sh build/demo/dev-certs >/dev/null

if ss -ltn 2>/dev/null | awk '{print $4}' | grep -q ':8443$'; then
  echo "measure-pages: port 8443 is taken (is scripts/run-client.sh or another measurement running?)" >&2
  exit 1
fi

work="$(mktemp -d)"
pids=()
cleanup() {
  for ((i=${#pids[@]}-1; i>=0; i--)); do kill "${pids[$i]}" 2>/dev/null || true; wait "${pids[$i]}" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

token="measure-session-token"
phone="13800009999"
cat >"$work/data.json" <<JSON
{"accounts":[{"phone":"$phone","password":"x","smsCode":"1","username":"$phone","customerId":1,"realName":true,
  "lines":[{"cbiId":1,"ip":"127.0.0.1","port":1080,"account":"measure","password":"measure-pass",
            "addressStr":"日本 东京","type":5,"expiresInDays":30,"feature":"measure-1","status":1,"enabled":true}]}],
 "sessions":{"$token":"$phone"},"publicIp":"203.0.113.45","regions":{"203.0.113.45":"日本 东京"},"overseas":true,
 "version":{"version":"0.0.1","forceUpdate":false,"updateContent":"","updateUrl":""}}
JSON
build/demo/standins/mirel_service/mirel_service --port 8443 --cert build/demo/dev-certs/server.pem \
  --key build/demo/dev-certs/server.key --data "$work/data.json" >/dev/null 2>&1 &
pids+=($!)
for _ in $(seq 100); do
  ss -ltn 2>/dev/null | awk '{print $4}' | grep -q '^127.0.0.1:8443$' && break
  kill -0 "${pids[-1]}" 2>/dev/null || { echo "measure-pages: the stand-in service ended" >&2; exit 1; }
  sleep 0.1
done

display="${MIREL_MEASURE_DISPLAY:-101}"
while [ -e "/tmp/.X${display}-lock" ] || [ -e "/tmp/.X11-unix/X${display}" ]; do display=$((display + 1)); done
Xvfb ":${display}" -screen 0 1600x1000x24 -nolisten tcp >/dev/null 2>&1 &
pids+=($!)
for _ in $(seq 50); do [ -e "/tmp/.X11-unix/X${display}" ] && break; sleep 0.1; done
export DISPLAY=":${display}" QT_QPA_PLATFORM=xcb
export XDG_RUNTIME_DIR="$work/runtime"
mkdir -p "$XDG_RUNTIME_DIR" && chmod 700 "$XDG_RUNTIME_DIR"
export LD_LIBRARY_PATH="$here/build/demo/standin_lib${LD_LIBRARY_PATH:+:$LD_LIBRARY_PATH}"

figure() { awk -v k="$1" '$1 == k {print $2}' <<<"$2"; }
settle() { sleep 0.5; }
ref_private=(); ref_rss=(); ref_anon=(); login_private=(); login_rss=(); login_anon=(); open_cpu=(); open_wall=(); show_cpu=(); show_wall=()
for i in $(seq "$runs"); do
  # A fresh home each time: a fresh store, no stored line, no session unless the probe sets one.
  settle
  ref="$(HOME="$work/home-ref-$i" build/demo/bin/measure_empty_window 2>/dev/null)"
  settle
  login="$(HOME="$work/home-login-$i" build/demo/bin/measure_pages login 2>"$work/login.err")" ||
    { cat "$work/login.err" >&2; echo "run $i: no login figures" >&2; exit 1; }
  settle
  main="$(HOME="$work/home-main-$i" build/demo/bin/measure_pages main "$token" 2>"$work/main.err")" ||
    { cat "$work/main.err" >&2; echo "run $i: no main page figures" >&2; exit 1; }
  ref_private+=("$(figure private_mb "$ref")"); ref_rss+=("$(figure rss_mb "$ref")"); ref_anon+=("$(figure anonymous_mb "$ref")")
  login_private+=("$(figure login_private_mb "$login")"); login_rss+=("$(figure login_rss_mb "$login")")
  login_anon+=("$(figure login_anonymous_mb "$login")")
  open_cpu+=("$(figure main_open_cpu_ms "$main")"); open_wall+=("$(figure main_open_wall_ms "$main")")
  show_cpu+=("$(figure main_working_cpu_ms "$main")"); show_wall+=("$(figure main_working_wall_ms "$main")")
  printf 'run %d: login page private %s MB (anonymous %s, resident %s), empty window %s MB (%s, %s);   main page: opened %s ms (wall %s), lines shown %s ms (wall %s) of the UI thread\n' \
    "$i" "${login_private[-1]}" "${login_anon[-1]}" "${login_rss[-1]}" "${ref_private[-1]}" "${ref_anon[-1]}" "${ref_rss[-1]}" \
    "${open_cpu[-1]}" "${open_wall[-1]}" "${show_cpu[-1]}" "${show_wall[-1]}"
done

median() { printf '%s\n' "$@" | sort -n | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }
stats() { printf '%s\n' "$@" | sort -n | awk '{a[NR]=$1} END {printf "median %s (quartiles %s-%s), worst %s", a[int((NR+1)/2)], a[int((NR+3)/4)], a[int((3*NR+1)/4)], a[NR]}'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN {printf "%.2f", a / b}'; }
echo "platform: Xvfb (xcb), runs: $runs, load average: $(cut -d" " -f1-3 /proc/loadavg)"
echo "login page private memory (MB): $(stats "${login_private[@]}"); of it anonymous $(stats "${login_anon[@]}"); resident $(stats "${login_rss[@]}")"
echo "  empty window private memory (MB): $(stats "${ref_private[@]}"); of it anonymous $(stats "${ref_anon[@]}"); resident $(stats "${ref_rss[@]}")"
echo "  login page / empty window: private $(ratio "$(median "${login_private[@]}")" "$(median "${ref_private[@]}")")x," \
  "anonymous $(ratio "$(median "${login_anon[@]}")" "$(median "${ref_anon[@]}")")x   target <= 2x"
echo "main page's first showing, UI thread (ms): opened (loading view) $(stats "${open_cpu[@]}");"
echo "  its line and the status ball shown $(stats "${show_cpu[@]}")   target <= 20"
echo "  wall time of the same spans (ms): opened $(stats "${open_wall[@]}"); lines shown $(stats "${show_wall[@]}")"
