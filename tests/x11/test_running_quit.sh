#!/usr/bin/env bash
# The program ends while an UPDATE waits for a row lock that another session holds: by the close
# box (the window manager's WM_DELETE_WINDOW), by SIGTERM (SIGINT, SIGHUP), by «Вихід». Each way the statement is
# cancelled on the server first and the program ends with exit code 0 while the lock is still
# held; once the lock holder commits, the row is still as it was: the UPDATE never ran. Over
# PostgreSQL and MariaDB. The close box also ends the program while Ctrl+End reads an endless
# SQLite result, and while a MariaDB result of a trillion rows, far more than the read-ahead,
# stays open on the server: ending at all shows it read neither to its end. The times are
# printed; the deadlines only catch a program that does not end.
set -euo pipefail

source "$(dirname "${BASH_SOURCE[0]}")/x11running.sh"
running_setup running-quit "$@"

pg_setup <<'SQL'
CREATE TABLE acct (id integer PRIMARY KEY, balance integer NOT NULL);
INSERT INTO acct VALUES (1, 1000);
SQL
pg_alias "$pg_port" >"$work/pg.ini"
maria_start
maria_sql <<'SQL'
CREATE TABLE acct (id integer PRIMARY KEY, balance integer NOT NULL) ENGINE = InnoDB;
INSERT INTO acct VALUES (1, 1000);
SQL
maria_alias "$maria_port" >"$work/maria.ini"

pg_balance() { pg_query <<<"SELECT balance FROM acct WHERE id = 1"; }
maria_balance() { maria_sql <<<"SELECT balance FROM acct WHERE id = 1"; }
pg_waits() { [ "$(pg_program_state)" = "active:Lock" ]; }
maria_waits() { maria_program_sessions | grep -q ':UPDATE acct'; }
pg_has_session() { [ -n "$(pg_program_pid)" ]; }
maria_has_session() { [ -n "$(maria_program_sessions)" ]; }

#  backend | how the program is told to end
while IFS='|' read -r -u 3 backend way; do
  step "$backend: $way while an UPDATE waits for a row lock"
  start_program "$work/$backend.ini" asks-login
  "${backend}_holder_start" "SELECT balance FROM acct WHERE id = 1 FOR UPDATE;"
  execute "UPDATE acct SET balance = balance - 100 WHERE id = 1"
  wait_running >/dev/null
  for _ in $(seq 50); do "${backend}_waits" && break; sleep 0.1; done
  "${backend}_waits" || fail "$backend: the UPDATE does not wait for the lock"
  told=$(now_ms)
  case $way in
    "the close box") xtool close "$main" ;;
    SIG*) kill -"${way#SIG}" "$program_pid" ;;
    «Вихід») xdotool mousemove --window "$main" $exit_at click 1 ;;
  esac
  # The lock is held until the program has ended: ending at all proves it did not wait for the
  # UPDATE. The deadline only catches a program that waits; the time is printed.
  while kill -0 "$program_pid" 2>/dev/null && [ $(($(now_ms) - told)) -lt 30000 ]; do sleep 0.02; done
  ended=$(($(now_ms) - told))
  kill -0 "$program_pid" 2>/dev/null && fail "$backend, $way: the program did not end within 30 s while the lock was held"
  rc=0
  wait "$program_pid" || rc=$?
  program_pid=
  echo "$backend, $way: the program ended after $ended ms with exit code $rc"
  [ "$rc" = 0 ] || fail "$backend, $way: exit code $rc"
  for _ in $(seq 400); do "${backend}_has_session" || break; sleep 0.05; done
  "${backend}_has_session" && fail "$backend, $way: the program's session is still on the server"
  "${backend}_holder_end" COMMIT
  sleep 0.3
  [ "$("${backend}_balance")" = 1000 ] || fail "$backend, $way: the UPDATE ran after the program ended"
done 3<<'ROWS'
pg|the close box
pg|SIGTERM
pg|SIGINT
pg|SIGHUP
pg|«Вихід»
maria|the close box
maria|SIGTERM
maria|«Вихід»
ROWS

# A result being read: Ctrl+End on an endless SQLite result, and a MariaDB stream larger than
# what is read ahead (open on the server, no command running).
sqlite3 "$work/quit.db" "CREATE TABLE t (n INTEGER);"
sqlite_alias "$work/quit.db" >"$work/sqlite.ini"
step "sqlite: the close box while Ctrl+End reads an endless result"
start_program "$work/sqlite.ini"
execute "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c) SELECT x FROM c"
expect_rows_shown "the endless result"
click_at "$main" $grid_cell_at
xdotool key ctrl+End
wait_running "$reading_title" >/dev/null
told=$(now_ms)
xtool close "$main"
expect_exit 0
echo "sqlite, the close box during Ctrl+End: the program ended after $(($(now_ms) - told)) ms"

step "maria: the close box with a trillion rows open on the server"
start_program "$work/maria.ini" asks-login
execute "SELECT seq FROM seq_1_to_1000000000000"
expect_rows_shown "the stream"
sleep 3  # what is read ahead has come
maria_program_sessions | grep -q ":SELECT seq" || fail "the stream is not open on the server"
told=$(now_ms)
xtool close "$main"
expect_exit 0
echo "maria, the close box with a stream open: the program ended after $(($(now_ms) - told)) ms"
for _ in $(seq 400); do maria_has_session || break; sleep 0.05; done
maria_has_session && fail "the stream is still open on the server after the program ended"

echo "PASS"
