#!/usr/bin/env bash
# The real program started twice on one store (offscreen, a home of the test's own): the second
# start asks the first for its window and ends with 0, the first hears it and goes on; after the
# first was killed outright (its socket left behind), a new start runs as the first.
#   second_start_test.sh <mirel_manager>
#   second_start_test.sh --wine <command that runs a Windows program...> <mirel_manager.exe>
set -uo pipefail
work=$(mktemp -d)
if [ "$1" = --wine ]; then
  # Under Wine: a prefix of the test's own; the program's folder under the user's roaming folder.
  export HOME="$work/home" WINEPREFIX="$work/prefix" WINEDEBUG=-all WINEQT_QPA_PLATFORM=offscreen
  mkdir -p "$HOME"
  shift
  program=("$@")
  wineboot --init >/dev/null 2>&1 || true
  wineserver -w 2>/dev/null || true
  folder="$WINEPREFIX/drive_c/users/$(id -un)/AppData/Roaming/MirelManager"
  ready() { ls "$folder"/instance-*.lock >/dev/null 2>&1; }
  # A Wine program takes a few seconds to start.
  patience=40
else
  program=("$1")
  folder="$work/home/.local/share/MirelManager"
  # It listens once it holds the lock, before its window shows.
  ready() { ls "$folder"/mirel-manager-* >/dev/null 2>&1; }
  patience=10
fi
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill -9 "$p" 2>/dev/null; wait "$p" 2>/dev/null; done
  [ -z "${WINEPREFIX:-}" ] || wineserver -k 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
export HOME="$work/home"
export QT_QPA_PLATFORM=offscreen
unset XDG_RUNTIME_DIR XDG_DATA_HOME XDG_CONFIG_HOME
mkdir -p "$HOME"
failed=0
fail() { echo "FAILED: $*"; failed=1; }
said() {  # said <file> <text> <seconds>
  local i
  for i in $(seq 1 $(($3 * 10))); do grep -qF "$2" "$1" 2>/dev/null && return 0; sleep 0.1; done
  return 1
}
start_first() {  # start_first <log>
  "${program[@]}" >"$1" 2>&1 &
  first=$!
  pids+=("$first")
  for i in $(seq 1 $((patience * 10))); do
    ready && { [ -z "${WINEPREFIX:-}" ] || sleep 3; return 0; }
    sleep 0.1
  done
  fail "the first start made no lock: $(cat "$1")"
}

start_first "$work/first.log"
timeout "$patience" "${program[@]}" >"$work/second.log" 2>&1
code=$?
[ "$code" = 0 ] || fail "the second start ended with $code (124: still running after $patience s)"
grep -qF "already running; its window was brought to the front" "$work/second.log" ||
  fail "the second start did not say why it ended: $(cat "$work/second.log")"
said "$work/first.log" "a later start asked for the window" 5 || fail "the first start did not hear the second: $(cat "$work/first.log")"
kill -0 "$first" 2>/dev/null || fail "the first start ended"

# Killed outright: the lock goes with the process, the socket stays; the next start is the first.
kill -9 "$first"
wait "$first" 2>/dev/null
start_first "$work/third.log"
sleep 2
kill -0 "$first" 2>/dev/null || fail "a start after a killed one did not run: $(cat "$work/third.log")"
timeout "$patience" "${program[@]}" >"$work/fourth.log" 2>&1 || fail "the start after that did not hand over"
said "$work/third.log" "a later start asked for the window" 5 || fail "the new first start did not hear the next one"

[ "$failed" = 0 ] && echo "second_start_test: passed ($(tr -d "\r" <"$work/second.log" | grep -F "already running"))"
exit "$failed"
