#!/usr/bin/env bash
# Makes the README's picture of the main window: the program over the demo database on its own
# X server, a query of the cities run, the window captured.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:?usage: screenshot.sh BUILD-DIR OUT.png}" && pwd)
out=${2:?usage: screenshot.sh BUILD-DIR OUT.png}
mkdir -p "$(dirname "$out")"
out=$(cd "$(dirname "$out")" && pwd)/$(basename "$out")

# The X server, and where the window's controls lie, as the shell tests have them.
source "$here/tests/x11/x11lib.sh"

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

xvfb_start "$work" || exit 1
export XDG_RUNTIME_DIR="$work/runtime" HOME="$work/home" LC_ALL=C.UTF-8
export QT_QPA_PLATFORM=xcb QT_ACCESSIBILITY=0 NO_AT_BRIDGE=1
mkdir -m 0700 "$XDG_RUNTIME_DIR"
mkdir "$HOME"

DBENGINE_CONFIG="$aliases" "$build/kvelorna" >"$work/program.log" 2>&1 &
program_pid=$!
window=$(timeout 20 xdotool search --sync --onlyvisible --name '^Квелорна$' | head -n1) || true
[ -n "$window" ] || { echo "the main window did not appear" >&2; cat "$work/program.log" >&2; exit 1; }
xdotool windowfocus --sync "$window"

# The editor, then "Виконати".
xdotool mousemove --window "$window" $editor_at click 1
xdotool key ctrl+a
xdotool type --delay 10 $'SELECT name, population, founded\nFROM cities\nWHERE population > 200000\nORDER BY population DESC'
xdotool mousemove --window "$window" $execute_at click 1
xdotool mousemove --window "$window" 700 200  # the pointer off the buttons
sleep 1
import -window "$window" "$out"
echo "$out"

xdotool windowfocus --sync "$window"
xdotool mousemove --window "$window" $exit_at click 1
wait "$program_pid" || true
program_pid=
