#!/usr/bin/env bash
# Measures the client's start-up with the release build: time from process start to the
# window's first painted frame, and resident memory while the splash is shown. In the same
# run, built and started the same way, it measures a reference: a minimal frameless
# 1280x900 Qt window with one Chinese label (client/tools/empty_window.cpp); the two are
# started in turn, so both see the same load, and the client's figures are printed as a
# ratio to the reference's medians.
# Runs under Xvfb when it is installed (else Qt's offscreen platform) and prints each run
# and the median and worst figures. Targets: under 300 ms, under 50 MB; first frame at most
# 1.15 times the reference's.
# Runs alternate between the two programs. On this kind of machine one program's first frame
# varies by about 10 ms from run to run, so 15 runs are the default; the quartiles show the spread.
# Usage: scripts/measure-startup.sh [runs]   (default 15)
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$here"
runs="${1:-15}"

log="$(mktemp)"
if ! { cmake --preset release -DMIREL_BUILD_BENCHMARKS=ON && cmake --build --preset release --target measure_startup measure_empty_window; } >"$log" 2>&1; then
  tail -n 30 "$log" >&2
  echo "measure-startup: the release build failed (full log: $log)" >&2
  exit 1
fi
rm -f "$log"
probe=build/release/bin/measure_startup
reference=build/release/bin/measure_empty_window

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
ref_times=()
ref_rss=()
ref_mains=()
ref_windows=()
figure() { awk -v k="$1" '$1 == k {print $2}' <<<"$2"; }
# Each program starts on a settled machine: started right after the other one exits, it shares
# the cores with that one's teardown (the kernel freeing its memory, the X server its window)
# and loses 10-20 ms to it, which made the figures depend on the order of the two programs.
settle() { sleep 0.5; }
for i in $(seq "$runs"); do
  settle
  ref="$("$reference" 2>/dev/null)"
  rt="$(figure startup_ms "$ref")"
  rm_="$(figure rss_mb "$ref")"
  settle
  out="$("$probe" 2>/dev/null)"
  t="$(figure startup_ms "$out")"
  m="$(figure rss_mb "$out")"
  if [ -z "$t" ] || [ -z "$m" ]; then echo "run $i: no figures (output: $out)" >&2; exit 1; fi
  if [ -z "$rt" ] || [ -z "$rm_" ]; then echo "run $i: no reference figures (output: $ref)" >&2; exit 1; fi
  printf 'run %d: first frame %s ms, resident %s MB   (empty window: %s ms, %s MB)\n' "$i" "$t" "$m" "$rt" "$rm_"
  mains+=("$(figure main_ms "$out")")
  windows+=("$(figure window_ms "$out")")
  times+=("$t")
  rss+=("$m")
  ref_times+=("$rt")
  ref_mains+=("$(figure main_ms "$ref")")
  ref_windows+=("$(figure window_ms "$ref")")
  ref_rss+=("$rm_")
done

median() { printf '%s\n' "$@" | sort -n | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }
stats() { printf '%s\n' "$@" | sort -n | awk '{a[NR]=$1} END {printf "median %s (quartiles %s-%s), worst %s", a[int((NR+1)/2)], a[int((NR+3)/4)], a[int((3*NR+1)/4)], a[NR]}'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN {printf "%.2f", a / b}'; }
echo "platform: $platform, runs: $runs, load average: $(cut -d" " -f1-3 /proc/loadavg)"
echo "start-up to first frame (ms): $(stats "${times[@]}")   target < 300"
echo "  of which until main (loading the program): $(stats "${mains[@]}"); until the window exists: $(stats "${windows[@]}")"
echo "resident memory with splash (MB): $(stats "${rss[@]}")   target < 50"
echo "empty window: first frame (ms) $(stats "${ref_times[@]}"); resident (MB) $(stats "${ref_rss[@]}")"
echo "  of which until main: $(stats "${ref_mains[@]}"); until the window exists: $(stats "${ref_windows[@]}")"
echo "client / empty window: first frame $(ratio "$(median "${times[@]}")" "$(median "${ref_times[@]}")")x   target <= 1.15x;" \
  "resident memory $(ratio "$(median "${rss[@]}")" "$(median "${ref_rss[@]}")")x"
