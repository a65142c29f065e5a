#!/usr/bin/env bash
# Measures the client's start-up with the release build: time from process start to the
# window's first painted frame, and resident memory while the splash is shown.
# Runs under Xvfb when it is installed (else Qt's offscreen platform) and prints each run
# and the median and worst figures. Targets: under 300 ms, under 50 MB.
# Usage: scripts/measure-startup.sh [runs]   (default 7)
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$here"
runs="${1:-7}"

log="$(mktemp)"
if ! { cmake --preset release -DMIREL_BUILD_BENCHMARKS=ON && cmake --build --preset release --target measure_startup; } >"$log" 2>&1; then
  tail -n 30 "$log" >&2
  echo "measure-startup: the release build failed (full log: $log)" >&2
  exit 1
fi
rm -f "$log"
probe=build/release/bin/measure_startup

xvfb_pid=""
cleanup() { if [ -n "$xvfb_pid" ]; then kill "$xvfb_pid" 2>/dev/null || true; wait "$xvfb_pid" 2>/dev/null || true; fi; }
trap cleanup EXIT

if command -v Xvfb >/dev/null 2>&1; then
  # First free display number from :90 on.
  display=90
  while [ -e "/tmp/.X${display}-lock" ] || [ -e "/tmp/.X11-unix/X${display}" ]; do display=$((display + 1)); done
  Xvfb ":${display}" -screen 0 1600x1000x24 -nolisten tcp >/dev/null 2>&1 &
  xvfb_pid=$!
  for _ in $(seq 50); do [ -e "/tmp/.X11-unix/X${display}" ] && break; sleep 0.1; done
  export DISPLAY=":${display}" QT_QPA_PLATFORM=xcb
  platform="Xvfb (xcb)"
else
  export QT_QPA_PLATFORM=offscreen
  platform="offscreen"
fi
export XDG_RUNTIME_DIR="${XDG_RUNTIME_DIR:-$(mktemp -d)}"

times=()
rss=()
mains=()
windows=()
for i in $(seq "$runs"); do
  out="$("$probe" 2>/dev/null)"
  t="$(awk '/^startup_ms/ {print $2}' <<<"$out")"
  m="$(awk '/^rss_mb/ {print $2}' <<<"$out")"
  if [ -z "$t" ] || [ -z "$m" ]; then echo "run $i: no figures (output: $out)" >&2; exit 1; fi
  printf 'run %d: first frame %s ms, resident %s MB\n' "$i" "$t" "$m"
  mains+=("$(awk '/^main_ms/ {print $2}' <<<"$out")")
  windows+=("$(awk '/^window_ms/ {print $2}' <<<"$out")")
  times+=("$t")
  rss+=("$m")
done

stats() { printf '%s\n' "$@" | sort -n | awk '{a[NR]=$1} END {printf "median %s, worst %s", a[int((NR+1)/2)], a[NR]}'; }
echo "platform: $platform, runs: $runs, load average: $(cut -d" " -f1-3 /proc/loadavg)"
echo "start-up to first frame (ms): $(stats "${times[@]}")   target < 300"
echo "  of which until main (loading the program): $(stats "${mains[@]}"); until the window exists: $(stats "${windows[@]}")"
echo "resident memory with splash (MB): $(stats "${rss[@]}")   target < 50"
