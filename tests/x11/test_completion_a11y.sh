#!/usr/bin/env bash
# A screen reader hears the completion's list: on a private accessibility bus, a listener
# registers for focus events as a screen reader does; Ctrl+Space in the real program's editor
# announces the list's entry (a list item of the list «Доповнення»), Down the next one, and Esc
# gives the editor back.
set -euo pipefail

source "$(dirname "${BASH_SOURCE[0]}")/x11lib.sh"
source "$x11_dir/a11ylib.sh"
x11_setup completion-a11y "$@"
trap 'a11y_cleanup; x11_cleanup' EXIT
a11y_start
a11y_listen

sqlite3 "$work/c.db" <<'SQL'
CREATE TABLE cities (name TEXT, population INTEGER);
CREATE TABLE countries (code TEXT);
SQL
sqlite_alias "$work/c.db" >"$work/sqlite.ini"
DBENGINE_CONFIG="$work/sqlite.ini" "$program" >"$work/program.log" 2>&1 &
program_pid=$!
main=$(wait_window "Квелорна")
focus "$main"
sleep 1.5  # the bridge registers the application; the catalog is read

# Waits for a focus event of an object of ROLE named NAME after line FROM of the events.
wait_focus() {  # FROM ROLE NAME WHAT
  for _ in $(seq 50); do
    tail -n +"$1" "$work/events" | grep -q "^object:state-changed:focused|$2|$3|" && return 0
    sleep 0.1
  done
  fail "$4: no focus event for the $2 «$3»"
}

step "Ctrl+Space announces the list's first entry, Down the next"
put_text "SELECT * FROM c"
sleep 0.3
from=$(($(wc -l <"$work/events") + 1))
xdotool key ctrl+space
wait_focus "$from" "list item" "cities" "Ctrl+Space"
tail -n +"$from" "$work/events" | grep -q "|list|Доповнення|" ||
  "$a11y_python" - <<'PY' || fail "the list is not named «Доповнення» on the bus"
import gi, sys
gi.require_version("Atspi", "2.0")
from gi.repository import Atspi
def walk(node, depth=0):
    if depth > 12 or node is None:
        return False
    try:
        if node.get_role_name() == "list" and node.get_name() == "Доповнення":
            return True
        return any(walk(node.get_child_at_index(i), depth + 1) for i in range(node.get_child_count()))
    except Exception:
        return False
desktop = Atspi.get_desktop(0)
sys.exit(0 if any(walk(desktop.get_child_at_index(i)) for i in range(desktop.get_child_count())) else 1)
PY
from=$(($(wc -l <"$work/events") + 1))
xdotool key Down
wait_focus "$from" "list item" "countries" "Down"

step "Esc gives the editor back"
from=$(($(wc -l <"$work/events") + 1))
xdotool key Escape
for _ in $(seq 50); do
  tail -n +"$from" "$work/events" | grep -q "^object:state-changed:focused|text|" && break
  sleep 0.1
done
tail -n +"$from" "$work/events" | grep -q "^object:state-changed:focused|text|" ||
  fail "Esc: the editor was not announced again"

kill "$program_pid" 2>/dev/null || true
wait "$program_pid" 2>/dev/null || true
echo PASS
