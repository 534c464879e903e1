#!/usr/bin/env bash
# Every text box of the program answers a screen reader. On a private accessibility bus, a probe
# asks the login's user-name box, the editor, and the value boxes of Search and Filter for the
# text at, before and after every offset (the end, where the caret stands while typing, included)
# and every boundary, each call bounded in time; the toolkit's own line edit never answered the
# word or sentence at the end and took the program down at full CPU. The details of the error
# box are there for the probe to read and can take the focus.
set -euo pipefail

source "$(dirname "${BASH_SOURCE[0]}")/x11lib.sh"
source "$x11_dir/a11ylib.sh"
x11_setup text-a11y "$@"
trap 'a11y_cleanup; x11_cleanup' EXIT
a11y_start

start_program() {  # ALIAS-FILE
  DBENGINE_CONFIG="$1" "$program" >"$work/program.log" 2>&1 &
  program_pid=$!
}

probe() {  # TEXT [--details]
  local output
  output=$("$a11y_python" "$x11_dir/a11y_text_probe.py" kvelorna "$@" 2>&1) || fail "probe of \"$1\": $output"
  echo "  $output"
  kill -0 "$program_pid" 2>/dev/null || fail "the program ended while probed"
}

# --- the login's user-name box --------------------------------------------------------------------------
step "the login's user-name box"
pg_alias "$(closed_port)" >"$work/pg.ini"
start_program "$work/pg.ini"
login=$(wait_window "Database Login")
focus "$login"
sleep 1  # the bridge registers the application on the bus
xdotool key alt+u ctrl+a BackSpace
type_text "Admin root. Next one"
sleep 0.5
probe "Admin root. Next one"
focus "$login"
xdotool key Escape
failure=$(wait_window "Application Error")
focus "$failure"
xdotool key Return
expect_exit 1

# --- the main window: the error box's details, the editor, the value boxes ------------------------------
sqlite3 "$work/goods.db" <<'SQL'
CREATE TABLE goods (id INTEGER PRIMARY KEY, name TEXT NOT NULL);
INSERT INTO goods VALUES (1, 'bread'), (2, 'tea');
SQL
sqlite_alias "$work/goods.db" >"$work/sqlite.ini"
start_program "$work/sqlite.ini"
main=$(wait_window "Квелорна")
focus "$main"
sleep 1

step "the error box's details"
execute "SELECT region FROM goods"
box=$(wait_window "Помилка!!!")
focus "$box"
xdotool key Tab space  # to «Показати деталі...» and open them
sleep 0.5
probe "no such column: region" --details
focus "$box"
xdotool key Escape
sleep 0.5
[ "$(window_count 'Помилка!!!')" = 0 ] || fail "the error box did not close"

step "the editor"
put_text $'SELECT name FROM goods\nWHERE id > 0. Next one'
sleep 0.5
probe $'SELECT name FROM goods\nWHERE id > 0. Next one'
xdotool key ctrl+a
type_text "SELECT name FROM goods"
click_at "$main" $execute_at
[ "$(window_count 'Помилка!!!')" = 0 ] || fail "the query failed"

for dialog in search filter; do
  step "the value box of $dialog"
  focus "$main"
  if [ "$dialog" = search ]; then
    click_at "$main" $search_at
    window=$(wait_window "Пошук по полю: ")
    cancel_at=$search_cancel_at
  else
    click_at "$main" $filter_at
    window=$(wait_window "Фільтр по полю:")
    cancel_at=$filter_cancel_at
  fi
  focus "$window"
  type_text "fresh bread. More tea"
  sleep 0.5
  probe "fresh bread. More tea"
  focus "$window"
  click_at "$window" $cancel_at
  sleep 0.3
done

focus "$main"
click_at "$main" $exit_at
expect_exit 0
echo "PASS"
