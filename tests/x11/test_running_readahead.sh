#!/usr/bin/env bash
# A result that fits the read-ahead budget is read to its end while its first rows show, so the
# statement lets go of the database: with 200,000 rows of SQLite on screen (rollback journal)
# another process's UPDATE gets through, and with 200,000 rows of PostgreSQL on screen the
# program's session soon holds no lock and is idle, so another session's ALTER TABLE gets
# through. Ctrl+End on an endless SQLite result stops at Esc, or at KVELORNA_MEMORY_BUDGET with
# the box that says so; the rows read stay, and the program goes on.
set -euo pipefail

source "$(dirname "${BASH_SOURCE[0]}")/x11running.sh"
running_setup running-readahead "$@"

to_last_row() {
  focus "$main"
  click_at "$main" $grid_cell_at
  xdotool key ctrl+End
}

# --- SQLite ----------------------------------------------------------------------------------------
step "SQLite: 200,000 rows on screen, another process's UPDATE gets through"
sqlite3 "$work/big.db" <<'SQL'
CREATE TABLE big (id INTEGER PRIMARY KEY, v TEXT NOT NULL);
WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < 200000)
INSERT INTO big SELECT x, 'row number ' || x FROM c;
SQL
[ "$(sqlite3 "$work/big.db" "PRAGMA journal_mode")" = delete ] || fail "the database is not in rollback-journal mode"
sqlite_alias "$work/big.db" >"$work/sqlite.ini"
start_program "$work/sqlite.ini"
execute "SELECT id, v FROM big"
expect_rows_shown "200,000 SQLite rows"
started=$(now_ms)
sqlite3 "$work/big.db" ".timeout 10000" "UPDATE big SET v = 'changed' WHERE id = 1" 2>"$work/update.log" ||
  fail "another process's UPDATE failed while the rows show: $(cat "$work/update.log")"
echo "the other process's UPDATE got through after $(($(now_ms) - started)) ms"
[ "$(sqlite3 "$work/big.db" "SELECT v FROM big WHERE id = 1")" = changed ] || fail "the UPDATE did not change the row"
# The rows were all read: the last one shows without a failure.
to_last_row
sleep 0.5
wait_idle "$(now_ms)" 10 "Ctrl+End over the rows read" >/dev/null
expect_no_box "Ctrl+End over the rows read"
expect_rows_shown "the last SQLite rows"
exit_program

# --- PostgreSQL ------------------------------------------------------------------------------------
step "PostgreSQL: 200,000 rows on screen, no lock of the program's stays"
pg_setup <<'SQL'
CREATE TABLE big (id integer PRIMARY KEY, v text NOT NULL);
INSERT INTO big SELECT x, 'row number ' || x FROM generate_series(1, 200000) AS x;
SQL
pg_alias "$pg_port" >"$work/pg.ini"
start_program "$work/pg.ini" asks-login
execute "SELECT id, v FROM big"
expect_rows_shown "200,000 PostgreSQL rows"
started=$(now_ms)
program_locks() {
  pg_query <<<"SELECT count(*) FROM pg_locks l JOIN pg_stat_activity a USING (pid)
    WHERE a.application_name = 'kvelorna' AND l.locktype = 'relation'"
}
# Idle, waiting for the client's next statement: not "idle in transaction".
is_idle() { [[ "$(pg_program_state)" =~ ^idle(:Client)?$ ]]; }
for _ in $(seq 100); do
  [ "$(program_locks)" = 0 ] && is_idle && break
  sleep 0.1
done
[ "$(program_locks)" = 0 ] || fail "the program's session still holds $(program_locks) locks"
is_idle || fail "the program's session is $(pg_program_state), not idle"
echo "the program's session let go of its locks within $(($(now_ms) - started)) ms"
pg_query <<<"SET lock_timeout = '5s'; ALTER TABLE big ADD COLUMN w integer;" >/dev/null ||
  fail "another session's ALTER TABLE could not take its lock"
expect_no_box "200,000 PostgreSQL rows"
exit_program

# --- Esc during Ctrl+End ------------------------------------------------------------------------------
step "SQLite: Esc stops Ctrl+End on an endless result, the rows read stay"
export KVELORNA_MEMORY_BUDGET=1000000000  # far more than a second's reading
start_program "$work/sqlite.ini"
unset KVELORNA_MEMORY_BUDGET
execute "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c) SELECT x, 'a row of an endless result' AS t FROM c"
expect_rows_shown "the endless result"
to_last_row
wait_running "$reading_title" >/dev/null
sleep 0.5
stopped=$(now_ms)
xdotool key Escape
ms=$(wait_idle "$stopped" 5 "Esc during Ctrl+End")
echo "Esc stopped the reading after $ms ms"
sleep 0.3
expect_no_box "Esc during Ctrl+End"
expect_rows_shown "the rows read before Esc"
exit_program

# --- the memory budget -------------------------------------------------------------------------------
step "SQLite: Ctrl+End on an endless result stops at the memory budget"
export KVELORNA_MEMORY_BUDGET=2000000
start_program "$work/sqlite.ini"
unset KVELORNA_MEMORY_BUDGET
rss_kib() { awk '/^VmRSS:/ { print $2 }' "/proc/$program_pid/status"; }
execute "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c) SELECT x, 'a row of an endless result' AS t FROM c"
expect_rows_shown "the endless result"
rss_before=$(rss_kib)
started=$(now_ms)
to_last_row
close_box "$program_title" "Ctrl+End at the memory budget"
echo "the memory budget's box came after $(($(now_ms) - started)) ms; the program grew by $(($(rss_kib) - rss_before)) KiB"
[ $(($(rss_kib) - rss_before)) -lt 102400 ] || fail "the program grew by $(($(rss_kib) - rss_before)) KiB"
is_running && fail "the rows are still being read after the box"
expect_rows_shown "the rows read up to the budget"
ms=$(expect_ping "after the memory budget's box")
# The program goes on: the next statement runs.
execute "SELECT 'next' AS t"
sleep 0.5
expect_no_box "the statement after the memory budget's box"
exit_program

echo "PASS"
