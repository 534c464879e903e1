#!/usr/bin/env bash
# The real program's grid sorted by clicks on a column's title: going up (the arrow shows), going
# down, and back to the statement's order (the arrow gone); the rows read back from the X
# clipboard with «Копіювати все з заголовками» after each click.
set -euo pipefail

source "$(dirname "${BASH_SOURCE[0]}")/x11lib.sh"
x11_setup sorting "$@"
x11_home
command -v xclip >/dev/null || fail "xclip is missing (scripts/packages.txt)"
need_xlib

first_title_at="40 185"  # the first column's title (its values are wide enough for it)
first_cell_at="40 202"
titles_ink() { xtool ink "$main" 26 177 580 16; }

python3 - "$work/rows.db" <<'PY'
import sqlite3, sys
db = sqlite3.connect(sys.argv[1])
db.execute("CREATE TABLE t (id INTEGER PRIMARY KEY, n INTEGER, name TEXT)")
db.executemany("INSERT INTO t VALUES (?, ?, ?)",
               [(1, 300000, 'б'), (2, -500000, 'в'), (3, None, 'а'), (4, 120000, 'г'), (5, -500000, 'ґ')])
db.commit()
PY
sqlite_alias "$work/rows.db" >"$work/sqlite.ini"

copied_rows() {  # the grid's rows as «Копіювати все з заголовками» copies them, one line each
  focus "$main"
  click_at "$main" $first_cell_at
  xdotool key Menu
  sleep 0.5
  xdotool key Down Down Down Return
  sleep 0.5
  xclip -o -selection clipboard | tail -n +2 | tr '\t' ' ' | paste -sd '|'
}

expect_rows() {  # WHAT EXPECTED
  local rows
  rows=$(copied_rows)
  [ "$rows" = "$2" ] || fail "$1: the rows are «$rows», not «$2»"
}

DBENGINE_CONFIG="$work/sqlite.ini" "$program" >"$work/program.log" 2>&1 &
program_pid=$!
main=$(wait_window "Квелорна")

step "The statement's order"
execute "SELECT n, id FROM t ORDER BY id"
sleep 0.5
[ "$(window_count 'Помилка!!!')" = 0 ] || fail "the query failed"
expect_rows "as run" "300000 1|-500000 2| 3|120000 4|-500000 5"
unsorted_ink=$(titles_ink)

step "First click on the title: going up, NULL first, ties as the statement gave them"
click_at "$main" $first_title_at
sleep 0.5
up_ink=$(titles_ink)
[ "$up_ink" -gt "$unsorted_ink" ] || fail "no arrow in the title (ink $up_ink, before $unsorted_ink)"
expect_rows "going up" " 3|-500000 2|-500000 5|120000 4|300000 1"

step "Second click: going down, NULL last"
click_at "$main" $first_title_at
sleep 0.5
down_ink=$(titles_ink)
[ "$down_ink" -gt "$unsorted_ink" ] || fail "no arrow in the title going down (ink $down_ink)"
expect_rows "going down" "300000 1|120000 4|-500000 2|-500000 5| 3"

step "Third click: the statement's order again, no arrow"
click_at "$main" $first_title_at
sleep 0.5
[ "$(titles_ink)" = "$unsorted_ink" ] || fail "the arrow stayed (ink $(titles_ink), before $unsorted_ink)"
expect_rows "third click" "300000 1|-500000 2| 3|120000 4|-500000 5"
[ "$(window_count 'Помилка!!!')" = 0 ] || fail "an error box showed"

focus "$main"
click_at "$main" $exit_at
expect_exit 0
echo "PASS"
