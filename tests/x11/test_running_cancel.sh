#!/usr/bin/env bash
# Esc cancels a running statement on each backend: SELECT pg_sleep(60) over PostgreSQL, SELECT
# SLEEP(60) over MariaDB, an endless recursive count over SQLite (and the small window's
# «Скасувати» there too); over PostgreSQL also the statements of «Пошук» and «Показати всі
# записи», whose failures take other ways to the user. Soon after (the times are printed) no
# statement of the program's runs any more, as the server tells (pg_stat_activity, the process
# list) or, for SQLite, as the program's CPU time tells; no box shows, the grid is blank, and the next Execute works on the same connection.
set -euo pipefail

source "$(dirname "${BASH_SOURCE[0]}")/x11running.sh"
running_setup running-cancel "$@"

# --- the servers ---------------------------------------------------------------------------------------
sqlite3 "$work/cancel.db" "CREATE TABLE t (n INTEGER);"
sqlite_alias "$work/cancel.db" >"$work/sqlite.ini"
pg_setup <<'SQL'
CREATE TABLE t (n integer);
CREATE TABLE s (n integer);
INSERT INTO s VALUES (1), (2);
SQL
pg_alias "$pg_port" >"$work/pg.ini"
maria_start
maria_sql <<<"CREATE TABLE t (n integer);"
maria_alias "$maria_port" >"$work/maria.ini"

# --- what each backend says of the program's statement -------------------------------------------------
# CPU time the program has used, in clock ticks.
cpu_ticks() { awk '{ print $14 + $15 }' "/proc/$program_pid/stat"; }
# The program works when it used more than a fiftieth of a CPU in the last half second: an idle
# one uses none, a working one on a machine busy with other work still gets far more than that.
sqlite_is_running() {
  local before
  before=$(cpu_ticks)
  sleep 0.5
  [ $(($(cpu_ticks) - before)) -gt $(($(getconf CLK_TCK) / 100)) ]
}
pg_is_running() { [[ "$(pg_program_state)" == active* ]]; }
maria_is_running() {
  [ -n "$(maria_sql <<<"SELECT id FROM information_schema.processlist
    WHERE host LIKE '127.0.0.1:%' AND info LIKE 'SELECT SLEEP%'")" ]
}
sqlite_count() { sqlite3 "$work/cancel.db" "SELECT count(*) FROM t"; }
pg_count() { pg_query <<<"SELECT count(*) FROM t"; }
maria_count() { maria_sql <<<"SELECT count(*) FROM t"; }
# The program's connection, as the server names it (SQLite: the program itself).
sqlite_session() { echo "$program_pid"; }
pg_session() { pg_program_pid; }
# The program's own session: the first it opened (a kill connection, kept after the first stop, comes later).
maria_session() { maria_sql <<<"SELECT min(id) FROM information_schema.processlist WHERE host LIKE '127.0.0.1:%'"; }

# Cancels by WAY (Escape or the button), then checks the statement stops on the server and the
# window goes idle; prints both times. The deadlines only end a test whose cancel never acts: on a
# busy machine a cancel that takes a tenth of a second when idle may take seconds.
cancel_and_check() {  # BACKEND WAY WHAT
  local running cancelled server_ms=
  running=$(wait_running)
  for _ in $(seq 100); do "${1}_is_running" && break; sleep 0.2; done
  "${1}_is_running" || fail "$3: the statement does not run on the server"
  if [ "$2" = Escape ]; then
    cancelled=$(now_ms)
    xdotool key Escape
  else
    eval "$(xdotool getwindowgeometry --shell "$running")"
    cancelled=$(now_ms)
    xdotool mousemove --window "$running" $((WIDTH - 51)) $((HEIGHT - 23)) click 1  # «Скасувати»
  fi
  local deadline=$((SECONDS + 30))
  while [ "$SECONDS" -lt "$deadline" ]; do
    if ! "${1}_is_running"; then
      server_ms=$(($(now_ms) - cancelled))
      break
    fi
    sleep 0.05
  done
  [ -n "$server_ms" ] || fail "$3: the statement still runs on the server 30 s after the cancel"
  window_ms=$(wait_idle "$cancelled" 30 "$3")
  echo "$3: stopped on the server after $server_ms ms, the window idle after $window_ms ms"
  sleep 0.3  # a box would be up by now
  expect_no_box "$3"
  expect_grid_blank "$3"
}

#  backend | asks for the login | the long statement
while IFS='|' read -r -u 3 backend login statement; do
  step "$backend: Esc cancels «$statement»"
  start_program "$work/$backend.ini" $login
  session=$("${backend}_session")
  [ -n "$session" ] || fail "$backend: no session of the program on the server"
  execute "$statement"
  cancel_and_check "$backend" Escape "$backend, Esc"
  if [ "$backend" = sqlite ]; then
    execute "$statement"
    cancel_and_check "$backend" button "$backend, «Скасувати»"
  fi
  # The next Execute runs on the same connection.
  execute "INSERT INTO t (n) VALUES (1)"
  close_box "$main_title" "$backend: the INSERT after the cancel"
  [ "$("${backend}_count")" = 1 ] || fail "$backend: the INSERT after the cancel did not run once"
  [ "$("${backend}_session")" = "$session" ] || fail "$backend: the program's connection changed"
  exit_program
done 3<<'ROWS'
pg|asks-login|SELECT pg_sleep(60)
maria|asks-login|SELECT SLEEP(60)
sqlite||WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < 10000000000) SELECT count(*) FROM c
ROWS

step "pg: Esc cancels the statements of «Пошук» and «Показати всі записи»"
start_program "$work/pg.ini" asks-login
# Only the row with n = 2 takes long.
execute $'SELECT n, pg_sleep(CASE WHEN n = 2 THEN 60 ELSE 0 END) AS s\nFROM s\nWHERE n = 1'
expect_rows_shown "the quick query"
click_at "$main" $search_at
search=$(wait_window "Пошук по полю: ")
focus "$search"
type_text "2"
click_at "$search" $search_ok_at
cancel_and_check pg Escape "pg, Esc in «Пошук»"
focus "$main"
click_at "$main" $show_all_at
cancel_and_check pg Escape "pg, Esc in «Показати всі записи»"
exit_program

echo "PASS"
