#!/usr/bin/env bash
# The real program on its own X server, driven as a user drives it: over SQLite a statement that
# changes data, a query, a filter, a failing search and Exit; over PostgreSQL the login dialog,
# confirmed (the program runs) and cancelled (the start-up fails with exit code 1).
set -euo pipefail

source "$(dirname "${BASH_SOURCE[0]}")/x11lib.sh"
x11_setup x11 "$@"
x11_home

start_program() {  # ALIAS-FILE
  DBENGINE_CONFIG="$1" "$program" >"$work/program.log" 2>&1 &
  program_pid=$!
}

# --- SQLite ------------------------------------------------------------------------------------------
step "SQLite: a statement that changes data, a query, a filter, a failing search, Exit"
sqlite3 "$work/goods.db" <<'SQL'
CREATE TABLE goods (id INTEGER PRIMARY KEY, name TEXT NOT NULL, price INTEGER);
INSERT INTO goods VALUES (1, 'bread', 20), (2, 'meat', 250), (3, 'cheese', 180), (4, 'хліб', 22);
SQL
sqlite_alias "$work/goods.db" >"$work/sqlite.ini"

start_program "$work/sqlite.ini"
main=$(wait_window "Квелорна")
focus "$main"

# Execute an INSERT: it runs once and an information box says so.
execute "INSERT INTO goods (name, price) VALUES ('tea', 60)"
for _ in $(seq 50); do [ "$(window_count "Квелорна")" -ge 2 ] && break; sleep 0.1; done
[ "$(window_count "Квелорна")" -ge 2 ] || fail "no information box after the INSERT"
[ "$(sqlite3 "$work/goods.db" "SELECT count(*) FROM goods WHERE name = 'tea'")" = 1 ] ||
  fail "the INSERT did not run exactly once"
xdotool key Return
sleep 0.3
[ "$(window_count "Квелорна")" = 1 ] || fail "the information box did not close"

# Execute a query on three lines, then filter by the second column.
execute $'SELECT name, price\nFROM goods\nWHERE price > 0'
[ "$(window_count 'Помилка!!!')" = 0 ] || fail "the query failed"
xdotool key Tab Right  # from the editor into the grid, then to its second column
click_at "$main" $filter_at
filter=$(wait_window "Фільтр по полю:")
focus "$filter"
type_text "5"
click_at "$filter" $filter_ok_at
sleep 0.5
[ "$(window_count 'Kvelorna')" = 0 ] || fail "the filter failed"
[ "$(window_count 'Фільтр по полю:')" = 0 ] || fail "the filter dialog is still shown"

# The filter left the query open, so Search asks for a value; an empty one makes the statement
# fail, and the general error display shows it under the program's title.
focus "$main"
click_at "$main" $search_at
search=$(wait_window "Пошук по полю: ")
focus "$search"
xdotool key Tab Return  # to "Пошук" and press it, with the edit box left empty
error=$(wait_window "Kvelorna")
focus "$error"
xdotool key Return
sleep 0.3
[ "$(window_count 'Kvelorna')" = 0 ] || fail "the error display did not close"

# Exit.
focus "$main"
click_at "$main" $exit_at
expect_exit 0

# --- PostgreSQL ---------------------------------------------------------------------------------------
step "PostgreSQL: the login confirmed, then cancelled"
# Here the login's password is not the point: root is trusted over TCP, so the empty one does.
pg_start trust
pg_sql kvelorna <<'SQL' || fail "PostgreSQL set-up failed"
SET ROLE root;
CREATE TABLE goods (id integer PRIMARY KEY, name text NOT NULL, price integer);
INSERT INTO goods VALUES (1, 'bread', 20), (2, 'хліб', 22);
SQL
pg_alias "$pg_port" >"$work/pg.ini"

# Confirmed: the login comes first, the main window only after it.
start_program "$work/pg.ini"
login=$(wait_window "Database Login")
[ "$(window_count "Квелорна")" = 0 ] || fail "the main window is up before the login"
focus "$login"
xdotool key Return
main=$(wait_window "Квелорна")
execute $'SELECT name, price\nFROM goods\nWHERE price > 0'
[ "$(window_count 'Помилка!!!')" = 0 ] || fail "the query over PostgreSQL failed"
click_at "$main" $search_at
search=$(wait_window "Пошук по полю: ")  # the query is open
focus "$search"
type_text "'bread'"
click_at "$search" $search_ok_at
sleep 0.5
[ "$(window_count 'Kvelorna')" = 0 ] || fail "the search over PostgreSQL failed"
focus "$main"
click_at "$main" $exit_at
expect_exit 0

# Cancelled with Esc: the start-up failure display, never the main window, exit code 1.
start_program "$work/pg.ini"
login=$(wait_window "Database Login")
focus "$login"
xdotool key Escape
failure=$(wait_window "Application Error")
[ "$(window_count "Квелорна")" = 0 ] || fail "the main window appeared after a cancelled login"
focus "$failure"
xdotool key Return
expect_exit 1
grep -q "^Exception EDatabaseError in module kvelorna at [0-9A-F]\{8\}\." "$work/program.log" ||
  fail "the start-up failure does not name EDatabaseError"
grep -q "Cannot connect to database 'Baza'\." "$work/program.log" || fail "the failure's message is missing"
[ "$(window_count "Квелорна")" = 0 ] || fail "the main window appeared"

echo "PASS"
