#!/usr/bin/env bash
# Installs exactly the Debian packages the project needs; fast when all are present.
# Also prepares the Wine prefix used by the Windows tests and the development certificates.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"

packages=(
  # toolchain
  build-essential cmake ninja-build pkg-config git
  # client
  qt6-base-dev qt6-base-dev-tools qt6-image-formats-plugins qt6-translations-l10n
  librlottie-dev nlohmann-json3-dev libsodium-dev libwebp-dev libzstd-dev
  # plugin helpers on Linux: PNG-compressed icon images
  libpng-dev python3
  # handing the client's own fonts to fontconfig
  libfontconfig-dev
  # Chinese text with real regular and bold faces (semi-bold must not fall back to regular)
  fonts-noto-cjk
  # cutting the client's Chinese font out of it at build time
  python3-fonttools
  # stand-in service and TLS
  libcpp-httplib-dev libssl-dev openssl
  # tests and benchmarks
  libgtest-dev libgmock-dev googletest libbenchmark-dev microsocks
  # the tunnel's privileged helper (setcap) and its end-to-end test in network namespaces
  libcap2-bin dnsmasq-base socat
  # the tunnel's measuring script: an explicit SOCKS5 server to compare with
  dante-server
  clang libclang-rt-14-dev
  # pictures (SVG sources rendered to WebP)
  librsvg2-bin webp
  # Windows cross build and its tests
  g++-mingw-w64-x86-64-posix mingw-w64-x86-64-dev binutils-mingw-w64-x86-64 wine wine64
  # running the client without a display, and its screenshot
  xvfb xauth x11-utils imagemagick
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  echo "setup: installing ${missing[*]}"
  sudo_cmd=()
  [ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
  "${sudo_cmd[@]}" apt-get update -qq
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# A Wine prefix made once; later runs find it ready.
export WINEDEBUG=-all
if [ ! -f "${WINEPREFIX:-$HOME/.wine}/system.reg" ]; then
  echo "setup: initialising the Wine prefix"
  wineboot --init >/dev/null 2>&1 || true
  wineserver -w || true
fi

# Development CA and server certificate for the stand-in service (kept across runs).
if [ -x "$here/scripts/make-dev-certs.sh" ]; then
  "$here/scripts/make-dev-certs.sh" "$here/build/dev-certs"
fi
