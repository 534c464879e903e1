#!/usr/bin/env bash
# Ctrl+Enter (the main keyboard's and the keypad's), F5 and F9 run the editor's statement as a
# click on «Виконати» does: each press once, the editor's text untouched (Ctrl+Enter types no line
# break), and a key pressed while a statement runs is dropped like a click. Over PostgreSQL, whose
# server counts the runs.
set -euo pipefail

source "$(dirname "${BASH_SOURCE[0]}")/x11running.sh"
running_setup run-keys "$@"

log_count() { pg_query <<<"SELECT count(*) FROM log"; }

# Waits until the log holds COUNT rows (a run's INSERT has come), failing after a few seconds.
expect_count() {  # COUNT WHAT
  for _ in $(seq 100); do [ "$(log_count)" = "$1" ] && break; sleep 0.05; done
  [ "$(log_count)" = "$1" ] || fail "$2: the log holds $(log_count) rows, not $1"
}

step "Each key runs the statement once and leaves the editor's text as it is"
pg_setup <<'SQL'
CREATE TABLE log (id serial PRIMARY KEY, n integer);
CREATE TABLE acct (id integer PRIMARY KEY, balance integer NOT NULL);
INSERT INTO acct VALUES (1, 1000);
SQL
pg_alias "$pg_port" >"$work/pg.ini"
start_program "$work/pg.ini" asks-login

# The text ends in a line comment: a line break typed by a key would put the letter typed after it
# on a line of its own, and the next run would fail.
put_text "INSERT INTO log (n) VALUES (1) RETURNING n --"
count=0
for key in ctrl+Return ctrl+KP_Enter F5 F9; do
  xdotool key "$key"
  count=$((count + 1))
  expect_count "$count" "$key"
  sleep 0.5  # a second run would have come by now
  [ "$(log_count)" = "$count" ] || fail "$key ran the statement more than once"
  expect_no_box "$key"
  expect_rows_shown "$key"
  # The letter goes to the end of the text: still inside the comment unless a line break came.
  click_at "$main" $editor_at
  xdotool key End
  type_text "x"
done
xdotool key F5
count=$((count + 1))
expect_count "$count" "the text after the keys"
sleep 0.5
expect_no_box "the text after the keys (a key typed a line break into it)"

step "A key held down runs the statement once"
xdotool keydown F9
sleep 1.2
xdotool keyup F9
count=$((count + 1))
expect_count "$count" "F9 held down"
sleep 0.5
[ "$(log_count)" = "$count" ] || fail "F9 held down ran the statement $(( $(log_count) - count + 1 )) times"

step "The keys do nothing while a dialog is up"
click_at "$main" $grid_cell_at
click_at "$main" $search_at
search=$(wait_window "Пошук по полю: ")
focus "$search"
xdotool key F5 ctrl+Return
sleep 0.8
[ "$(log_count)" = "$count" ] || fail "a key in the search dialog ran the statement"
click_at "$search" $search_cancel_at
[ "$(window_count 'Пошук по полю: ')" = 0 ] || fail "the search dialog did not close"

step "Keys pressed while an UPDATE waits for a row lock are dropped"
pg_holder_start "SELECT balance FROM acct WHERE id = 1 FOR UPDATE;"
put_text $'UPDATE acct SET balance = balance - 100\nWHERE id = 1\nRETURNING id, balance'
pressed=$(now_ms)
xdotool key ctrl+Return
pg_wait_for_lock_wait "the UPDATE"
wait_running >/dev/null
xdotool key F5 F9 ctrl+KP_Enter ctrl+Return
sleep 0.8
state=$(pg_program_state)
grep -qx "active:Lock" <<<"$state" || fail "the UPDATE no longer waits before the lock goes: the program's sessions are $(printf %q "$state")"
pg_holder_end COMMIT
ms=$(wait_idle "$pressed" 20 "the UPDATE")
echo "the UPDATE ended $ms ms after the key"
sleep 1.5  # a key kept for later would start its run by now
is_running && fail "another run started after the first"
expect_no_box "the UPDATE"
balance=$(pg_query <<<"SELECT balance FROM acct WHERE id = 1")
[ "$balance" = 900 ] || fail "the balance is $balance, not changed exactly once to 900"
expect_rows_shown "the UPDATE's RETURNING row"
exit_program

echo "PASS"
