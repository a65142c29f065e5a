#!/usr/bin/env bash
# Runs a command (the Windows SOCKS5 test under Wine) with a microsocks server on a free
# loopback port, user name and password as given; the port is passed in
# MIREL_TEST_SOCKS5_PORT. The server is stopped when the command ends.
set -euo pipefail
microsocks="$1" user="$2" password="$3"
shift 3
port="$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')"
"$microsocks" -i 127.0.0.1 -p "$port" -u "$user" -P "$password" &
server=$!
trap 'kill "$server" 2>/dev/null; wait "$server" 2>/dev/null || true' EXIT
for _ in $(seq 1 200); do
  if (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then break; fi
  sleep 0.05
done
MIREL_TEST_SOCKS5_PORT="$port" "$@"
