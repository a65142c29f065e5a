#!/bin/sh
# Starts or stops the stand-in service broker for the Windows tests under Wine (ctest fixture):
#   service-broker.sh start <mirel_service_broker> <certificate folder> <port file>
#   service-broker.sh stop <port file>
# The broker is a Linux program (built by the debug preset); the tests reach it on loopback.
set -eu
case "${1:-}" in
  start)
    broker=$2 certs=$3 port_file=$4
    if [ ! -x "$broker" ]; then
      echo "service-broker: $broker is missing: build the debug preset's mirel_service_broker first" >&2
      echo "  (cmake --preset debug && cmake --build --preset debug --target mirel_service_broker)" >&2
      exit 1
    fi
    mkdir -p "$(dirname "$port_file")"
    # One broker per build folder: a left-over one from a killed run is stopped first.
    [ -f "$port_file.pid" ] && kill "$(cat "$port_file.pid")" 2>/dev/null || true
    rm -f "$port_file" "$port_file.pid"
    # Detached from ctest's pipes, or ctest would wait for it; it ends by itself when idle.
    "$broker" --certs "$certs" --port-file "$port_file" --idle-exit 900 \
      </dev/null >"$port_file.log" 2>&1 &
    echo $! >"$port_file.pid"
    i=0
    while [ ! -s "$port_file" ]; do
      i=$((i + 1))
      if [ $i -gt 100 ] || ! kill -0 "$(cat "$port_file.pid")" 2>/dev/null; then
        echo "service-broker: did not start:" >&2
        cat "$port_file.log" >&2
        exit 1
      fi
      sleep 0.1
    done
    echo "service broker listening on 127.0.0.1:$(cat "$port_file")"
    ;;
  stop)
    port_file=$2
    if [ -f "$port_file.pid" ]; then
      kill "$(cat "$port_file.pid")" 2>/dev/null || true
    fi
    rm -f "$port_file" "$port_file.pid"
    ;;
  *)
    echo "usage: service-broker.sh start <broker> <certs> <port file> | stop <port file>" >&2
    exit 2
    ;;
esac
