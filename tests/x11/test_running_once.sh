#!/usr/bin/env bash
# While a statement runs, clicks on «Виконати» are dropped, not kept for later: the statement
# runs exactly once. Over SQLite an INSERT ... RETURNING that waits for the database's write lock
# held by sqlite3, over PostgreSQL an UPDATE ... RETURNING that waits for a row lock held by psql;
# each ends when the test lets its lock go. Meanwhile
# the windows stay alive: the main window answers the window manager's ping, and the small
# running window repaints its seconds.
set -euo pipefail

source "$(dirname "${BASH_SOURCE[0]}")/x11running.sh"
running_setup running-once "$@"

# --- SQLite ----------------------------------------------------------------------------------------
step "SQLite: two more clicks on «Виконати» while an INSERT ... RETURNING runs"
sqlite3 "$work/once.db" "CREATE TABLE log (id INTEGER PRIMARY KEY, n INTEGER);"

# The alias waits a minute for a lock (the default is 5 s): the run lasts until the lock goes.
sqlite_alias "$work/once.db" "BUSY TIMEOUT=60000" >"$work/sqlite.ini"

start_program "$work/sqlite.ini"
sqlite_holder_start "$work/once.db"
put_text "INSERT INTO log (n) VALUES (42) RETURNING n"
clicked=$(now_ms)
click_at "$main" $execute_at
running=$(wait_running)
ms=$(expect_ping "SQLite run")
echo "the main window answered the ping in $ms ms while the statement waited"
first=$(xtool digest "$running")
click_at "$main" $execute_at
click_at "$main" $execute_at
sleep 0.6
is_running || fail "the INSERT ended while the write lock was held"
[ "$(xtool digest "$running")" != "$first" ] || fail "the running window did not repaint its seconds"
sqlite_holder_end
ms=$(wait_idle "$clicked" 60 "the INSERT")
echo "the INSERT ran for $ms ms"
sleep 1.5  # a click kept for later would start its run by now
is_running && fail "another run started after the first"
expect_no_box "the INSERT"
[ "$(sqlite3 "$work/once.db" "SELECT count(*) FROM log")" = 1 ] || fail "the INSERT did not run exactly once"
expect_rows_shown "the INSERT's RETURNING row"
exit_program

# --- PostgreSQL --------------------------------------------------------------------------------------
step "PostgreSQL: two more clicks on «Виконати» while an UPDATE waits for a row lock"
pg_setup <<'SQL'
CREATE TABLE acct (id integer PRIMARY KEY, balance integer NOT NULL);
INSERT INTO acct VALUES (1, 1000), (2, 1000);
SQL
pg_alias "$pg_port" >"$work/pg.ini"
start_program "$work/pg.ini" asks-login

pg_holder_start "SELECT balance FROM acct WHERE id = 1 FOR UPDATE;"
put_text $'UPDATE acct SET balance = balance - 100\nWHERE id = 1\nRETURNING id, balance'
clicked=$(now_ms)
click_at "$main" $execute_at
pg_wait_for_lock_wait "the UPDATE"
running=$(wait_running)
first=$(xtool digest "$running")
click_at "$main" $execute_at
click_at "$main" $execute_at
ms=$(expect_ping "PostgreSQL run")
echo "the main window answered the ping in $ms ms while the UPDATE waited"
sleep 0.6
[ "$(xtool digest "$running")" != "$first" ] || fail "the running window did not repaint its seconds"
state=$(pg_program_state)
grep -qx "active:Lock" <<<"$state" || fail "the UPDATE no longer waits before the lock goes: the program's sessions are $(printf %q "$state")"
pg_holder_end COMMIT
ms=$(wait_idle "$clicked" 20 "the UPDATE")
echo "the UPDATE ended $ms ms after the click"
sleep 1.5
is_running && fail "another run started after the first"
expect_no_box "the UPDATE"
[ "$(pg_query <<<"SELECT balance FROM acct WHERE id = 1")" = 900 ] ||
  fail "the balance is $(pg_query <<<"SELECT balance FROM acct WHERE id = 1"), not changed exactly once to 900"
[ "$(pg_query <<<"SELECT balance FROM acct WHERE id = 2")" = 1000 ] || fail "another row changed"
expect_rows_shown "the UPDATE's RETURNING row"
exit_program

echo "PASS"
