#!/usr/bin/env bash
# Runs the real program (Linux build) on X displays smaller than its 1280x900 window, against
# the stand-in service with the demo data: logs in by keyboard, and on the main page checks
# from the X server's own frame buffer that the whole window, the blue accelerate button
# included, lies on the screen; then clicks the button where it is drawn and checks that the
# click reached it (the stand-in sees the real-name question that comes first); screenshots of
# each screen, before and after the click, go to <out>.
#
#   scripts/small-screen-test.sh <build> <out>     e.g. build/debug build/screens-h29c
#
# Screens: 1920x1080 at 100 % (left alone), 1366x768 at 100 % (the window drawn smaller through a
# graphics view), and 1920x1080 at 125 % and 150 % (QT_SCREEN_SCALE_FACTORS, as a desktop sets it;
# a lower display factor). Runs in a network namespace of its own (loopback only), so that the
# stand-in can listen on the port built into the program whatever else runs on this machine.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"

if [ -z "${MIREL_SMALL_SCREEN_NETNS:-}" ]; then
  export MIREL_SMALL_SCREEN_NETNS=1
  if [ "$(id -u)" -eq 0 ]; then exec unshare --net -- "$0" "$@"; fi
  exec unshare --map-root-user --net -- "$0" "$@"
fi
ip link set lo up

[ $# -eq 2 ] || { echo "usage: $0 <build> <out>" >&2; exit 2; }
build=$(cd "$1" && pwd)
mkdir -p "$2"
out=$(cd "$2" && pwd)
program="$build/bin/mirel_manager"
service="$build/standins/mirel_service/mirel_service"
certs="$build/dev-certs"
[ -x "$program" ] && [ -x "$service" ] || { echo "build $build has no program or stand-in service" >&2; exit 2; }

work=$(mktemp -d)
pids=()
cleanup() {
  for ((i = ${#pids[@]} - 1; i >= 0; i--)); do kill "${pids[$i]}" 2>/dev/null || true; wait "${pids[$i]}" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT
failed=0
fail() { echo "FAILED: $*"; failed=1; }

"$service" --port 8443 --cert "$certs/server.pem" --key "$certs/server.key" \
  --data "$here/standins/mirel_service/demo_data.json" --control >"$work/service.log" 2>&1 &
pids+=($!)
seen() { { curl -sk "https://127.0.0.1:8443/__control/requests" | grep -o "\"path\":\"[^\"]*$1" || true; } | wc -l; }

window_of() { xdotool search --onlyvisible --name '^Mirel Manager$' 2>/dev/null | head -n 1 || true; }
geometry_of() {  # WIDTHxHEIGHT+X+Y of the window on the screen
  xdotool getwindowgeometry --shell "$1" |
    awk -F= '/^(X|Y|WIDTH|HEIGHT)=/ {v[$1]=$2} END {printf "%sx%s+%s+%s", v["WIDTH"], v["HEIGHT"], v["X"], v["Y"]}'
}

run_screen() {  # run_screen <name> <screen WxH> <scale factor>
  local name=$1 size=$2 scale=$3
  echo "small-screen-test: $name ($size at $scale)"
  Xvfb -displayfd 3 -screen 0 "${size}x24" -nolisten tcp >"$work/xvfb-$name.log" 2>&1 3>"$work/display-$name" &
  local xvfb=$!
  for i in $(seq 1 50); do [ -s "$work/display-$name" ] && break; sleep 0.2; done
  export DISPLAY=":$(head -n 1 "$work/display-$name")"
  export HOME="$work/home-$name"
  mkdir -p "$HOME"
  QT_QPA_PLATFORM=xcb QT_SCREEN_SCALE_FACTORS="$scale" "$program" >"$work/program-$name.log" 2>&1 &
  local app=$!
  local win=""
  for i in $(seq 1 60); do win=$(window_of); [ -n "$win" ] && break; sleep 0.5; done
  if [ -z "$win" ]; then
    fail "$name: no window"
  else
    sleep 3  # the splash, then the login page
    xdotool windowactivate --sync "$win" 2>/dev/null || true
    xdotool windowfocus --sync "$win" 2>/dev/null || true
    xdotool key BackSpace
    xdotool type --delay 40 '13800138000'
    xdotool key Tab
    xdotool type --delay 40 'demo1234'
    xdotool key Return
    for i in $(seq 1 40); do [ "$(seen /purchasedIp/mirel/list)" -gt 0 ] && break; sleep 0.5; done
    sleep 3
    import -display "$DISPLAY" -window root "$out/$name.png"
    local geometry screen_w screen_h
    geometry=$(geometry_of "$win")
    screen_w=${size%x*}
    screen_h=${size#*x}
    echo "small-screen-test: $out/$name.png (window $geometry on $size)"
    echo "$geometry" | awk -F'[x+]' -v W="$screen_w" -v H="$screen_h" \
      '{ exit !($3 >= 0 && $4 >= 0 && $3 + $1 <= W && $4 + $2 <= H) }' || fail "$name: the window $geometry leaves the $size screen"
    # The accelerate button: the accent blue (0x2065FC) in the lower part of the connection
    # panel (the window's right 530 of 1280 units).
    local wx wy ww wh px py box
    IFS='x+' read -r ww wh wx wy <<<"$geometry"
    px=$((wx + ww * 750 / 1280))
    py=$((wy + wh / 2))
    box=$(convert "$out/$name.png" -crop "$((wx + ww - px))x$((screen_h - py))+$px+$py" +repage \
      -fill black +opaque '#2065FC' -fill white -opaque '#2065FC' -format '%@' info:)
    echo "small-screen-test: the accent blue lies at $box (from $px,$py)"
    local bw bh bx by
    IFS='x+' read -r bw bh bx by <<<"$box"
    if [ "${bw:-0}" -lt 100 ] || [ "${bh:-0}" -lt 20 ]; then
      fail "$name: no accelerate button on the screen ($box)"
    else
      local cx=$((px + bx + bw / 2)) cy=$((py + by + bh / 2))
      [ $((py + by + bh)) -le "$screen_h" ] || fail "$name: the button reaches below the screen"
      echo "small-screen-test: the button is ${bw}x${bh} at $((px + bx)),$((py + by))"
      local before
      before=$(seen /customer/realName)
      xdotool mousemove "$cx" "$cy" click 1
      for i in $(seq 1 20); do [ "$(seen /customer/realName)" -gt "$before" ] && break; sleep 0.25; done
      [ "$(seen /customer/realName)" -gt "$before" ] || fail "$name: a click at $cx,$cy (the button) did nothing"
      sleep 2
      import -display "$DISPLAY" -window root "$out/$name-clicked.png"
    fi
  fi
  kill "$app" 2>/dev/null || true
  wait "$app" 2>/dev/null || true
  kill "$xvfb" 2>/dev/null || true
  wait "$xvfb" 2>/dev/null || true
}

run_screen large 1920x1080 1
run_screen small768 1366x768 1
run_screen laptop125 1920x1080 1.25
run_screen laptop150 1920x1080 1.5

if [ "$failed" = 0 ]; then echo "small-screen-test: passed"; else echo "small-screen-test: FAILED"; exit 1; fi
