#!/usr/bin/env bash
# Sets up, builds and runs every test: the Linux build (client, plugin, stand-ins) and the
# 64-bit Windows cross build under Wine. Tests start the servers they need (the stand-in
# service, microsocks) themselves on loopback and stop them when they end.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$here"

scripts/setup.sh

export WINEDEBUG=-all
export QT_QPA_PLATFORM=offscreen

status=0

echo "== Linux build and tests"
cmake --preset debug
cmake --build --preset debug
ctest --preset debug || status=1

echo "== Windows cross build (mingw-w64) and tests under Wine"
cmake --preset windows-mingw
cmake --build --preset windows-mingw
ctest --preset windows-mingw || status=1
wineserver -k 2>/dev/null || true

if [ -x scripts/fuzz.sh ]; then
  echo "== Fuzzing (bounded)"
  scripts/fuzz.sh || status=1
fi

exit $status
