#!/usr/bin/env bash
# Gives the tunnel's helper (orvo_tunnel_helper) the one privilege it needs, CAP_NET_ADMIN, as
# a file capability, and lets only one group run it, so that the client itself runs without
# privileges. Run as root after a build:
#   scripts/install-tunnel-helper.sh build/release/bin [group]
# Members of the group (default mirel-tunnel, made if missing) can use global mode.
set -euo pipefail
bin="${1:?usage: install-tunnel-helper.sh <folder with orvo_tunnel_helper> [group]}"
group="${2:-mirel-tunnel}"
helper="$bin/orvo_tunnel_helper"
[ -f "$helper" ] || { echo "no $helper: build first" >&2; exit 1; }
getent group "$group" >/dev/null || groupadd --system "$group"
chown root:"$group" "$helper"
chmod 0750 "$helper"
setcap cap_net_admin+ep "$helper"
getcap "$helper"
# The helper opens /dev/net/tun as the user who runs it; Debian makes it 0666.
if [ "$(stat -c %a /dev/net/tun)" != 666 ]; then
  echo "note: /dev/net/tun is mode $(stat -c %a /dev/net/tun); the helper needs 0666 (Debian's default)" >&2
fi
