#!/usr/bin/env bash
# The statement history through the real program over SQLite: statements recorded in the history
# file (a secret one not), recalled with Ctrl+Up and Ctrl+Down, found in the history window's
# search and put into the editor without being run (the INSERT's row count, read from outside,
# shows it), an entry deleted, the history cleared once confirmed; the file its owner's alone.
set -euo pipefail

source "$(dirname "${BASH_SOURCE[0]}")/x11running.sh"
running_setup history "$@"
command -v xclip >/dev/null || fail "xclip is missing (scripts/packages.txt)"

history_file="$XDG_DATA_HOME/kvelorna/history.sqlite3"
history_title="Історія запитів"
sqlite3 "$work/h.db" "CREATE TABLE log (id INTEGER PRIMARY KEY, n INTEGER);"
sqlite_alias "$work/h.db" >"$work/sqlite.ini"

rows_in_log() { sqlite3 "$work/h.db" "SELECT count(*) FROM log"; }
# The history file as another program reads it (the program writes on a thread of its own: the
# entry may take a moment).
history_sql() { sqlite3 "$history_file" "$1"; }
wait_history() {  # SQL EXPECTED WHAT
  local got=
  for _ in $(seq 300); do
    got=$(history_sql "$1" 2>/dev/null || true)
    [ "$got" = "$2" ] && return 0
    sleep 0.1
  done
  fail "$3: the history holds «$got», not «$2»"
}
newest_text() { history_sql "SELECT text FROM history ORDER BY id DESC LIMIT 1"; }
entries() { history_sql "SELECT count(*) FROM history"; }

# Ctrl+H in the main window; the history window that comes has the focus, its id in window.
# Waits until WINDOW's picture has stayed the same for half a second: what it was still reading
# or laying out (the history read again as it opens, a search's list) is on the screen.
wait_settled() {  # WINDOW
  local last= now
  for _ in $(seq 120); do
    now=$(xtool digest "$1")
    [ "$now" = "$last" ] && return 0
    last=$now
    sleep 0.5
  done
  fail "the window's picture did not settle"
}

open_history() {
  focus "$main"
  xdotool key ctrl+h
  window=$(wait_window "$history_title")
  focus "$window"
  wait_settled "$window"
}

run_and_wait() {  # TEXT
  execute "$1"
  sleep 0.5
}

start_program "$work/sqlite.ini"

step "statements are recorded with their outcome; a secret one is not"
run_and_wait "INSERT INTO log (n) VALUES (1)"
close_box "$main_title" "the INSERT"
run_and_wait "SELECT n FROM log"
expect_rows_shown "the SELECT"
run_and_wait "SELECT 'Львів' AS misto"
run_and_wait "SELECT 'hunter2' AS password"
expect_rows_shown "the statement with a secret"
run_and_wait "SELECT * FROM missing_table"
close_box "$error_title" "the failing SELECT"
wait_history "SELECT count(*) FROM history" 4 "four statements"
wait_history "SELECT outcome || ':' || coalesce(rows_changed, '') FROM history WHERE text LIKE 'INSERT%'" "done:1" "the INSERT"
wait_history "SELECT outcome || ':' || rows_shown FROM history WHERE text = 'SELECT n FROM log'" "done:1" "the SELECT"
wait_history "SELECT outcome FROM history WHERE text LIKE '%missing_table'" "failed" "the failing SELECT"
[ "$(history_sql "SELECT count(*) FROM history WHERE text LIKE '%hunter2%' OR text LIKE '%password%'")" = 0 ] ||
  fail "the statement with a secret was recorded"
grep -a -q hunter2 "$history_file" "$history_file-wal" 2>/dev/null && fail "the secret is in the history's files"
[ "$(stat -c %a "$XDG_DATA_HOME/kvelorna")" = 700 ] || fail "the history's folder is not 0700"
for file in "$history_file"*; do
  [ "$(stat -c %a "$file")" = 600 ] || fail "$file is not 0600"
done

step "Ctrl+Up recalls the last statement; Ctrl+Down brings the typed text back; Ctrl+Z undoes a step"
put_text "SELECT 7 AS typed"
xdotool key ctrl+Up
click_at "$main" $execute_at
sleep 0.5
close_box "$error_title" "the recalled failing SELECT"
wait_history "SELECT text FROM history ORDER BY id DESC LIMIT 1" "SELECT * FROM missing_table" "Ctrl+Up once"
put_text "SELECT 7 AS typed"
xdotool key ctrl+Up ctrl+Up ctrl+Up ctrl+Down ctrl+Down ctrl+Down
click_at "$main" $execute_at
sleep 0.5
wait_history "SELECT text FROM history ORDER BY id DESC LIMIT 1" "SELECT 7 AS typed" "up three times and down three times"
put_text "SELECT 8 AS typed"
xdotool key ctrl+Up ctrl+Up ctrl+z ctrl+z
click_at "$main" $execute_at
sleep 0.5
wait_history "SELECT text FROM history ORDER BY id DESC LIMIT 1" "SELECT 8 AS typed" "two steps, each undone"
[ "$(rows_in_log)" = 1 ] || fail "a recall ran the INSERT"

step "the history window: a search without regard to case puts the INSERT into the editor, unrun"
before=$(entries)
open_history
type_text "insert into"
sleep 0.3
xdotool key Return
for _ in $(seq 300); do [ "$(window_count "$history_title")" = 0 ] && break; sleep 0.1; done
[ "$(window_count "$history_title")" = 0 ] || fail "Enter did not close the history window"
sleep 1
[ "$(rows_in_log)" = 1 ] || fail "putting the INSERT into the editor ran it"
[ "$(entries)" = "$before" ] || fail "putting a text into the editor recorded a run"
click_at "$main" $execute_at
close_box "$main_title" "the INSERT put into the editor"
[ "$(rows_in_log)" = 2 ] || fail "the INSERT was not what the editor held"

step "a Cyrillic search, and a double click's neighbour: Enter from the list"
open_history
paste_text "ЛЬВІВ"
wait_settled "$window"
xdotool key Down Return
for _ in $(seq 300); do [ "$(window_count "$history_title")" = 0 ] && break; sleep 0.1; done
if [ "$(window_count "$history_title")" != 0 ]; then
  # What the search box holds, for the report: copied out of it.
  printf '' | xclip -selection clipboard
  xdotool key ctrl+a ctrl+c
  sleep 1
  fail "Enter in the list did not close the history window; its search box holds «$(xclip -o -selection clipboard 2>/dev/null)»"
fi
click_at "$main" $execute_at
wait_history "SELECT text FROM history ORDER BY id DESC LIMIT 1" "SELECT 'Львів' AS misto" "the Cyrillic search"

step "Delete removes the newest entry; «Очистити історію» asks first"
before=$(entries)
open_history
xdotool key Tab Delete
wait_history "SELECT count(*) FROM history" "$((before - 1))" "Delete"
[ "$(history_sql "SELECT count(*) FROM history WHERE text = 'SELECT ''Львів'' AS misto'")" = 1 ] ||
  fail "Delete did not remove the newest entry"
# From the list: the text, «Вставити в редактор», «Видалити», then «Очистити історію».
xdotool key Tab Tab Tab Tab space
for _ in $(seq 300); do [ "$(window_count "$history_title")" -ge 2 ] && break; sleep 0.1; done
[ "$(window_count "$history_title")" -ge 2 ] || fail "no confirmation before clearing"
xdotool key Return  # «Відмінити» is the box's default
sleep 0.5
[ "$(entries)" = "$((before - 1))" ] || fail "the history was cleared without a confirmation"
xdotool key space  # the focus is back on «Очистити історію»
for _ in $(seq 300); do [ "$(window_count "$history_title")" -ge 2 ] && break; sleep 0.1; done
box=$(xdotool search --onlyvisible --name "^$history_title\$" | grep -v "^$window\$" | head -n1)
focus "$box"
xdotool key Tab space
wait_history "SELECT count(*) FROM history" 0 "clearing"
xdotool key Escape
sleep 0.3
exit_program
[ "$(stat -c %a "$history_file")" = 600 ] || fail "the history file is not 0600 after the run"
echo PASS
