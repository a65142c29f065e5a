#!/usr/bin/env bash
# Global mode for real, inside network namespaces of its own (as root; nothing outside them
# changes): a client namespace with the client's acceleration service, the native host, the
# tunnel component and its helper, and the stand-in service on its own loopback; a line
# namespace with a SOCKS5 server (user name and password); a web namespace that only the line
# reaches. It connects in global mode, fetches a page through the line with curl, shows what
# the web server saw, disconnects, and removes everything.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$here"
[ "$(id -u)" -eq 0 ] || { echo "the demo needs root for its network namespaces"; exit 1; }

export CMAKE_C_COMPILER_LAUNCHER=ccache CMAKE_CXX_COMPILER_LAUNCHER=ccache QT_QPA_PLATFORM=offscreen
cmake --preset debug >/dev/null
cmake --build --preset debug --target accelerate_global_netns_test
# The test's own command line, with the stand-in library path it runs with.
MIREL_DEMO=1 ctest --preset debug -R '^accelerate_global_netns_e2e$' --output-on-failure -V 2>&1 |
  sed -n -e 's/^[0-9]*: //' -e '/^demo: \|^ok: \|^FAIL: \|SKIP\|tests passed\|tests failed/p'
