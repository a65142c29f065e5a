#!/usr/bin/env bash
# Installs exactly the Debian packages the project needs; fast when all are present.
#   scripts/setup.sh       everything the tests need (scripts/test-all.sh); also prepares the
#                          Wine prefix used by the Windows tests
#   scripts/setup.sh run   only what scripts/run-client.sh needs to build and run the client:
#                          no test libraries, no Windows cross build, Wine or sanitizers
#   scripts/setup.sh run-build
#                          of those, only what building the client needs (the run command
#                          installs the rest while it builds)
# Both make the development certificates.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
mode="${1:-all}"
case "$mode" in
  all|run|run-build) ;;
  *) echo "usage: $0 [run|run-build]" >&2; exit 2 ;;
esac

# What building the client needs.
build_packages=(
  # toolchain
  build-essential cmake ninja-build pkg-config
  # client
  qt6-base-dev qt6-base-dev-tools
  # the display scale factor that fits the window on a small scaled display (client/main/screen_fit.h)
  qt6-base-private-dev
  librlottie-dev nlohmann-json3-dev libsodium-dev libwebp-dev libzstd-dev
  # rlottie built from Debian's source without its raster threads (scripts/build-rlottie.sh):
  # unpacking the source, and the headers it takes from the system
  dpkg-dev debian-archive-keyring libstb-dev rapidjson-dev
  # plugin helpers on Linux: PNG-compressed icon images
  libpng-dev python3
  # handing the client's own fonts to fontconfig
  libfontconfig-dev
  # Chinese text with real regular and bold faces (semi-bold must not fall back to regular)
  fonts-noto-cjk
  # cutting the client's Chinese font out of it at build time (hb-subset)
  libharfbuzz-bin
  # stand-in service and TLS
  libcpp-httplib-dev libssl-dev openssl
  # per-application mode on Linux: the helper marks the listed programs' sockets through libnftables
  libnftables-dev
  # pictures (SVG sources rendered to WebP)
  librsvg2-bin webp
)
# What running it adds (the run command's whole list).
run_packages=(
  "${build_packages[@]}"
  qt6-image-formats-plugins qt6-translations-l10n
  # the SOCKS5 server the demo lines point at
  microsocks
  # running the client without a display, and its screenshot
  xvfb xauth x11-utils imagemagick
)
# What the tests add.
test_packages=(
  git
  # tests and benchmarks
  libgtest-dev libgmock-dev googletest libbenchmark-dev
  clang libclang-rt-14-dev
  # the tunnel's privileged helper (setcap) and its end-to-end test in network namespaces
  libcap2-bin dnsmasq-base socat
  # per-application mode's end-to-end test: wget beside curl, nft to look for leftovers, and
  # one real browser that no one here wrote (headless)
  wget nftables chromium
  # the tunnel's measuring script: an explicit SOCKS5 server to compare with
  dante-server
  # Windows cross build and its tests
  g++-mingw-w64-x86-64-posix mingw-w64-x86-64-dev binutils-mingw-w64-x86-64 wine wine64
  # the Windows kit (scripts/build-windows-kit.sh): Debian's source packages unpacked with
  # their patches, the packed Qt kit, and the installer
  dpkg-dev debian-archive-keyring zstd nsis
  # checking wintun.dll's signature when packaging, signing the installer and its test
  osslsigncode
  # typing into the Windows program under Wine (scripts/windows-client-test.sh)
  xdotool
)
case "$mode" in
  run-build) packages=("${build_packages[@]}") ;;
  run) packages=("${run_packages[@]}") ;;
  all) packages=("${run_packages[@]}" "${test_packages[@]}") ;;
esac

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  echo "setup: installing ${missing[*]}"
  sudo_cmd=()
  [ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
  # The index is fetched once: a run right after another (the run command's second step)
  # finds it fresh.
  if [ -z "$(find /var/lib/apt/lists -maxdepth 1 -name '*_Packages*' -mmin -30 2>/dev/null | head -n 1)" ]; then
    "${sudo_cmd[@]}" apt-get update -qq
  fi
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# A Wine prefix made once; later runs find it ready. The run command needs none.
export WINEDEBUG=-all
if [ "$mode" = all ] && [ ! -f "${WINEPREFIX:-$HOME/.wine}/system.reg" ]; then
  echo "setup: initialising the Wine prefix"
  wineboot --init >/dev/null 2>&1 || true
  wineserver -w || true
fi
