#!/usr/bin/env bash
# Makes the README's picture of the main window: the program over the demo database on its own
# X server, a query of the cities run, the window captured.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:?usage: screenshot.sh BUILD-DIR OUT.png}" && pwd)
out=${2:?usage: screenshot.sh BUILD-DIR OUT.png}
mkdir -p "$(dirname "$out")"
out=$(cd "$(dirname "$out")" && pwd)/$(basename "$out")

aliases=$("$here/scripts/make-demo.sh" "$build/demo")
work=$(mktemp -d "${TMPDIR:-/tmp}/kvelorna-shot.XXXXXX")
xvfb_pid=
program_pid=
cleanup() {
  set +e
  [ -n "$program_pid" ] && kill "$program_pid" 2>/dev/null
  [ -n "$xvfb_pid" ] && kill "$xvfb_pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

Xvfb -displayfd 3 -screen 0 1024x768x24 -nolisten tcp 3>"$work/display" 2>"$work/xvfb.log" &
xvfb_pid=$!
for _ in $(seq 100); do [ -s "$work/display" ] && break; sleep 0.1; done
[ -s "$work/display" ] || { echo "Xvfb did not start" >&2; exit 1; }
export DISPLAY=":$(head -n1 "$work/display")"
export XDG_RUNTIME_DIR="$work/runtime" HOME="$work/home" LC_ALL=C.UTF-8
export QT_QPA_PLATFORM=xcb QT_ACCESSIBILITY=0 NO_AT_BRIDGE=1
mkdir -m 0700 "$XDG_RUNTIME_DIR"
mkdir "$HOME"

DBENGINE_CONFIG="$aliases" "$build/kvelorna" >"$work/program.log" 2>&1 &
program_pid=$!
window=$(timeout 20 xdotool search --sync --onlyvisible --name '^Квелорна$' | head -n1) || true
[ -n "$window" ] || { echo "the main window did not appear" >&2; cat "$work/program.log" >&2; exit 1; }
xdotool windowfocus --sync "$window"

# The editor, then "Виконати" (client coordinates of the window's design).
xdotool mousemove --window "$window" 300 80 click 1
xdotool key ctrl+a
xdotool type --delay 10 $'SELECT name, population, founded\nFROM cities\nWHERE population > 200000\nORDER BY population DESC'
xdotool mousemove --window "$window" 45 340 click 1
xdotool mousemove --window "$window" 700 200  # the pointer off the buttons
sleep 1
import -window "$window" "$out"
echo "$out"

xdotool windowfocus --sync "$window"
xdotool mousemove --window "$window" 571 340 click 1
wait "$program_pid" || true
program_pid=
