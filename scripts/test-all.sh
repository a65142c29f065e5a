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
# Reuse earlier compilations where ccache is installed (a developer machine); paths inside this
# checkout are hashed relative to it, so another clone of the same tree hits the same entries.
if command -v ccache >/dev/null 2>&1; then
  export CMAKE_C_COMPILER_LAUNCHER=ccache CMAKE_CXX_COMPILER_LAUNCHER=ccache CCACHE_BASEDIR="$here" CCACHE_NOHASHDIR=1
fi

# Ninja builds with as many jobs as the machine has cores (CMAKE_BUILD_PARALLEL_LEVEL overrides).
# ctest runs one test at a time unless told: the Linux and sanitizer runs take the machine's
# cores too (CTEST_PARALLEL_LEVEL overrides); the tests under Wine stay one at a time, as
# before: they share one Wine prefix and one stand-in service broker.
ctest_jobs="${CTEST_PARALLEL_LEVEL:-$(nproc)}"

status=0
logs="$here/build/test-logs"
mkdir -p "$logs"

# ctest's own summary line, "N% tests passed, F tests failed out of T", per run.
count() {
  local line passed failed total
  line=$(grep -E 'tests passed, [0-9]+ tests? failed out of [0-9]+' "$1" | tail -n 1 || true)
  [ -n "$line" ] || { echo "0 0"; return; }
  failed=$(sed -E 's/.* ([0-9]+) tests? failed out of ([0-9]+).*/\1/' <<<"$line")
  total=$(sed -E 's/.* failed out of ([0-9]+).*/\1/' <<<"$line")
  echo "$((total - failed)) $failed"
}

echo "== Linux build and tests"
cmake --preset debug
cmake --build --preset debug
ctest --preset debug -j "$ctest_jobs" 2>&1 | tee "$logs/linux.log" || status=1
# The real program on X displays smaller than its window (scaled 125 % and 150 %).
scripts/small-screen-test.sh build/debug build/debug/screens/small-screens 2>&1 | tee "$logs/small-screen.log" || status=1

echo "== Windows kit, cross build (mingw-w64), installer, tests under Wine"
windows_start=$SECONDS
# The first run builds the kit (Qt from Debian's source unless a packed kit fits); later runs
# find it in its cache.
scripts/build-windows-kit.sh
cmake --preset windows-mingw
cmake --build --preset windows-mingw
cmake --build --preset windows-mingw --target mirel_installer
# Wine has, rarely, failed to start a test program at all (no output, ended in 0.03 s): a
# failed program runs once more, and one that fails twice fails the stage.
ctest --preset windows-mingw -j 1 --repeat until-pass:2 2>&1 | tee "$logs/windows.log" || status=1
wineserver -k 2>/dev/null || true
# The real program under Wine: login, main page, a Chinese profile path, then the installer.
cmake --preset windows-demo
cmake --build --preset windows-demo
scripts/windows-client-test.sh build/windows-demo build/debug/standins/mirel_service/mirel_service \
  build/windows-mingw/MirelManager-Setup-"$(cat VERSION)".exe build/windows-mingw/installer/installer_files.txt \
  2>&1 | tee "$logs/windows-client.log" || status=1
echo "Windows stage: $((SECONDS - windows_start)) s"

echo "== The run command's build (demo preset, compiled in batches): it still compiles"
{ cmake --preset demo && cmake --build --preset demo; } >"$logs/demo-build.log" 2>&1 ||
  { tail -n 40 "$logs/demo-build.log"; echo "the demo preset does not build"; status=1; }

echo "== The release build's program folder holds no stand-in (configured, not built)"
scripts/check-release-folder.sh || status=1

echo "== Plugin host and plugins under AddressSanitizer, LeakSanitizer and UBSan"
cmake --preset asan
cmake --build --preset asan
ctest --preset asan -j "$ctest_jobs" 2>&1 | tee "$logs/asan.log" || status=1

if [ -x scripts/fuzz.sh ]; then
  echo "== Fuzzing (bounded)"
  scripts/fuzz.sh || status=1
fi

read -r lp lf < <(count "$logs/linux.log")
read -r wp wf < <(count "$logs/windows.log")
read -r ap af < <(count "$logs/asan.log")
echo "Linux: $lp passed, $lf failed; Windows under Wine: $wp passed, $wf failed; sanitizers: $ap passed, $af failed"
echo "$((lp + wp + ap)) passed, $((lf + wf + af)) failed"
exit $status
