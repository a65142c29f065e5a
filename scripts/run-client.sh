#!/usr/bin/env bash
# Sets up, builds and runs the client against the local stand-in service with demo data.
# Without a display the client runs under Xvfb and a screenshot of its window is saved.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$here"

# Only what the client needs: the demo preset builds the program, its plugins and the
# stand-ins, without the tests and benchmarks (scripts/test-all.sh builds those). What only
# running needs (the display, the screenshot tool, the SOCKS5 server) installs meanwhile.
scripts/setup.sh run-build
mkdir -p build
scripts/setup.sh run >build/setup-run.log 2>&1 &
extras=$!
if ! { cmake --preset demo && cmake --build --preset demo; }; then
  wait "$extras" || true
  exit 1
fi
if ! wait "$extras"; then
  cat build/setup-run.log >&2
  exit 1
fi

pids=()
# Stop in reverse order: the client before its display and the service.
cleanup() { for ((i=${#pids[@]}-1; i>=0; i--)); do kill "${pids[$i]}" 2>/dev/null || true; wait "${pids[$i]}" 2>/dev/null || true; done; }
trap cleanup EXIT

# The demo lines all point at this SOCKS5 server (see standins/mirel_service/README.md).
if command -v microsocks >/dev/null; then
  microsocks -i 127.0.0.1 -p 10800 -u mirel_demo -P demo-socks-5588 >/dev/null 2>&1 &
  pids+=($!)
fi

service=build/demo/standins/mirel_service/mirel_service
if [ -x "$service" ]; then
  "$service" --port 8443 --cert build/demo/dev-certs/server.pem --key build/demo/dev-certs/server.key \
    --data standins/mirel_service/demo_data.json &
  pids+=($!)
  sleep 0.5
fi

client=build/demo/bin/mirel_manager
# The stand-in redirection library is never beside the program; the demo puts its folder
# on the library search path so that per-application mode has a library to drive.
export LD_LIBRARY_PATH="$here/build/demo/standin_lib${LD_LIBRARY_PATH:+:$LD_LIBRARY_PATH}"
if [ -n "${DISPLAY:-}" ]; then
  "$client"
else
  export DISPLAY=:97
  Xvfb "$DISPLAY" -screen 0 1600x1000x24 -nolisten tcp &
  pids+=($!)
  sleep 1
  "$client" &
  pids+=($!)
  sleep "${MIREL_SCREENSHOT_DELAY:-3}"
  mkdir -p build/screens
  # The client's own window when it can be found by its title, else the whole screen.
  win=$(xwininfo -display "$DISPLAY" -root -tree 2>/dev/null | grep '"Mirel Manager"' | grep ' 1280x900+' | awk '{print $1}' | head -n 1)
  import -display "$DISPLAY" -window "${win:-root}" build/screens/client.png
  echo "Screenshot of the client window: build/screens/client.png"
  if [ -z "${MIREL_NO_WAIT:-}" ] && [ -t 0 ]; then
    echo "The client runs on $DISPLAY; press Enter to stop it."
    read -r _
  fi
fi
